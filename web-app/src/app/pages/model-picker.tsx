import type { ModelChoice } from '../../state/chat/thread-chat';
import { listPickableModels, type PickableModel } from '../../state/local-models/installed-models';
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
 * when a message is sent) and whatever else runs in the core.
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
  const list = models.data ?? [];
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
        {list.map((m) => (
          <option key={key(m)} value={key(m)}>
            {t(m.running ? 'chat:modelRunning' : 'chat:modelStopped', {
              model: m.id,
              provider: m.provider,
            })}
          </option>
        ))}
      </select>
      <button type="button" className="btn btn-plain" onClick={models.reload}>
        {t('refresh')}
      </button>
      <ErrorNotice error={models.error} />
    </div>
  );
}
