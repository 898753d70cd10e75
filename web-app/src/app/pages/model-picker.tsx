import type { CoreSession } from '../../protocol/records';
import type { ModelChoice } from '../../state/chat/thread-chat';
import { service } from '../../state/services/hub';
import { createPersistedStore } from '../../state/stores/store';
import { ErrorNotice } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';

export const useLastUsedModel = createPersistedStore<{ model: ModelChoice | null }>(
  { name: 'last-used-model', version: 0 },
  () => ({ model: null }),
);

/** The running local models a chat can use, as the host's session mirror lists them. */
export function ModelPicker({
  value,
  onChange,
}: {
  value: ModelChoice | null;
  onChange: (m: ModelChoice) => void;
}) {
  const t = useT();
  const sessions = useAsync<CoreSession[]>(() => service('models').listLocalSessions(), []);
  const chat = (sessions.data ?? []).filter((s) => !s.is_embedding);
  const key = (m: ModelChoice | null) => (m ? `${m.provider}::${m.id}` : '');
  return (
    <div className="model-picker">
      <select
        aria-label={t('chat:model')}
        value={key(value)}
        onChange={(e) => {
          const s = chat.find(
            (c) => key({ id: c.model_id, provider: c.provider }) === e.target.value,
          );
          if (s) onChange({ id: s.model_id, provider: s.provider });
        }}
      >
        <option value="">{chat.length ? t('chat:chooseModel') : t('chat:noRunningModel')}</option>
        {value &&
          !chat.some((c) => key({ id: c.model_id, provider: c.provider }) === key(value)) && (
            <option value={key(value)}>{value.id}</option>
          )}
        {chat.map((s) => (
          <option
            key={key({ id: s.model_id, provider: s.provider })}
            value={key({ id: s.model_id, provider: s.provider })}
          >
            {s.model_id} ({s.provider})
          </option>
        ))}
      </select>
      <button type="button" className="btn btn-plain" onClick={sessions.reload}>
        {t('refresh')}
      </button>
      <ErrorNotice error={sessions.error} />
    </div>
  );
}
