import { RemoteProvidersPage } from './remote-providers';

export default function CloudPage() {
  return <RemoteProvidersPage custom={false} />;
}
