import { errorText } from '../../protocol/errors';
import {
  serverBaseUrl,
  startLocalApiServer,
  stopLocalApiServer,
} from '../../state/server/server-control';
import { service } from '../../state/services/hub';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { useServerState } from '../../state/stores/server-state';
import { Button, ErrorNotice, Section } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';

/** Start, stop and state of the local API server. */
export function ServerControls() {
  const t = useT();
  const server = useServerState();
  const savedPort = useLocalApiServerSettings((s) => s.serverPort);
  // A port saved while the server runs takes effect at its next start; until then it says so.
  const portPending = server.running && server.port !== null && server.port !== savedPort;
  const fail = (e: unknown) => showToast('error', errorText(e));
  return (
    <Section title={t('api:server')}>
      <p>
        {server.running ? t('running') : t('stopped')}
        {server.running && (
          <>
            {' — '}
            <span className="mono">{serverBaseUrl()}</span>
          </>
        )}
      </p>
      {portPending && (
        <p role="status" className="notice">
          {t('api:restartForPort', { running: server.port, saved: savedPort })}
        </p>
      )}
      <div className="row">
        {server.running ? (
          <Button variant="danger" onClick={() => stopLocalApiServer().catch(fail)}>
            {t('stop')}
          </Button>
        ) : (
          <Button
            variant="primary"
            disabled={server.starting}
            onClick={() => startLocalApiServer().catch(fail)}
          >
            {server.starting ? t('api:starting') : t('start')}
          </Button>
        )}
        <Button
          onClick={() => service('window').openAuxWindow('local-api-server-logs').catch(fail)}
        >
          {t('api:openLogs')}
        </Button>
      </div>
      <ErrorNotice error={server.error} />
    </Section>
  );
}
