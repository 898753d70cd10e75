/**
 * The page's own requests to services on the network: the remote configuration lists on a
 * public file host, the maker's e-mail reminder and support-chat endpoints, and the
 * product-analytics ingestion. Every address is a setting of the build; a build without one has
 * that feature off and sends nothing.
 */

export interface RemoteAddresses {
  /** Public file host of the configuration lists (VITE_QC_REMOTE_CONFIG_URL). */
  remoteConfig: string;
  /** The maker's services: reminders and support chat (VITE_QC_SERVICES_URL). */
  services: string;
  /** Product-analytics ingestion host (VITE_QC_ANALYTICS_URL) and project key (VITE_QC_ANALYTICS_KEY). */
  analytics: string;
  analyticsKey: string;
}

type Env = Record<string, unknown>;

function setting(env: Env, name: string): string {
  const value = env[name];
  return (typeof value === 'string' ? value.trim() : '').replace(/\/+$/, '');
}

export function remoteAddresses(env: Env = import.meta.env as Env): RemoteAddresses {
  return {
    remoteConfig: setting(env, 'VITE_QC_REMOTE_CONFIG_URL'),
    services: setting(env, 'VITE_QC_SERVICES_URL'),
    analytics: setting(env, 'VITE_QC_ANALYTICS_URL'),
    analyticsKey: setting(env, 'VITE_QC_ANALYTICS_KEY'),
  };
}

export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface RemoteDeps {
  fetch?: FetchLike;
  addresses?: RemoteAddresses;
}

const pageFetch: FetchLike = (url, init) => fetch(url, init);

/** The configuration lists the file host publishes. */
export const REMOTE_LISTS = [
  'providers/registry.json',
  'models/staff-picks.json',
  'models/recommended.json',
  'models/catalog.json',
  'models/audio.json',
  'models/diffusion.json',
  'models/embedding.json',
  'models/decision.json',
  'models/vodurid-local-models.json',
  'models/litert-lm-models.json',
  'models/geniex-models.json',
] as const;
export type RemoteList = (typeof REMOTE_LISTS)[number];

/** One configuration list as published, or null when the build names no file host. */
export async function fetchRemoteList(name: RemoteList, deps: RemoteDeps = {}): Promise<unknown> {
  const { remoteConfig } = deps.addresses ?? remoteAddresses();
  if (!remoteConfig) return null;
  const response = await (deps.fetch ?? pageFetch)(`${remoteConfig}/${name}`, {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw new Error(`Could not load ${name} (${response.status})`);
  return response.json();
}

/**
 * The model names of a model list: an array, or an object with a `models` array, of names or
 * of records naming the model by `model_name`, `id` or `name`. Anything else names none.
 */
export function modelNames(list: unknown): string[] {
  const items = Array.isArray(list)
    ? list
    : Array.isArray((list as { models?: unknown } | null)?.models)
      ? (list as { models: unknown[] }).models
      : [];
  const names = items.flatMap((item: unknown) => {
    if (typeof item === 'string') return [item];
    const r = (item ?? {}) as Record<string, unknown>;
    const name = [r.model_name, r.id, r.name].find((v) => typeof v === 'string' && v);
    return typeof name === 'string' ? [name] : [];
  });
  return [...new Set(names)];
}

export const REMINDER_TIMEOUT_MS = 15_000;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** True when this build can send reminders (and so offers them). */
export function remindersAvailable(addresses = remoteAddresses()): boolean {
  return !!addresses.services;
}

/**
 * Asks the maker's service to e-mail the user a reminder. The address is sent there and nowhere
 * else; it is neither kept nor logged by the page.
 */
export async function requestEmailReminder(
  email: string,
  deps: RemoteDeps & { timeoutMs?: number } = {},
): Promise<void> {
  const { services } = deps.addresses ?? remoteAddresses();
  if (!services) throw new Error('This build sends no e-mail reminders.');
  const address = email.trim();
  if (!EMAIL.test(address)) throw new Error('Enter an e-mail address such as name@example.com.');
  let response: Response;
  try {
    response = await (deps.fetch ?? pageFetch)(`${services}/v1/reminders`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: address }),
      signal: AbortSignal.timeout(deps.timeoutMs ?? REMINDER_TIMEOUT_MS),
    });
  } catch (error) {
    const timedOut = error instanceof DOMException && error.name === 'TimeoutError';
    throw new Error(`Email reminder request failed (${timedOut ? 'timed out' : 'no answer'})`);
  }
  if (!response.ok) throw new Error(`Email reminder request failed (${response.status})`);
}

export interface SupportTurn {
  role: 'user' | 'support';
  text: string;
}

/** Sends one message of the support chat and answers the support side's reply. */
export async function sendSupportMessage(
  conversationId: string,
  message: string,
  deps: RemoteDeps = {},
): Promise<string> {
  const { services } = deps.addresses ?? remoteAddresses();
  if (!services) throw new Error('This build has no support chat.');
  const text = message.trim();
  if (!text) throw new Error('Write a message first.');
  const response = await (deps.fetch ?? pageFetch)(`${services}/support`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ conversation_id: conversationId, message: text }),
  });
  if (!response.ok) throw new Error(`Support request failed (${response.status})`);
  const answer = (await response.json().catch(() => null)) as { reply?: unknown } | null;
  if (typeof answer?.reply !== 'string') throw new Error('The support chat sent no reply.');
  return answer.reply;
}

/**
 * The product-analytics transport of a build that names an ingestion host and key, else
 * undefined (events are then dropped). Consent is checked by the caller before every event.
 */
export function analyticsTransport(
  distinctId: () => string,
  deps: RemoteDeps = {},
): ((event: string, properties: Record<string, unknown>) => void) | undefined {
  const { analytics, analyticsKey } = deps.addresses ?? remoteAddresses();
  if (!analytics || !analyticsKey) return undefined;
  const send = deps.fetch ?? pageFetch;
  return (event, properties) => {
    void send(`${analytics}/capture/`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        api_key: analyticsKey,
        event,
        distinct_id: distinctId(),
        properties,
        timestamp: new Date().toISOString(),
      }),
      keepalive: true,
    }).catch((error: unknown) => console.warn('[analytics] could not send', event, error));
  };
}
