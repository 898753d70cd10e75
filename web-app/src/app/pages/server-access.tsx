import { hasProviderKey, useProviderKeyStatus } from '../../state/providers/provider-keys';
import { useRemoteProviders } from '../../state/providers/remote-providers';
import { accessNotes, providerReachNote } from '../../state/server/exposure';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { useT } from '../../ui/i18n';

/** Who may use the local API server as it is set up, and whose provider keys it hands on. */
export function ServerAccessNotice() {
  const t = useT();
  const s = useLocalApiServerSettings();
  useProviderKeyStatus((k) => k.keys);
  const providers = useRemoteProviders((p) => p.providers);
  const registered = Object.values(providers)
    .filter((p) => hasProviderKey(p.name))
    .map((p) => p.label || p.name);
  const reach = providerReachNote(s, registered);
  return (
    <>
      <span>
        {accessNotes(s)
          .map((note) => t(note))
          .join(' ')}
      </span>
      {reach && (
        <span className="muted server-access-providers">
          {' '}
          {t(reach.key, { names: reach.names })}
        </span>
      )}
    </>
  );
}
