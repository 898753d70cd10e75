import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import {
  proxyTestConfig,
  proxyTestOutcome,
  useProxySettings,
} from '../../state/stores/proxy-settings';
import { Button, ErrorNotice, Field, Section, Toggle } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

export default function HttpsProxySettingsPage() {
  const t = useT();
  const s = useProxySettings();
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  async function test() {
    setResult(null);
    setError(null);
    try {
      const outcome = proxyTestOutcome(
        await service('app').testProxyConnection(proxyTestConfig(s)),
      );
      setResult(
        `${t(`settings:proxyOutcome.${outcome.kind}`)}${outcome.detail ? ` (${outcome.detail})` : ''}`,
      );
    } catch (e) {
      setError(errorText(e));
    }
  }
  return (
    <SettingsLayout title={t('settings:httpsProxy')}>
      <Section title={t('settings:proxy')}>
        <Toggle
          label={t('settings:proxyEnabled')}
          checked={s.proxyEnabled}
          onChange={(v) => s.set('proxyEnabled', v)}
        />
        <Field label={t('settings:proxyUrl')}>
          <input
            value={s.proxyUrl}
            onChange={(e) => s.set('proxyUrl', e.target.value)}
            placeholder="http://proxy:3128"
          />
        </Field>
        <Field label={t('settings:proxyUsername')}>
          <input
            value={s.proxyUsername}
            autoComplete="off"
            onChange={(e) => s.set('proxyUsername', e.target.value)}
          />
        </Field>
        <Field label={t('settings:proxyPassword')}>
          <input
            type="password"
            autoComplete="off"
            value={s.proxyPassword}
            onChange={(e) => s.set('proxyPassword', e.target.value)}
          />
        </Field>
        <Field label={t('settings:noProxy')} hint={t('settings:noProxyHint')}>
          <input value={s.noProxy} onChange={(e) => s.set('noProxy', e.target.value)} />
        </Field>
        <Toggle
          label={t('settings:ignoreSsl')}
          checked={s.proxyIgnoreSSL}
          onChange={(v) => s.set('proxyIgnoreSSL', v)}
        />
        <Toggle
          label={t('settings:verifyProxySsl')}
          checked={s.verifyProxySSL}
          onChange={(v) => s.set('verifyProxySSL', v)}
        />
        <Toggle
          label={t('settings:verifyProxyHostSsl')}
          checked={s.verifyProxyHostSSL}
          onChange={(v) => s.set('verifyProxyHostSSL', v)}
        />
        <Toggle
          label={t('settings:verifyPeerSsl')}
          checked={s.verifyPeerSSL}
          onChange={(v) => s.set('verifyPeerSSL', v)}
        />
        <Toggle
          label={t('settings:verifyHostSsl')}
          checked={s.verifyHostSSL}
          onChange={(v) => s.set('verifyHostSSL', v)}
        />
        <div className="row">
          <Button variant="primary" disabled={!s.proxyUrl.trim()} onClick={() => void test()}>
            {t('settings:testProxy')}
          </Button>
          {result && <span>{result}</span>}
        </div>
        <ErrorNotice error={error} />
      </Section>
    </SettingsLayout>
  );
}
