import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  checkForUpdate,
  downloadAndInstall,
  loadInstallKind,
  updateOffer,
  type FoundUpdate,
} from '../../state/app/updates';
import { changeLanguage } from '../../state/i18n/i18n';
import { LOCALES } from '../../state/i18n/locales';
import {
  enableThreadNotifications,
  useThreadNotifications,
} from '../../state/notifications/thread-notifications';
import { checkHubToken } from '../../state/providers/service-addresses';
import { service } from '../../state/services/hub';
import { useGeneralSettings, type ReasoningBudget } from '../../state/stores/general-settings';
import { Button, ErrorNotice, Field, SecretInput, Section, Toggle } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { SupportChat } from '../../ui/support-chat';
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
      <UpdatesSection currentVersion={version.data} />
      <NotificationsSection />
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
          <Button
            disabled={!s.huggingfaceToken?.trim()}
            onClick={() => {
              checkHubToken(s.huggingfaceToken ?? '')
                .then((answer) =>
                  answer.valid
                    ? showToast('info', t('settings:hubTokenValid', { name: answer.name }))
                    : showToast('error', t('settings:hubTokenRefused')),
                )
                .catch(fail);
            }}
          >
            {t('settings:hubTokenCheck')}
          </Button>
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
      <SupportChat />
    </SettingsLayout>
  );
}

type UpdatePhase =
  | { step: 'idle' }
  | { step: 'checking' }
  | { step: 'none' }
  | { step: 'found'; update: FoundUpdate }
  | { step: 'installing'; update: FoundUpdate }
  | { step: 'installed'; version: string }
  | { step: 'failed'; message: string; update?: FoundUpdate };

/**
 * The update checks: none where a package manager owns the installation; elsewhere a check, and
 * for a newer version its installation (and, where the kind of installation is not known, the
 * release's own download beside it).
 */
function UpdatesSection({ currentVersion }: { currentVersion: string | undefined }) {
  const t = useT();
  const kind = useAsync(() => loadInstallKind(), []);
  const [phase, setPhase] = useState<UpdatePhase>({ step: 'idle' });
  const offer = kind.data ? updateOffer(kind.data) : undefined;
  const check = () => {
    if (currentVersion === undefined) return;
    setPhase({ step: 'checking' });
    checkForUpdate(currentVersion).then(
      (update) => setPhase(update ? { step: 'found', update } : { step: 'none' }),
      (e: unknown) =>
        setPhase({
          step: 'failed',
          message: t('settings:updates.checkFailed', { error: errorText(e) }),
        }),
    );
  };
  const install = (update: FoundUpdate) => {
    setPhase({ step: 'installing', update });
    downloadAndInstall().then(
      (installed) =>
        setPhase(
          installed === null
            ? { step: 'none' }
            : { step: 'installed', version: installed || update.version },
        ),
      (e: unknown) =>
        setPhase({
          step: 'failed',
          update,
          message: t('settings:updates.installFailed', { error: errorText(e) }),
        }),
    );
  };
  const update = 'update' in phase ? phase.update : undefined;
  const busy = phase.step === 'checking' || phase.step === 'installing';
  return (
    <Section title={t('settings:updates.title')}>
      <ErrorNotice error={kind.error} onRetry={kind.reload} />
      {kind.data && (
        <p>
          {t('settings:updates.installedWith')}:{' '}
          <span data-installer-type={kind.data.installerType}>
            {t(`settings:updates.installer.${kind.data.installerType}`)}
          </span>
        </p>
      )}
      {offer === 'package-manager' && (
        <p className="update-package-managed">{t('settings:updates.packageManaged')}</p>
      )}
      {offer && offer !== 'package-manager' && (
        <div className="update-flow">
          {offer === 'in-place-or-download' && (
            <p className="muted">{t('settings:updates.unknownInstall')}</p>
          )}
          <div className="row">
            <Button disabled={busy || currentVersion === undefined} onClick={check}>
              {t('settings:checkUpdates')}
            </Button>
          </div>
          {phase.step === 'checking' && <p className="muted">{t('settings:updates.checking')}</p>}
          {phase.step === 'none' && <p>{t('settings:noUpdate')}</p>}
          {update && (
            <div className="update-found">
              <p>{t('settings:updates.available', { version: update.version })}</p>
              {update.notes && (
                <p className="update-notes" style={{ whiteSpace: 'pre-wrap' }}>
                  {update.notes}
                </p>
              )}
              <div className="row">
                <Button disabled={busy} onClick={() => install(update)}>
                  {phase.step === 'installing'
                    ? t('settings:updates.installing')
                    : t('settings:updates.install')}
                </Button>
                {offer === 'in-place-or-download' && update.url && (
                  <Button
                    onClick={() =>
                      service('opener')
                        .openUrl(update.url!)
                        .catch((e: unknown) => showToast('error', errorText(e)))
                    }
                  >
                    {t('settings:updates.openDownload')}
                  </Button>
                )}
              </div>
            </div>
          )}
          {phase.step === 'installed' && (
            <div className="row">
              <p>{t('settings:updates.installed', { version: phase.version })}</p>
              <Button
                onClick={() =>
                  service('app')
                    .relaunch()
                    .catch((e: unknown) => showToast('error', errorText(e)))
                }
              >
                {t('settings:updates.restart')}
              </Button>
            </div>
          )}
          {phase.step === 'failed' && <ErrorNotice error={phase.message} />}
        </div>
      )}
    </Section>
  );
}

function NotificationsSection() {
  const t = useT();
  const enabled = useThreadNotifications((s) => s.enabled);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const change = (on: boolean) => {
    setRefusal(null);
    if (!on) {
      useThreadNotifications.getState().setEnabled(false);
      return;
    }
    setAsking(true);
    void enableThreadNotifications().then((message) => {
      setRefusal(message);
      setAsking(false);
    });
  };
  return (
    <Section title={t('settings:threadNotifications.title')}>
      <Toggle
        label={t('settings:threadNotifications.toggle')}
        checked={enabled}
        disabled={asking}
        onChange={change}
      />
      <ErrorNotice error={refusal} />
    </Section>
  );
}
