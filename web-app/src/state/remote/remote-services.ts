/**
 * The page's own requests to services on the network: the remote configuration lists on a
 * public file host, the maker's e-mail reminder and support-chat endpoints, and the
 * product-analytics ingestion. Every address is a setting of the build; a build without one has
 * that feature off and sends nothing.
 */
import type { CatalogFileEntry, CatalogModel } from '../catalog/types';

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

/** How long a list may take; the hub waits for its catalogue list before it stops loading. */
export const LIST_TIMEOUT_MS = 15_000;

/** One configuration list as published, or null when the build names no file host. */
export async function fetchRemoteList(
  name: RemoteList,
  deps: RemoteDeps & { timeoutMs?: number } = {},
): Promise<unknown> {
  const { remoteConfig } = deps.addresses ?? remoteAddresses();
  if (!remoteConfig) return null;
  const signal = AbortSignal.timeout(deps.timeoutMs ?? LIST_TIMEOUT_MS);
  try {
    const response = await (deps.fetch ?? pageFetch)(`${remoteConfig}/${name}`, {
      headers: { Accept: 'application/json' },
      signal,
    });
    if (!response.ok) throw new Error(`Could not load ${name} (${response.status})`);
    return await response.json();
  } catch (error) {
    if (signal.aborted) throw new Error(`Could not load ${name} (timed out)`);
    throw error;
  }
}

/*
 * The formats of the lists the page reads. Each is a JSON object whose one member holds an
 * array (the bare array is read too); an entry of another shape is dropped, a list of another
 * form holds none, and what the page ships stays whatever the list holds.
 *
 * - models/staff-picks.json, models/recommended.json: {"models": [<name>, …]}, a name being
 *   "owner/model" or a record naming it by "model_name", "id" or "name". The hub shows the
 *   names its catalogue holds.
 * - models/catalog.json: {"models": [<record>, …]}, records of the catalogue's own model form
 *   (as its published catalog.json holds them). Required: "model_name" and at least one file in
 *   "quants" or "safetensors_files", each file {"model_id", "path" (an http or https address),
 *   "file_size", and optionally "sha256"}. Optional, with the default when absent: "revision"
 *   ("main"), "developer" (the owner part of the name), "downloads" and "likes" (0),
 *   "description", "readme", "created_at", "last_modified" (""), "mmproj_models" ([]),
 *   "is_mlx" (false), "tags_normalized" ([]), "library_name". The file counts come from the
 *   lists. The hub adds the records whose name its catalogue lacks.
 * - providers/registry.json: {"providers": [{"name": "together", "label": "Together AI",
 *   "base_url": "https://api.together.xyz/v1"}, …]}: "name" is the provider's id (lower-case
 *   letters, digits and "-"), "label" (optional, the name when absent) what the page shows,
 *   "base_url" its OpenAI-compatible API address (http or https). The cloud page offers the
 *   providers whose name it does not know yet.
 *
 * The other lists are not read: the page has no choice of embedding, audio, image or decision
 * model to fill, and no model offer for the Vodurid Local, LiteRT-LM and GenieX engines.
 */

/** The items of a list: the array itself, or the array held by its `member`. */
function listItems(list: unknown, member: string): unknown[] {
  if (Array.isArray(list)) return list;
  const items = (list as Record<string, unknown> | null)?.[member];
  return Array.isArray(items) ? items : [];
}

const recordOf = (value: unknown): Record<string, unknown> | null =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;

/**
 * The model names of a model list: an array, or an object with a `models` array, of names or
 * of records naming the model by `model_name`, `id` or `name`. Anything else names none.
 */
export function modelNames(list: unknown): string[] {
  const names = listItems(list, 'models').flatMap((item: unknown) => {
    if (typeof item === 'string') return [item];
    const r = recordOf(item) ?? {};
    const name = [r.model_name, r.id, r.name].find((v) => typeof v === 'string' && v);
    return typeof name === 'string' ? [name] : [];
  });
  return [...new Set(names)];
}

