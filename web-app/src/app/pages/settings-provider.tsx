import type { CoreSession } from '../../protocol/records';
import { service } from '../../state/services/hub';
import { Empty, ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { useParams } from '../router';
import { SettingsLayout } from './layouts';

/** A local provider: the model sessions it runs now. */
export function ProviderPage() {
  const t = useT();
  const { providerName = '' } = useParams();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
  const mine = (sessions.data ?? []).filter((s) => s.provider === providerName);
  return (
    <SettingsLayout title={providerName}>
      <Section title={t('providers:sessions')}>
        <ErrorNotice error={sessions.error} onRetry={sessions.reload} />
        {sessions.loading && !sessions.data && <Loading />}
        {sessions.data && mine.length === 0 && <Empty text={t('providers:noSessions')} />}
        <table className="table">
          <tbody>
            {mine.map((s) => (
              <tr key={s.model_id}>
                <td className="mono">{s.model_id}</td>
                <td>{t('providers:port', { port: s.port })}</td>
                <td>{s.is_embedding ? t('providers:embedding') : t('providers:chat')}</td>
                <td className="mono">{s.model_path}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
    </SettingsLayout>
  );
}
