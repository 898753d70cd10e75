import { useEffect, useMemo } from 'react';
import type { ModelChoice } from '../../state/chat/thread-chat';
import {
  listPickableModels,
  remotePickableModels,
  type PickableModel,
} from '../../state/local-models/installed-models';
import { useProviderKeyStatus } from '../../state/providers/provider-keys';
import { useRemoteProviders } from '../../state/providers/remote-providers';
import { service } from '../../state/services/hub';
import { createPersistedStore } from '../../state/stores/store';
import { ErrorNotice } from '../../ui/components';
import { useAsync, useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';

export const useLastUsedModel = createPersistedStore<{ model: ModelChoice | null }>(
  { name: 'last-used-model', version: 0 },
  () => ({ model: null }),
);

const key = (m: { provider: string; id: string } | null) => (m ? `${m.provider}::${m.id}` : '');

/**
 * The models a chat can use: every installed model of the local engines (a stopped one starts
 * when a message is sent) and whatever else runs in the core, then the models of the remote
 * providers, grouped by provider. With no model chosen and only one to choose, that one is.
 */
export function ModelPicker({
  value,
  onChange,
}: {
  value: ModelChoice | null;
  onChange: (m: ModelChoice) => void;
}) {
  const t = useT();
  const models = useAsync<PickableModel[]>(
    () => listPickableModels(() => service('models').listLocalSessions()),
    [],
  );
  useHostEvent('quorix-core://session:started', models.reload);
  useHostEvent('quorix-core://session:unloaded', models.reload);
  useHostEvent('quorix-core://session:died', models.reload);
  const providers = useRemoteProviders((s) => s.providers);
  const keyed = useProviderKeyStatus((s) => s.keys);
  const remote = useMemo(
    () => remotePickableModels(Object.values(providers), (name) => keyed[name] === true),
    [providers, keyed],
  );
  const local = useMemo(() => models.data ?? [], [models.data]);
  const list = useMemo(() => [...local, ...remote], [local, remote]);
  const groups = useMemo(() => {
    const byProvider = new Map<string, PickableModel[]>();
    for (const m of remote) byProvider.set(m.provider, [...(byProvider.get(m.provider) ?? []), m]);
    return [...byProvider.values()].map((ms) => [ms[0]!.remote!, ms] as const);
  }, [remote]);
  const only = !value && !models.loading && list.length === 1 ? list[0] : undefined;
  useEffect(() => {
    if (only) onChange({ id: only.id, provider: only.provider });
  }, [only, onChange]);
  const localOption = (m: PickableModel) => (
    <option key={key(m)} value={key(m)}>
      {t(m.running ? 'chat:modelRunning' : 'chat:modelStopped', {
        model: m.id,
        provider: m.provider,
      })}
    </option>
  );
  return (
    <div className="model-picker">
      <select
        aria-label={t('chat:model')}
        value={key(value)}
        onChange={(e) => {
          const m = list.find((c) => key(c) === e.target.value);
          if (m) onChange({ id: m.id, provider: m.provider });
        }}
      >
        <option value="">{list.length ? t('chat:chooseModel') : t('chat:noModel')}</option>
        {value && !list.some((c) => key(c) === key(value)) && (
          <option value={key(value)}>{value.id}</option>
        )}
        {groups.length > 0 && local.length > 0 ? (
          <optgroup label={t('chat:localModels')}>{local.map(localOption)}</optgroup>
        ) : (
          local.map(localOption)
        )}
        {groups.map(([label, ms]) => (
          <optgroup key={ms[0]!.provider} label={label}>
            {ms.map((m) => (
              <option key={key(m)} value={key(m)}>
                {t('chat:modelRemote', { model: m.id, provider: label })}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
      <button type="button" className="btn btn-plain" onClick={models.reload}>
        {t('refresh')}
      </button>
      <ErrorNotice error={models.error} />
    </div>
  );
}