function isWebAddress(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    const { protocol } = new URL(value);
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isFlag = (v: unknown): v is boolean => typeof v === 'boolean';
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

/** A list of files of a catalogue record; undefined when one of them is not a file entry. */
function fileEntries(value: unknown): CatalogFileEntry[] | undefined {
  if (value === undefined) return [];
  if (!Array.isArray(value)) return undefined;
  const files: CatalogFileEntry[] = [];
  for (const item of value) {
    const r = recordOf(item);
    if (!r || !isText(r.model_id) || !r.model_id || !isWebAddress(r.path)) return undefined;
    if (!isText(r.file_size) || (r.sha256 !== undefined && !isText(r.sha256))) return undefined;
    const entry: CatalogFileEntry = { model_id: r.model_id, path: r.path, file_size: r.file_size };
    if (r.sha256 !== undefined) entry.sha256 = r.sha256;
    files.push(entry);
  }
  return files;
}

function catalogRecord(item: unknown): CatalogModel | null {
  const r = recordOf(item);
  const name = typeof r?.model_name === 'string' ? r.model_name.trim() : '';
  if (!r || !name) return null;
  const quants = fileEntries(r.quants);
  const mmproj = fileEntries(r.mmproj_models);
  const safetensors = fileEntries(r.safetensors_files);
  if (!quants || !mmproj || !safetensors || quants.length + safetensors.length === 0) return null;
  let wrong = false;
  // An optional member: its default when absent; present with another type, the entry is wrong.
  const take = <T>(key: string, valid: (v: unknown) => v is T, fallback: T): T => {
    const value = r[key];
    if (value === undefined) return fallback;
    if (valid(value)) return value;
    wrong = true;
    return fallback;
  };
  const record: CatalogModel = {
    model_name: name,
    revision: take('revision', isText, 'main'),
    developer: take('developer', isText, name.split('/')[0]!),
    downloads: take('downloads', isCount, 0),
    likes: take('likes', isCount, 0),
    description: take('description', isText, ''),
    num_quants: quants.length,
    quants,
    num_mmproj: mmproj.length,
    mmproj_models: mmproj,
    num_safetensors: safetensors.length,
    safetensors_files: safetensors,
    is_mlx: take('is_mlx', isFlag, false),
    tags_normalized: take('tags_normalized', isTexts, []).map((t) => t.toLowerCase()),
    readme: take('readme', isText, ''),
    created_at: take('created_at', isText, ''),
    last_modified: take('last_modified', isText, ''),
  };
  const library = take<string | undefined>('library_name', isText, undefined);
  if (library !== undefined) record.library_name = library;
  return wrong ? null : record;
}

/** The catalogue records of models/catalog.json, each name once (the first record wins). */
export function catalogEntries(list: unknown): CatalogModel[] {
  const byName = new Map<string, CatalogModel>();
  for (const item of listItems(list, 'models')) {
    const record = catalogRecord(item);
    if (record && !byName.has(record.model_name)) byName.set(record.model_name, record);
  }
  return [...byName.values()];
}

/** A provider of providers/registry.json. */
export interface PublishedProvider {
  name: string;
  label: string;
  baseUrl: string;
}

const PROVIDER_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;

/** The providers of providers/registry.json, each name once (the first entry wins). */
export function publishedProviders(list: unknown): PublishedProvider[] {
  const byName = new Map<string, PublishedProvider>();
  for (const item of listItems(list, 'providers')) {
    const r = recordOf(item);
    if (!r || typeof r.name !== 'string' || !PROVIDER_ID.test(r.name)) continue;
    if (!isWebAddress(r.base_url)) continue;
    const label =
      r.label === undefined ? r.name : typeof r.label === 'string' ? r.label.trim() : '';
    if (!label || byName.has(r.name)) continue;
    byName.set(r.name, { name: r.name, label, baseUrl: r.base_url });
  }
  return [...byName.values()];
}

/**
 * The entries of a list as `parse` reads them; none when the build names no file host, and
 * none, with a warning in the log, when the list cannot be had, so that the page goes on with
 * what it ships.
 */
export async function loadRemoteList<T>(
  name: RemoteList,
  parse: (list: unknown) => T[],
  deps: RemoteDeps & { timeoutMs?: number } = {},
): Promise<T[]> {
  try {
    const list = await fetchRemoteList(name, deps);
    return list === null ? [] : parse(list);
  } catch (error) {
    console.warn('[remote-config]', error instanceof Error ? error.message : String(error));
    return [];
  }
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
