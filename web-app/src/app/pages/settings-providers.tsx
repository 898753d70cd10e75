import type { CoreSession } from '../../protocol/records';
import { reportFacts, useCoreState, type CoreState } from '../../state/core-state/core-state';
import { service } from '../../state/services/hub';
import { ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { LOCAL_PROVIDERS } from '../route-table';
import { Link } from '../router';
import { SettingsLayout } from './layouts';

/** The core's last report of an engine in one line; nothing before a report came. */
function EngineSummary({
  engine,
  report,
}: {
  engine: string;
  report: CoreState['engines'][string] | undefined;
}) {
  const facts = reportFacts(report, engine);
  if (facts.length === 0) return null;
  return (
    <span className="muted engine-report" data-engine={engine}>
      {facts.map((f) => `${f.name}: ${f.value}`).join(' · ')}
    </span>
  );
}

export default function ProvidersSettingsPage() {
  const t = useT();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
  const engines = useCoreState((s) => s.engines);
  return (
    <SettingsLayout title={t('settings:providers')}>
      <Section title={t('providers:local')}>
        <ErrorNotice error={sessions.error} onRetry={sessions.reload} />
        {sessions.loading && !sessions.data && <Loading />}
        <ul className="plain-list">
          {[...LOCAL_PROVIDERS].map((name) => {
            const running = (sessions.data ?? []).filter((s) => s.provider === name).length;
            return (
              <li key={name} className="row">
                <Link to={`/settings/providers/${encodeURIComponent(name)}`}>{name}</Link>
                <span className="muted">{t('providers:running', { count: running })}</span>
                <EngineSummary engine={name} report={engines[name]} />
              </li>
            );
          })}
        </ul>
      </Section>
    </SettingsLayout>
  );
}
