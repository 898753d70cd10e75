import { service } from '../../state/services/hub';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { useServerState } from '../../state/stores/server-state';
import { Empty, ErrorNotice, Loading, Section } from '../../ui/components';
import { isNotOffered, NotOffered } from '../../ui/core-offer';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { ApiLayout } from './layouts';

const NOT_OFFERED = Symbol('not offered');

/** The coding agents and editors configured against this machine's server. */
export function ApiConnectionsPage() {
  const t = useT();
  const configured = useLocalApiServerSettings((s) => s.serverPort);
  const port = useServerState((s) => s.port) ?? configured;
  // A host without the coding-agent commands answers that it has none of them.
  const agents = useAsync<unknown>(
    () =>
      service('app')
        .detectConfiguredAgents(port)
        .catch((e: unknown) => {
          if (isNotOffered(e)) return NOT_OFFERED;
          throw e;
        }),
    [port],
  );
  if (agents.data === NOT_OFFERED) {
    return (
      <ApiLayout>
        <Section title={t('api:connections')}>
          <NotOffered what={t('api:connections')} />
        </Section>
      </ApiLayout>
    );
  }
  const list = Array.isArray(agents.data) ? agents.data : [];
  return (
    <ApiLayout>
      <Section title={t('api:connections')}>
        <ErrorNotice error={agents.error} onRetry={agents.reload} />
        {agents.loading && !agents.data && <Loading />}
        {agents.data !== undefined && list.length === 0 && <Empty text={t('api:noConnections')} />}
        <ul className="plain-list">
          {list.map((a, i) => (
            <li key={i} className="mono">
              {typeof a === 'string' ? a : JSON.stringify(a)}
            </li>
          ))}
        </ul>
      </Section>
    </ApiLayout>
  );
}
