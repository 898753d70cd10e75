/**
 * Events published by a core process in test mode (QUORIX_CORE_TEST_MODE=1), for the host's
 * relay to pass to the page as "quorix-core://<event>".
 */
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SLOW_STEP_MS } from './core-host';

/** One event as the core publishes it: its bare name ("engine:changed") and its payload. */
export interface CoreTestEvent {
  event: string;
  data: unknown;
}

interface ControlApi {
  base: string;
  token: string;
}

/** The core's control address and token, once the core has written both into its folder. */
function controlApi(dataFolder: string): ControlApi | null {
  const folder = join(dataFolder, 'quorix-core');
  const lockFile = join(folder, 'instance.lock');
  const tokenFile = join(folder, 'control-token');
  if (!existsSync(lockFile) || !existsSync(tokenFile)) return null;
  try {
    const lock = JSON.parse(readFileSync(lockFile, 'utf8')) as {
      control_host?: unknown;
      control_port?: unknown;
    };
    const token = readFileSync(tokenFile, 'utf8').trim();
    if (typeof lock.control_host !== 'string' || typeof lock.control_port !== 'number' || !token) {
      return null;
    }
    return { base: `http://${lock.control_host}:${lock.control_port}/quorix/v1`, token };
  } catch {
    // Written while being read; the next look finds it whole.
    return null;
  }
}

async function call(api: ControlApi, method: string, path: string, body?: unknown) {
  const res = await fetch(`${api.base}${path}`, {
    method,
    headers: { Authorization: `Bearer ${api.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return (await res.json()) as unknown;
}

/** Whether a client (the host's relay) has opened the core's event stream. */
async function streamOpened(api: ControlApi): Promise<boolean> {
  const requests = (await call(api, 'GET', '/test/requests')) as {
    method: string;
    path: string;
    authorized: boolean;
  }[];
  return requests.some((r) => r.method === 'GET' && r.path.endsWith('/events') && r.authorized);
}

/** Waits until `check` holds, looking again every 50 ms. */
async function until<T>(what: string, check: () => Promise<T | null> | T | null): Promise<T> {
  const deadline = Date.now() + SLOW_STEP_MS;
  for (;;) {
    const value = await check();
    if (value !== null) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** One call of the control API of the core whose data folder is `dataFolder`, once it runs. */
export async function coreControlCall(
  dataFolder: string,
  method: string,
  path: string,
  body?: unknown,
): Promise<unknown> {
  const api = await until('the core to write its lock and token', () => controlApi(dataFolder));
  return call(api, method, path, body);
}

/**
 * Publishes `events` together through the test-mode core of the host whose data folder is
 * `dataFolder` (`<home>/profile/data`, as Suite.hostFolder gives it). It first waits until the
 * core runs and the host's relay has opened the core's event stream: the relay resumes from its
 * snapshot's cursor, so from then on nothing published is lost to the page. Answers the events'
 * stream ids.
 */
export async function publishCoreEvents(
  dataFolder: string,
  events: readonly CoreTestEvent[],
): Promise<string[]> {
  if (events.length === 0) throw new Error('publishCoreEvents: no events given');
  const api = await until('the core to write its lock and token', () => controlApi(dataFolder));
  await until('the host to follow the core events', async () =>
    (await streamOpened(api)) ? true : null,
  );
  const answer = (await call(api, 'POST', '/test/events', { events })) as { ids: string[] };
  return answer.ids;
}
