import type { CoreSession } from '../../protocol/records';
import { reportFacts, useCoreState, type CoreState } from '../../state/core-state/core-state';
import { engineAvailability } from '../../state/local-models/engine-availability';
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

function EngineRow({
  name,
  running,
  report,
  mark,
}: {
  name: string;
  running: number;
  report: CoreState['engines'][string] | undefined;
  mark?: string;
}) {
  const t = useT();
  return (
    <li className="row" data-engine-row={name}>
      <Link to={`/settings/providers/${encodeURIComponent(name)}`}>{name}</Link>
      {mark ? (
        <span className="muted engine-mark">{mark}</span>
      ) : (
        <span className="muted">{t('providers:running', { count: running })}</span>
      )}
      <EngineSummary engine={name} report={report} />
    </li>
  );
}

/** The engines this installation runs first; those of other platforms below, marked. */
export default function ProvidersSettingsPage() {
  const t = useT();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
  const engines = useCoreState((s) => s.engines);
  const running = (name: string) => (sessions.data ?? []).filter((s) => s.provider === name).length;
  const all = [...LOCAL_PROVIDERS];
  const here = all.filter((name) => engineAvailability(name).runs);
  const elsewhere = all.filter((name) => !engineAvailability(name).runs);
  const markOf = (name: string) => {
    const a = engineAvailability(name);
    if (a.runs) return undefined;
    return t(a.reason === 'macos' ? 'providers:needsMacos' : 'providers:notInstalled');
  };
  return (
    <SettingsLayout title={t('settings:providers')}>
      <Section title={t('providers:local')}>
        <ErrorNotice error={sessions.error} onRetry={sessions.reload} />
        {sessions.loading && !sessions.data && <Loading />}
        <ul className="plain-list">
          {here.map((name) => (
            <EngineRow key={name} name={name} running={running(name)} report={engines[name]} />
          ))}
        </ul>
      </Section>
      <Section title={t('providers:otherPlatforms')}>
        <ul className="plain-list engines-elsewhere">
          {elsewhere.map((name) => (
            <EngineRow
              key={name}
              name={name}
              running={running(name)}
              report={engines[name]}
              mark={markOf(name)}
            />
          ))}
        </ul>
      </Section>
    </SettingsLayout>
  );
}
