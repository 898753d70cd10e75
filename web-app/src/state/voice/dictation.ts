/**
 * One dictation session as the page sees it: the "quorix-audio://" events of its session, the
 * transcripts in the order of their segments, and stop, cancel and a new target. The plugin
 * emits some events of a session before start_dictation answers; they are kept until the answer
 * names the session.
 */
import type { DictationOptions, EventsService, VoiceService } from '../services/types';

export interface DictationSession {
  sessionId: string;
  deviceId: string | null;
  deviceName: string;
  sampleRate: number;
  resampled: boolean;
  fellBackToDefault: boolean;
}

export interface AudioErrorPayload {
  sessionId?: string;
  code: string;
  message: string;
  details?: string;
}

export interface DictationHandlers {
  /** "starting", "recording", "stopping", "stopped", with the state's reason. */
  onState?(state: string, reason?: string): void;
  onLevel?(level: { rms: number; db: number; speaking: boolean; elapsedMs: number }): void;
  /** Every transcript so far, joined in segment order. */
  onText?(text: string): void;
  onError?(error: AudioErrorPayload): void;
}

const EVENTS = ['state', 'level', 'transcript', 'error'] as const;

interface SessionEvent {
  name: (typeof EVENTS)[number];
  payload: Record<string, unknown>;
}

export class Dictation {
  private sessionId: string | null = null;
  private pending: SessionEvent[] | null = [];
  private readonly pieces = new Map<number, string>();
  private unlisteners: (() => void)[] = [];
  private ended = false;

  constructor(
    private readonly voice: VoiceService,
    private readonly events: EventsService,
    private readonly handlers: DictationHandlers,
  ) {}

  get id(): string | null {
    return this.sessionId;
  }

  get finished(): boolean {
    return this.ended;
  }

  /** Listens, then starts a session; rejects with the plugin's error. */
  async start(options: DictationOptions): Promise<DictationSession> {
    await this.listenAll();
    try {
      const session = (await this.voice.startDictation(options)) as DictationSession;
      this.adopt(session.sessionId);
      return session;
    } catch (e) {
      this.dispose();
      throw e;
    }
  }

  /** Follows a session that is already running (one started before the page was loaded). */
  async attach(sessionId: string): Promise<void> {
    await this.listenAll();
    this.adopt(sessionId);
  }

  async stop(): Promise<void> {
    if (this.sessionId) await this.voice.stopDictation(this.sessionId);
  }

  async cancel(): Promise<void> {
    if (this.sessionId) await this.voice.cancelDictation(this.sessionId);
  }

  /** A new model (or server) for the segments still to come. */
  async retarget(target: { baseUrl: string; apiKey: string; model: string }): Promise<void> {
    if (this.sessionId && !this.ended) {
      await this.voice.setTranscriptionTarget({ sessionId: this.sessionId, ...target });
    }
  }

  dispose(): void {
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
  }

  private async listenAll(): Promise<void> {
    this.unlisteners = await Promise.all(
      EVENTS.map((name) =>
        this.events.listen<Record<string, unknown>>(`quorix-audio://${name}`, (payload) =>
          this.receive({ name, payload }),
        ),
      ),
    );
  }

  private adopt(sessionId: string): void {
    this.sessionId = sessionId;
    const early = this.pending ?? [];
    this.pending = null;
    for (const e of early) this.receive(e);
  }

  private receive(e: SessionEvent): void {
    if (this.pending) {
      this.pending.push(e);
      return;
    }
    const p = e.payload;
    if (p.sessionId !== undefined && p.sessionId !== this.sessionId) return;
    if (e.name === 'state') {
      const reason = typeof p.reason === 'string' ? p.reason : undefined;
      if (p.state === 'stopped') {
        this.ended = true;
        this.dispose();
      }
      this.handlers.onState?.(String(p.state), reason);
    } else if (e.name === 'level') {
      this.handlers.onLevel?.({
        rms: Number(p.rms),
        db: Number(p.db),
        speaking: p.speaking === true,
        elapsedMs: Number(p.elapsedMs),
      });
    } else if (e.name === 'transcript') {
      this.pieces.set(Number(p.index), String(p.text));
      this.handlers.onText?.(this.text());
    } else if (p.sessionId === this.sessionId) {
      this.handlers.onError?.(p as unknown as AudioErrorPayload);
    }
  }

  /** The transcripts joined in segment order. */
  text(): string {
    return [...this.pieces.entries()]
      .sort(([a], [b]) => a - b)
      .map(([, t]) => t.trim())
      .filter((t) => t !== '')
      .join(' ');
  }
}

/** The composer's text with dictated text after what was there when dictation began. */
export function withDictation(before: string, dictated: string): string {
  if (!dictated) return before;
  if (!before.trim()) return dictated;
  return /\s$/.test(before) ? `${before}${dictated}` : `${before} ${dictated}`;
}
