import { RemoteProvidersPage } from './remote-providers';

export default function EndpointsPage() {
  return <RemoteProvidersPage custom />;
}
