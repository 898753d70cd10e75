import { useState } from 'react';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { Button, ErrorNotice, Section, Toggle } from '../../ui/components';
import { CoreAnswer, coreAction, useCoreCall } from '../../ui/core-offer';
import { useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

interface RemoteAccess {
  running?: boolean;
  url?: string | null;
  [key: string]: unknown;
}

function addressesOf(data: unknown): unknown[] {
  if (Array.isArray(data)) return data;
  const list = (data as { addresses?: unknown } | null | undefined)?.addresses;
  return Array.isArray(list) ? list : [];
}

export function RemoteLanPage() {
  const t = useT();
  const s = useLocalApiServerSettings();
  const status = useCoreCall<RemoteAccess>('GET', '/remote-access');
  const lan = useCoreCall<unknown>('GET', '/lan-addresses');
  const [actionError, setActionError] = useState<string | null>(null);
  useHostEvent('quorix-core://remote-access:status', status.reload);
  const act = async (path: string) => {
    setActionError(await coreAction('POST', path, null, t('settings:remoteAccess'), t));
    status.reload();
  };
  return (
    <SettingsLayout title={t('settings:remoteLan')}>
      <Section title={t('settings:remoteAccess')}>
        <CoreAnswer state={status} what={t('settings:remoteAccess')}>
          {(data) => (
            <>
              <p>
                {data.running ? t('running') : t('stopped')}
                {data.url && <span className="mono"> — {String(data.url)}</span>}
              </p>
              <div className="row">
                <Button variant="primary" onClick={() => void act('/remote-access/start')}>
                  {t('start')}
                </Button>
                <Button onClick={() => void act('/remote-access/stop')}>{t('stop')}</Button>
              </div>
              <ErrorNotice error={actionError} />
              <Toggle
                label={t('settings:remoteAutoStart')}
                checked={s.remoteAccessAutoStart}
                onChange={(v) => s.set('remoteAccessAutoStart', v)}
              />
            </>
          )}
        </CoreAnswer>
      </Section>
      <Section title={t('settings:lanAddresses')}>
        <CoreAnswer state={lan} what={t('settings:lanAddresses')}>
          {(data) => (
            <ul className="plain-list">
              {addressesOf(data).map((a, i) => (
                <li key={i} className="mono">
                  {typeof a === 'string' ? a : JSON.stringify(a)}
                </li>
              ))}
            </ul>
          )}
        </CoreAnswer>
      </Section>
    </SettingsLayout>
  );
}
