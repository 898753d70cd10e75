import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { getRuntime } from '../../state/runtime';
import {
  generateServerApiKey,
  normaliseServerForm,
  validateServerForm,
  type ServerFormInput,
} from '../../state/server/local-api-server';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { Button, ErrorNotice, Field, SecretInput, Section, Toggle } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { SettingsLayout } from './layouts';
import { ServerControls } from './server-controls';

export function LocalApiServerSettingsPage() {
  const t = useT();
  const s = useLocalApiServerSettings();
  const [form, setForm] = useState<ServerFormInput>(() => ({
    serverPort: String(s.serverPort),
    apiPrefix: s.apiPrefix,
    proxyTimeout: String(s.proxyTimeout),
    trustedHosts: s.trustedHosts.join(', '),
  }));
  const [host, setHost] = useState(s.serverHost);
  const errors = validateServerForm(form);
  const valid = Object.keys(errors).length === 0;
  const update = (key: keyof ServerFormInput) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm((f) => ({ ...f, [key]: e.target.value }));

  function save() {
    if (!valid) return;
    const saved = normaliseServerForm(form);
    s.set('serverPort', saved.serverPort);
    s.set('apiPrefix', saved.apiPrefix);
    s.set('proxyTimeout', saved.proxyTimeout);
    s.set('trustedHosts', saved.trustedHosts);
    s.set('serverHost', host);
    setForm({
      serverPort: String(saved.serverPort),
      apiPrefix: saved.apiPrefix,
      proxyTimeout: String(saved.proxyTimeout),
      trustedHosts: saved.trustedHosts.join(', '),
    });
    showToast('info', t('settings:saved'));
  }

  const available = getRuntime().switches.localApiServer;
  return (
    <SettingsLayout title={t('settings:localApiServer')}>
      {!available && <ErrorNotice error={t('settings:serverNeedsApp')} />}
      <ServerControls />
      <Section title={t('settings:serverSettings')}>
        <Field label={t('settings:serverHost')}>
          <select value={host} onChange={(e) => setHost(e.target.value)}>
            <option value="127.0.0.1">127.0.0.1</option>
            <option value="0.0.0.0">0.0.0.0</option>
          </select>
        </Field>
        <Field label={t('settings:serverPort')} error={errors.serverPort}>
          <input inputMode="numeric" value={form.serverPort} onChange={update('serverPort')} />
        </Field>
        <Field label={t('settings:apiPrefix')} error={errors.apiPrefix}>
          <input value={form.apiPrefix} onChange={update('apiPrefix')} />
        </Field>
        <Field label={t('settings:proxyTimeout')} error={errors.proxyTimeout}>
          <input inputMode="numeric" value={form.proxyTimeout} onChange={update('proxyTimeout')} />
        </Field>
        <Field label={t('settings:trustedHosts')} hint={t('settings:trustedHostsHint')}>
          <input value={form.trustedHosts} onChange={update('trustedHosts')} />
        </Field>
        <Button variant="primary" disabled={!valid} onClick={save}>
          {t('save')}
        </Button>
      </Section>
      <Section title={t('settings:serverKey')}>
        <SecretInput value={s.apiKey} onSave={(v) => s.setApiKey(v)} />
        <Button
          onClick={() => {
            try {
              s.setApiKey(generateServerApiKey());
              showToast('info', t('settings:keyGenerated'));
            } catch (e) {
              showToast('error', errorText(e));
            }
          }}
        >
          {t('settings:generateKey')}
        </Button>
        {!s.apiKey && host === '0.0.0.0' && (
          <Toggle
            label={t('settings:exposeWithoutKey')}
            checked={s.exposeWithoutKeyAcknowledged}
            onChange={(v) => s.set('exposeWithoutKeyAcknowledged', v)}
          />
        )}
      </Section>
      <Section title={t('settings:serverBehaviour')}>
        <Toggle
          label={t('settings:enableOnStartup')}
          checked={s.enableOnStartup}
          onChange={(v) => s.set('enableOnStartup', v)}
        />
        <Toggle
          label={t('settings:cors')}
          checked={s.corsEnabled}
          onChange={(v) => s.set('corsEnabled', v)}
        />
        <Toggle
          label={t('settings:verboseLogs')}
          checked={s.verboseLogs}
          onChange={(v) => s.set('verboseLogs', v)}
        />
      </Section>
    </SettingsLayout>
  );
}
