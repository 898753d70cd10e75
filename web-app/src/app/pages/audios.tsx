import { MEDIA_KINDS, MediaGenerationPage } from './media-generation';

export default function Page() {
  return <MediaGenerationPage kind={MEDIA_KINDS.audios} />;
}
