import type { HostChannel, QuorixBridge } from '../../src/bridge/bridge';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>, bridge: FakeBridge) => unknown;

/**
 * A stand-in for the host's injected bridge: records every call, answers from per-command
 * handlers (an unhandled command rejects like an unbound host command) and replays events.
 */
export class FakeBridge implements QuorixBridge {
  label: string;
  readonly calls: RecordedCall[] = [];
  /** Every subscribe and emit, in order, interleaved with invokes in `calls`. */
  readonly timeline: string[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private nextChannelId = 1;

  constructor(label = 'main') {
    this.label = label;
  }

  /** Answers `cmd` with the handler's value (a thrown value or rejected promise rejects). */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  invoke(cmd: string, args?: object): Promise<unknown> {
    const plain = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push({ cmd, args: plain });
    this.timeline.push(`invoke:${cmd}`);
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(plain, this));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  channel(onMessage: (message: unknown) => void): HostChannel {
    const id = this.nextChannelId++;
    this.channels.set(id, onMessage);
    return {
      id,
      toJSON: () => `__CHANNEL__:${id}`,
      close: () => {
        this.channels.delete(id);
      },
    };
  }

  /** Delivers a message on a channel given as its id or as its "__CHANNEL__:<id>" text. */
  send(channel: number | string | unknown, message: unknown): void {
    const id =
      typeof channel === 'number' ? channel : Number(String(channel).replace('__CHANNEL__:', ''));
    this.channels.get(id)?.(message);
  }

  openChannels(): number {
    return this.channels.size;
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    this.timeline.push(`listen:${event}`);
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return Promise.resolve(() => {
      this.listeners.get(event)?.delete(handler);
    });
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.timeline.push(`emit:${event}`);
    this.fire(event, payload);
    return Promise.resolve();
  }

  /** The host sends an event to this window. */
  fire(event: string, payload?: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event?: string): number {
    if (event !== undefined) return this.listeners.get(event)?.size ?? 0;
    let n = 0;
    for (const set of this.listeners.values()) n += set.size;
    return n;
  }
}

export function installFakeBridge(label = 'main'): FakeBridge {
  const bridge = new FakeBridge(label);
  window.__QUORIX__ = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete window.__QUORIX__;
}
