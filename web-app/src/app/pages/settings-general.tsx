import { useState } from 'react';
import { changeLanguage } from '../../state/i18n/i18n';
import { LOCALES } from '../../state/i18n/locales';
import { service } from '../../state/services/hub';
import { useGeneralSettings, type ReasoningBudget } from '../../state/stores/general-settings';
import { Button, ErrorNotice, Field, SecretInput, Section, Toggle } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { SettingsLayout } from './layouts';

export default function GeneralSettingsPage() {
  const t = useT();
  const s = useGeneralSettings();
  const [folder, setFolder] = useState('');
  const dataFolder = useAsync(() => service('app').getDataFolder(), []);
  const version = useAsync(() => service('app').version(), []);
  const fail = (e: unknown) => showToast('error', e instanceof Error ? e.message : String(e));
  return (
    <SettingsLayout title={t('settings:general')}>
      <Section title={t('settings:application')}>
        <p>
          {t('settings:version')}: <span className="mono">{version.data ?? '—'}</span>
        </p>
        <ErrorNotice error={version.error} />
        <div className="row">
          <Button
            onClick={() =>
              service('updater')
                .check(version.data ?? '')
                .then(
                  (answer) =>
                    showToast('info', answer ? t('settings:updateFound') : t('settings:noUpdate')),
                  fail,
                )
            }
          >
            {t('settings:checkUpdates')}
          </Button>
        </div>
        <Field label={t('settings:dataFolder')}>
          <div className="row">
            <span className="mono">{dataFolder.data ?? '—'}</span>
            <Button onClick={() => service('app').openAppDirectory().catch(fail)}>
              {t('open')}
            </Button>
          </div>
        </Field>
        <ErrorNotice error={dataFolder.error} />
        <div className="row">
          <Button onClick={() => service('window').openAuxWindow('logs').catch(fail)}>
            {t('settings:openLogs')}
          </Button>
          <Button onClick={() => service('window').openAuxWindow('system-monitor').catch(fail)}>
            {t('settings:openSystemMonitor')}
          </Button>
        </div>
      </Section>
      <Section title={t('settings:languageAndChat')}>
        <Field label={t('language')}>
          <select value={s.currentLanguage} onChange={(e) => changeLanguage(e.target.value)}>
            {LOCALES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </Field>
        <Toggle
          label={t('settings:spellCheck')}
          checked={s.spellCheckChatInput}
          onChange={(v) => s.set('spellCheckChatInput', v)}
        />
        <Toggle
          label={t('settings:tokenCounterCompact')}
          checked={s.tokenCounterCompact}
          onChange={(v) => s.set('tokenCounterCompact', v)}
        />
        <Toggle
          label={t('settings:disableReasoning')}
          checked={s.disableReasoning}
          onChange={(v) => s.set('disableReasoning', v)}
        />
        <Field label={t('settings:reasoningBudget')}>
          <select
            value={s.reasoningBudget}
            onChange={(e) => s.set('reasoningBudget', e.target.value as ReasoningBudget)}
          >
            {(['low', 'medium', 'high', 'max'] as const).map((b) => (
              <option key={b} value={b}>
                {t(`settings:budget.${b}`)}
              </option>
            ))}
          </select>
        </Field>
        <Toggle
          label={t('settings:preloadModel')}
          checked={s.preloadModelOnStartup}
          onChange={(v) => s.set('preloadModelOnStartup', v)}
        />
        <Toggle
          label={t('settings:legacyChatEngine')}
          checked={s.legacyChatEngine}
          onChange={(v) => s.set('legacyChatEngine', v)}
        />
        <Field label={t('settings:maxImageSize')}>
          <input
            type="number"
            min={0}
            value={s.maxImageSizePx}
            onChange={(e) => s.setMaxImageSizePx(Number(e.target.value))}
          />
        </Field>
      </Section>
      <Section title={t('settings:models')}>
        <Field label={t('settings:hubToken')} hint={t('settings:hubTokenHint')}>
          <SecretInput
            value={s.huggingfaceToken}
            onSave={(v) => s.setHuggingfaceToken(v)}
            placeholder="hf_…"
          />
        </Field>
        <Toggle
          label={t('settings:scanLocalModels')}
          checked={s.scanLocalModels}
          onChange={(v) => s.set('scanLocalModels', v)}
        />
        <Field label={t('settings:scanFolders')}>
          <ul className="plain-list">
            {s.localScanFolders.map((f) => (
              <li key={f} className="row">
                <span className="mono">{f}</span>
                <Button onClick={() => s.removeLocalScanFolder(f)}>{t('delete')}</Button>
              </li>
            ))}
          </ul>
          <div className="row">
            <input
              value={folder}
              onChange={(e) => setFolder(e.target.value)}
              placeholder="/path/to/models"
            />
            <Button
              onClick={() => {
                s.addLocalScanFolder(folder);
                setFolder('');
              }}
            >
              {t('add')}
            </Button>
          </div>
        </Field>
      </Section>
    </SettingsLayout>
  );
}
