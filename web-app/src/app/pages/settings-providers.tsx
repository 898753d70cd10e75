import type { CoreSession } from '../../protocol/records';
import { service } from '../../state/services/hub';
import { ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { LOCAL_PROVIDERS } from '../route-table';
import { Link } from '../router';
import { SettingsLayout } from './layouts';

export default function ProvidersSettingsPage() {
  const t = useT();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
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
              </li>
            );
          })}
        </ul>
      </Section>
    </SettingsLayout>
  );
}
