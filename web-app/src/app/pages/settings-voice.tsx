import { useRef, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { localServerRoot, timeoutError, useVoiceSettings } from '../../state/stores/voice-settings';
import { Dictation } from '../../state/voice/dictation';
import { Button, ErrorNotice, Field, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { LevelMeter } from '../../ui/microphone';
import { SettingsLayout } from './layouts';

interface InputDevice {
  id: string | null;
  name: string;
  isDefault: boolean;
  supports16k: boolean;
  defaultSampleRate: number;
  channels: number;
}

function MicrophoneTest({ deviceId }: { deviceId: string }) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const [level, setLevel] = useState({ db: -100, speaking: false });
  const [loudest, setLoudest] = useState<number | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const session = useRef<Dictation | null>(null);

  async function start() {
    setError(null);
    setResult(null);
    setLoudest(null);
    // Without a transcription target the session only measures levels.
    const d = new Dictation(service('voice'), service('events'), {
      onLevel: (l) => {
        setLevel({ db: l.db, speaking: l.speaking });
        if (l.elapsedMs > 0 && l.db !== 0)
          setLoudest((m) => (m === null ? l.db : Math.max(m, l.db)));
      },
      onState: (s, reason) => {
        if (s !== 'stopped') return;
        session.current = null;
        setRunning(false);
        setResult(t(`settings:voicePage.testEnded.${reason ?? 'none'}`));
      },
      onError: (e) => setError(e.message),
    });
    session.current = d;
    try {
      await d.start(deviceId ? { deviceId } : {});
      setRunning(true);
    } catch (e) {
      session.current = null;
      setError(errorText(e));
    }
  }

  return (
    <Section title={t('settings:voicePage.test')}>
      <p className="muted">{t('settings:voicePage.testHint')}</p>
      <div className="row">
        {running ? (
          <Button
            variant="primary"
            onClick={() => void session.current?.stop().catch((e) => setError(errorText(e)))}
          >
            {t('settings:voicePage.stopTest')}
          </Button>
        ) : (
          <Button variant="primary" onClick={() => void start()}>
            {t('settings:voicePage.startTest')}
          </Button>
        )}
        {running && <LevelMeter db={level.db} speaking={level.speaking} />}
      </div>
      {loudest !== null && (
        <p className="muted">{t('settings:voicePage.loudest', { db: Math.round(loudest) })}</p>
      )}
      {result && <p role="status">{result}</p>}
      <ErrorNotice error={error} />
    </Section>
  );
}

export default function VoiceSettingsPage() {
  const t = useT();
  const s = useVoiceSettings();
  const server = useLocalApiServerSettings();
  const devices = useAsync(() => service('voice').listInputDevices() as Promise<InputDevice[]>, []);
  const permission = useAsync(
    () => service('voice').getMicrophonePermission() as Promise<string>,
    [],
  );
  const root = localServerRoot(server);
  const timeout = timeoutError(s.requestTimeoutSecs);
  const known = (devices.data ?? []).some((d) => d.id === s.deviceId);

  return (
    <SettingsLayout title={t('settings:voice')}>
      <Section title={t('settings:voicePage.microphone')}>
        <Field label={t('settings:voicePage.device')}>
          <select value={s.deviceId} onChange={(e) => s.set('deviceId', e.target.value)}>
            <option value="">{t('settings:voicePage.systemDefault')}</option>
            {(devices.data ?? []).map((d) => (
              <option key={d.id ?? d.name} value={d.id ?? d.name}>
                {d.name}
                {d.isDefault ? ` (${t('settings:voicePage.default')})` : ''}
              </option>
            ))}
            {s.deviceId && !known && devices.data && (
              <option value={s.deviceId}>
                {t('settings:voicePage.missingDevice', { id: s.deviceId })}
              </option>
            )}
          </select>
        </Field>
        {devices.loading && <Loading />}
        <ErrorNotice error={devices.error} onRetry={devices.reload} />
        <div className="row">
          <Button onClick={devices.reload}>{t('settings:voicePage.refresh')}</Button>
        </div>
        <p className="muted">
          {t('settings:voicePage.permission')}:{' '}
          {permission.data ? t(`settings:voicePage.permissionState.${permission.data}`) : '…'}
        </p>
      </Section>
      <Section title={t('settings:voicePage.transcription')}>
        <Field
          label={t('settings:voicePage.serverUrl')}
          hint={t('settings:voicePage.serverUrlHint', { url: root })}
        >
          <input
            value={s.baseUrl}
            placeholder={root}
            onChange={(e) => s.set('baseUrl', e.target.value)}
          />
        </Field>
        <Field label={t('settings:voicePage.apiKey')} hint={t('settings:voicePage.apiKeyHint')}>
          <input
            type="password"
            autoComplete="off"
            value={s.apiKey}
            onChange={(e) => s.set('apiKey', e.target.value)}
          />
        </Field>
        <Field label={t('settings:voicePage.model')} hint={t('settings:voicePage.modelHint')}>
          <input value={s.model} onChange={(e) => s.set('model', e.target.value)} />
        </Field>
        <Field label={t('settings:voicePage.language')} hint={t('settings:voicePage.languageHint')}>
          <input value={s.language} onChange={(e) => s.set('language', e.target.value)} />
        </Field>
        <Field label={t('settings:voicePage.prompt')}>
          <textarea value={s.prompt} onChange={(e) => s.set('prompt', e.target.value)} />
        </Field>
        <Field
          label={t('settings:voicePage.timeout')}
          error={timeout ? t(`settings:voicePage.${timeout}`) : undefined}
        >
          <input
            type="number"
            min={1}
            max={3600}
            value={Number.isFinite(s.requestTimeoutSecs) ? s.requestTimeoutSecs : ''}
            onChange={(e) => s.set('requestTimeoutSecs', e.target.valueAsNumber)}
          />
        </Field>
      </Section>
      <MicrophoneTest deviceId={s.deviceId} />
    </SettingsLayout>
  );
}
