import { hasProviderKey, useProviderKeyStatus } from '../../state/providers/provider-keys';
import { useRemoteProviders } from '../../state/providers/remote-providers';
import { serverAccess } from '../../state/server/server-access';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { useT } from '../../ui/i18n';

/** Who may use the local API server as it is set up, and whose provider keys it hands on. */
export function ServerAccessNotice() {
  const t = useT();
  const { serverHost, apiKey } = useLocalApiServerSettings();
  useProviderKeyStatus((s) => s.keys);
  const providers = useRemoteProviders((s) => s.providers);
  const registered = Object.values(providers)
    .filter((p) => hasProviderKey(p.name))
    .map((p) => p.label || p.name);
  const access = serverAccess(serverHost, apiKey, registered);
  return (
    <>
      <span>{t(access.who)}</span>
      {access.providers && (
        <span className="muted server-access-providers">
          {' '}
          {t(access.providers.key, { names: access.providers.names })}
        </span>
      )}
    </>
  );
}
