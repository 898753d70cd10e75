import { useEffect } from 'react';
import { accessNotes } from '../../state/server/exposure';
import { refreshServerStatus } from '../../state/server/server-control';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { Section } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { Link } from '../router';
import { ApiLayout } from './layouts';
import { ServerControls } from './server-controls';

export function ApiOverviewPage() {
  const t = useT();
  const s = useLocalApiServerSettings();
  useEffect(() => {
    void refreshServerStatus();
  }, []);
  return (
    <ApiLayout>
      <ServerControls />
      <Section title={t('api:configuration')}>
        <dl className="facts">
          <dt>{t('settings:serverHost')}</dt>
          <dd className="mono">{s.serverHost}</dd>
          <dt>{t('settings:serverPort')}</dt>
          <dd className="mono">{s.serverPort}</dd>
          <dt>{t('settings:apiPrefix')}</dt>
          <dd className="mono">{s.apiPrefix}</dd>
          <dt>{t('settings:serverKey')}</dt>
          <dd>
            {accessNotes(s)
              .map((note) => t(note))
              .join(' ')}
          </dd>
        </dl>
        <Link to="/settings/local-api-server">{t('api:changeSettings')}</Link>
      </Section>
    </ApiLayout>
  );
}
