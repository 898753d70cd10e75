/**
 * An in-page stand-in for the host's bridge, injected before the page's own scripts. It answers a
 * few commands from a table, records every call in window.__FAKE_HOST__, and rejects the rest as
 * an unbound host command does. Tests that need the real host use the headless host instead.
 */
export interface FakeHostOptions {
  label: string;
  answers: Record<string, unknown>;
  /** Body chunks that stream_local_http delivers on its channel before it answers 200. */
  streamChunks?: string[];
}

export function installFakeHost({ label, answers, streamChunks }: FakeHostOptions): void {
  const calls: { cmd: string; args: unknown }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let nextChannel = 1;
  const channels = new Map<number, (m: unknown) => void>();
  const w = window as unknown as Record<string, unknown>;
  w.__FAKE_HOST__ = {
    calls,
    fire(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
  };
  w['__QUORIX__'] = {
    label,
    invoke(cmd: string, args?: unknown) {
      const plain = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ cmd, args: plain });
      if (cmd === 'stream_local_http' && streamChunks) {
        const deliver = channels.get(Number(String(plain.onChunk).replace('__CHANNEL__:', '')));
        return new Promise((resolve) => {
          streamChunks.forEach((data, i) => setTimeout(() => deliver?.({ data }), 20 * (i + 1)));
          setTimeout(
            () => {
              deliver?.({ data: '', done: true });
              resolve(200);
            },
            20 * (streamChunks.length + 1),
          );
        });
      }
      if (Object.prototype.hasOwnProperty.call(answers, cmd)) return Promise.resolve(answers[cmd]);
      return Promise.reject(`Command ${cmd} not found`);
    },
    channel(onMessage: (m: unknown) => void) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, toJSON: () => `__CHANNEL__:${id}`, close: () => channels.delete(id) };
    },
    listen(event: string, handler: (p: unknown) => void) {
      calls.push({ cmd: 'plugin:event|listen', args: { event } });
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set!.delete(handler));
    },
    emit(event: string, payload?: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
      return Promise.resolve();
    },
  };
}
