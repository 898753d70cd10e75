import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { Button, ErrorNotice, Loading, Section, Toggle } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { SettingsLayout } from './layouts';

interface RemoteAccess {
  running?: boolean;
  url?: string | null;
  [key: string]: unknown;
}

export function RemoteLanPage() {
  const t = useT();
  const s = useLocalApiServerSettings();
  const status = useAsync<RemoteAccess>(
    () => service('core').call<RemoteAccess>('GET', '/remote-access'),
    [],
  );
  const lan = useAsync<unknown>(() => service('core').call('GET', '/lan-addresses'), []);
  const act = (path: string) =>
    service('core')
      .call('POST', path)
      .then(status.reload, (e: unknown) => showToast('error', errorText(e)));
  const addresses = Array.isArray(lan.data)
    ? lan.data
    : Array.isArray((lan.data as { addresses?: unknown[] } | undefined)?.addresses)
      ? (lan.data as { addresses: unknown[] }).addresses
      : [];
  return (
    <SettingsLayout title={t('settings:remoteLan')}>
      <Section title={t('settings:remoteAccess')}>
        <ErrorNotice error={status.error} onRetry={status.reload} />
        {status.loading && !status.data && <Loading />}
        {status.data && (
          <p>
            {status.data.running ? t('running') : t('stopped')}
            {status.data.url && <span className="mono"> — {String(status.data.url)}</span>}
          </p>
        )}
        <div className="row">
          <Button variant="primary" onClick={() => void act('/remote-access/start')}>
            {t('start')}
          </Button>
          <Button onClick={() => void act('/remote-access/stop')}>{t('stop')}</Button>
        </div>
        <Toggle
          label={t('settings:remoteAutoStart')}
          checked={s.remoteAccessAutoStart}
          onChange={(v) => s.set('remoteAccessAutoStart', v)}
        />
      </Section>
      <Section title={t('settings:lanAddresses')}>
        <ErrorNotice error={lan.error} onRetry={lan.reload} />
        <ul className="plain-list">
          {addresses.map((a, i) => (
            <li key={i} className="mono">
              {typeof a === 'string' ? a : JSON.stringify(a)}
            </li>
          ))}
        </ul>
      </Section>
    </SettingsLayout>
  );
}
