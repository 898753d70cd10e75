import { useEffect, useRef, useState } from 'react';
import { errorText } from '../protocol/errors';
import { service } from '../state/services/hub';
import { useLocalApiServerSettings } from '../state/stores/local-api-server-settings';
import { dictationOptions, useVoiceSettings } from '../state/stores/voice-settings';
import { Dictation, withDictation } from '../state/voice/dictation';
import { Button } from './components';
import { useT } from './i18n';
import { showToast } from './toast';

/** A level in dBFS as a share of the meter: -60 dB and below is empty, 0 dB full. */
export function meterShare(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db + 60) / 60));
}

export function LevelMeter({ db, speaking }: { db: number; speaking: boolean }) {
  return (
    <span
      className={`level-meter${speaking ? ' level-speaking' : ''}`}
      role="meter"
      aria-valuenow={Math.round(db)}
      aria-valuemin={-60}
      aria-valuemax={0}
    >
      <span className="level-fill" style={{ width: `${Math.round(meterShare(db) * 100)}%` }} />
    </span>
  );
}

/**
 * The composer's microphone: dictates into the composer's text. The transcripts go after what
 * the composer held when dictation began, in the order they were spoken.
 */
export function Microphone({ text, onText }: { text: string; onText: (text: string) => void }) {
  const t = useT();
  const [state, setState] = useState<'idle' | 'starting' | 'recording' | 'stopping'>('idle');
  const [level, setLevel] = useState({ db: -100, speaking: false });
  const session = useRef<Dictation | null>(null);
  const base = useRef('');
  const textRef = useRef(text);
  textRef.current = text;
  const onTextRef = useRef(onText);
  onTextRef.current = onText;

  function follow(): Dictation {
    return new Dictation(service('voice'), service('events'), {
      onState: (s) => {
        if (s === 'stopped') {
          session.current = null;
          setState('idle');
        } else if (s === 'recording' || s === 'stopping') {
          setState(s);
        }
      },
      onLevel: (l) => setLevel({ db: l.db, speaking: l.speaking }),
      onText: (dictated) => onTextRef.current(withDictation(base.current, dictated)),
      onError: (e) => showToast('error', e.message),
    });
  }

  // A session that runs already (the page was loaded again) is followed, not started anew.
  useEffect(() => {
    let live = true;
    service('voice')
      .getDictationStatus()
      .then(async (status) => {
        const s = status as { active?: boolean; sessionId?: string | null };
        if (!live || !s.active || !s.sessionId || session.current) return;
        const d = follow();
        session.current = d;
        base.current = textRef.current;
        await d.attach(s.sessionId);
        if (live) setState('recording');
      })
      .catch(() => {});
    return () => {
      live = false;
      session.current?.dispose();
    };
  }, []);

  // A new voice model while dictating applies to the phrases still to come.
  const model = useVoiceSettings((s) => s.model);
  useEffect(() => {
    const d = session.current;
    if (!d || !model.trim()) return;
    const options = dictationOptions(
      useVoiceSettings.getState(),
      useLocalApiServerSettings.getState(),
    );
    if (options.baseUrl && options.apiKey !== undefined && options.model) {
      d.retarget({ baseUrl: options.baseUrl, apiKey: options.apiKey, model: options.model }).catch(
        (e) => showToast('error', errorText(e)),
      );
    }
  }, [model]);

  async function start() {
    const options = dictationOptions(
      useVoiceSettings.getState(),
      useLocalApiServerSettings.getState(),
    );
    if (!options.model) {
      showToast('error', t('chat:microphone.noModel'));
      return;
    }
    const d = follow();
    session.current = d;
    base.current = textRef.current;
    setState('starting');
    try {
      await d.start(options);
      if (!d.finished) setState((s) => (s === 'starting' ? 'recording' : s));
    } catch (e) {
      session.current = null;
      setState('idle');
      showToast('error', errorText(e));
    }
  }

  async function end(how: 'stop' | 'cancel') {
    const d = session.current;
    if (!d) return;
    setState('stopping');
    try {
      await (how === 'stop' ? d.stop() : d.cancel());
      if (how === 'cancel') onTextRef.current(base.current);
    } catch (e) {
      showToast('error', errorText(e));
    }
  }

  if (state === 'idle') {
    return (
      <Button
        className="microphone"
        aria-label={t('chat:microphone.start')}
        title={t('chat:microphone.start')}
        onClick={() => void start()}
      >
        🎤
      </Button>
    );
  }
  return (
    <span className="microphone microphone-active" aria-live="polite">
      <LevelMeter db={level.db} speaking={level.speaking} />
      <span className="muted">{t(`chat:microphone.${state}`)}</span>
      <Button variant="primary" disabled={state !== 'recording'} onClick={() => void end('stop')}>
        {t('chat:microphone.stop')}
      </Button>
      <Button disabled={state === 'starting'} onClick={() => void end('cancel')}>
        {t('chat:microphone.cancel')}
      </Button>
    </span>
  );
}
