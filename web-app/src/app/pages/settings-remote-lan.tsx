import { useState } from 'react';
import { useCoreState } from '../../state/core-state/core-state';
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
  // Every relayed status also re-reads the route, so an answer of the route is never older than
  // the last relayed status; without an answer (a core that does not serve the route, or a read
  // that failed) the relayed status is the core's latest word.
  const relayed = useCoreState((c) => c.remoteAccess) as RemoteAccess | null;
  const shown = status.data ?? relayed ?? undefined;
  const act = async (path: string) => {
    setActionError(await coreAction('POST', path, null, t('settings:remoteAccess'), t));
    status.reload();
  };
  return (
    <SettingsLayout title={t('settings:remoteLan')}>
      <Section title={t('settings:remoteAccess')}>
        {shown ? (
          <>
            <ErrorNotice error={status.error} onRetry={status.reload} />
            <p>
              {shown.running ? t('running') : t('stopped')}
              {shown.url && <span className="mono"> — {String(shown.url)}</span>}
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
        ) : (
          // Nothing to show yet: loading, "not offered" or the failure of the read.
          <CoreAnswer state={status} what={t('settings:remoteAccess')}>
            {() => null}
          </CoreAnswer>
        )}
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
