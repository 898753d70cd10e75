import { errorText } from '../../protocol/errors';
import type { CoreSession } from '../../protocol/records';
import { syncServedModelSelection } from '../../state/server/server-control';
import { service } from '../../state/services/hub';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { HostEvents } from '../../protocol/events';
import { Empty, ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync, useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { ApiLayout } from './layouts';

/** Which running model the local API server serves by default. */
export function ApiModelPage() {
  const t = useT();
  const s = useLocalApiServerSettings();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
  useHostEvent(HostEvents.sessionStarted, sessions.reload);
  useHostEvent(HostEvents.sessionCtxIncreased, sessions.reload);
  const chat = (sessions.data ?? []).filter((x) => !x.is_embedding);
  function choose(session: CoreSession) {
    const entry = { model: session.model_id, provider: session.provider };
    s.set('defaultModelLocalApiServer', entry);
    s.set(
      'lastServerModels',
      [entry, ...s.lastServerModels.filter((m) => m.model !== entry.model)].slice(0, 8),
    );
    syncServedModelSelection().catch((e: unknown) => showToast('error', errorText(e)));
  }
  return (
    <ApiLayout>
      <Section title={t('api:servedModel')}>
        <ErrorNotice error={sessions.error} onRetry={sessions.reload} />
        {sessions.loading && !sessions.data && <Loading />}
        {sessions.data && chat.length === 0 && <Empty text={t('chat:noRunningModel')} />}
        <ul className="plain-list">
          {chat.map((x) => (
            <li key={`${x.provider}::${x.model_id}`} className="row">
              <label>
                <input
                  type="radio"
                  name="served-model"
                  checked={s.defaultModelLocalApiServer?.model === x.model_id}
                  onChange={() => choose(x)}
                />{' '}
                <span className="mono">{x.model_id}</span>{' '}
                <span className="muted">({x.provider})</span>
              </label>
            </li>
          ))}
        </ul>
      </Section>
    </ApiLayout>
  );
}
