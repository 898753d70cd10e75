import { errorReason } from '../../protocol/errors';
import type { CoreSession } from '../../protocol/records';

export const SESSION_CACHE_MS = 10_000;
export const DEFAULT_SESSION_PROVIDER = 'llamacpp-upstream';

const ENGINE_LABELS: Record<string, string> = {
  mlx: 'MLX ',
  'vodurid-local': 'Vodurid Local ',
  'litert-lm': 'LiteRT-LM ',
  geniex: 'GenieX ',
  llamacpp: 'llama.cpp ',
  'llamacpp-upstream': 'llama.cpp ',
  'quorix-prism': 'Quorix Prism ',
};

/** The words put before "session" in a failed resolution; nothing for an unknown provider. */
export function engineLabel(provider: string): string {
  return ENGINE_LABELS[provider] ?? '';
}

export interface SessionResolverDeps {
  resolve: (provider: string, modelId: string) => Promise<CoreSession | null>;
  startModel: (provider: string, modelId: string) => Promise<void>;
  now?: () => number;
}

interface CacheEntry {
  session: CoreSession | null;
  at: number;
}

/** Finds the model server of a local model, with a short cache and one request per model. */
export class LocalSessionResolver {
  private readonly cache = new Map<string, CacheEntry>();
  private readonly pending = new Map<string, Promise<CoreSession | null>>();
  private readonly deps: SessionResolverDeps;

  constructor(deps: SessionResolverDeps) {
    this.deps = deps;
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  /** The session serving the model, or null; concurrent askers share one request. */
  lookup(provider: string, modelId: string): Promise<CoreSession | null> {
    const key = `${provider}::${modelId}`;
    const hit = this.cache.get(key);
    if (hit && this.now() - hit.at < SESSION_CACHE_MS) return Promise.resolve(hit.session);
    const inFlight = this.pending.get(key);
    if (inFlight) return inFlight;
    const request = this.deps
      .resolve(provider, modelId)
      .then((session) => {
        if (this.pending.get(key) === request) this.cache.set(key, { session, at: this.now() });
        return session;
      })
      .finally(() => {
        if (this.pending.get(key) === request) this.pending.delete(key);
      });
    this.pending.set(key, request);
    return request;
  }

  /** The running session, starting the model first when none runs. */
  async sessionFor(provider: string, modelId: string): Promise<CoreSession> {
    const running = await this.lookup(provider, modelId);
    if (running) return running;
    try {
      await this.deps.startModel(provider, modelId);
    } catch (error) {
      throw new Error(`Failed to start model: ${errorReason(error)}`);
    }
    this.invalidate(provider, modelId);
    const started = await this.lookup(provider, modelId);
    if (!started) {
      throw new Error(`No running ${engineLabel(provider)}session found for model: ${modelId}`);
    }
    return started;
  }

  invalidate(provider: string, modelId: string): void {
    const key = `${provider}::${modelId}`;
    this.cache.delete(key);
    this.pending.delete(key);
  }

  clear(): void {
    this.cache.clear();
    this.pending.clear();
  }

  /** Applies a session event's payload: the named model's entry is dropped. */
  onSessionEvent(payload: unknown): void {
    const p = (payload ?? {}) as { provider?: unknown; model_id?: unknown };
    if (typeof p.model_id !== 'string') return;
    this.invalidate(
      typeof p.provider === 'string' ? p.provider : DEFAULT_SESSION_PROVIDER,
      p.model_id,
    );
  }
}

/** Request headers for a session: its key as bearer credential, or no authorization at all. */
export function sessionHeaders(
  session: Pick<CoreSession, 'api_key'>,
  headers: Record<string, string> = {},
): Record<string, string> {
  const out = Object.fromEntries(
    Object.entries(headers).filter(([k]) => k.toLowerCase() !== 'authorization'),
  );
  if (session.api_key) out.Authorization = `Bearer ${session.api_key}`;
  return out;
}
