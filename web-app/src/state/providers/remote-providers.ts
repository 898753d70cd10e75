/**
 * Remote model providers: the presets of the cloud page and the user's own endpoints. What is
 * kept in the page's storage is the provider's address, headers and models; its key is kept by
 * the host (provider-keys.ts), never in the web view's storage.
 */
import type { PublishedProvider } from '../remote/remote-services';
import { HttpStatusError, serverMessageOf } from '../chat/chat-completion';
import type { ProviderRegistration } from '../services/types';
import { createPersistedStore } from '../stores/store';
import {
  ANTHROPIC_VERSION,
  providerErrorText,
  providerTarget,
  type ProviderTarget,
  type WireFormat,
} from './provider-chat';
import { providerKey } from './provider-keys';

export interface RemoteProvider {
  name: string;
  label: string;
  baseUrl: string;
  models: string[];
  headers: { header: string; value: string }[];
  /** A user's endpoint (the endpoints page) rather than a preset. */
  custom: boolean;
  /** The provider's wire format where it is not OpenAI's chat completions. */
  format?: WireFormat;
}

export const CLOUD_PRESETS: RemoteProvider[] = [
  { name: 'openai', label: 'OpenAI', baseUrl: 'https://api.openai.com/v1' },
  {
    name: 'anthropic',
    label: 'Anthropic',
    baseUrl: 'https://api.anthropic.com/v1',
    format: 'anthropic' as const,
  },
  { name: 'mistral', label: 'Mistral AI', baseUrl: 'https://api.mistral.ai/v1' },
  { name: 'groq', label: 'Groq', baseUrl: 'https://api.groq.com/openai/v1' },
  { name: 'openrouter', label: 'OpenRouter', baseUrl: 'https://openrouter.ai/api/v1' },
  {
    name: 'gemini',
    label: 'Google Gemini',
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai',
  },
].map((p) => ({ ...p, models: [], headers: [], custom: false }));

/**
 * The providers the cloud page offers, each as the user saved it where they did: the presets;
 * then the published providers whose name the page does not know yet (not a preset, not one of
 * the user's endpoints, not one of `reserved`); then those the user set up from a published
 * list that the present one lacks or that could not be had, so that they stay in reach.
 */
export function cloudProviders(
  saved: Record<string, RemoteProvider>,
  published: PublishedProvider[],
  reserved: ReadonlySet<string> = new Set(),
): RemoteProvider[] {
  const offered = [...CLOUD_PRESETS];
  const known = new Set([
    ...offered.map((p) => p.name),
    ...Object.values(saved)
      .filter((p) => p.custom)
      .map((p) => p.name),
    ...reserved,
  ]);
  for (const p of published) {
    if (known.has(p.name)) continue;
    known.add(p.name);
    offered.push({ ...p, models: [], headers: [], custom: false });
  }
  for (const p of Object.values(saved)) if (!known.has(p.name)) offered.push(p);
  return offered.map((p) => saved[p.name] ?? p);
}

interface RemoteProvidersState {
  providers: Record<string, RemoteProvider>;
  save(provider: RemoteProvider): void;
  remove(name: string): void;
}

export const useRemoteProviders = createPersistedStore<RemoteProvidersState>(
  { name: 'model-sources', version: 0 },
  (set) => ({
    providers: {},
    save: (provider) => set((s) => ({ providers: { ...s.providers, [provider.name]: provider } })),
    remove: (name) =>
      set((s) => {
        const providers = { ...s.providers };
        delete providers[name];
        return { providers };
      }),
  }),
);

/** A provider's id for a user's endpoint name: lower case, letters, digits and "-". */
export function endpointId(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/** Why a base URL is refused, or null. */
export function baseUrlError(url: string): string | null {
  try {
    const u = new URL(url.trim());
    if (u.protocol !== 'https:' && u.protocol !== 'http:')
      return 'The address must start with https:// or http://.';
    return null;
  } catch {
    return 'Enter the full address of the API, for example https://api.example.com/v1.';
  }
}

/** The comma or line separated model ids, trimmed, each once. */
export function parseModels(text: string): string[] {
  return [
    ...new Set(
      text
        .split(/[,\n]/)
        .map((m) => m.trim())
        .filter(Boolean),
    ),
  ];
}

export function registrationOf(provider: RemoteProvider, apiKey: string): ProviderRegistration {
  const r: ProviderRegistration = {
    provider: provider.name,
    base_url: provider.baseUrl,
    custom_headers: provider.headers,
    models: provider.models,
  };
  if (apiKey) r.api_key = apiKey;
  return r;
}

/** The headers of a provider's model list request. */
export function modelListHeaders(provider: RemoteProvider, apiKey: string): Record<string, string> {
  const headers: Record<string, string> = {};
  if (provider.format === 'anthropic') {
    headers['anthropic-version'] = ANTHROPIC_VERSION;
    if (apiKey) headers['x-api-key'] = apiKey;
  } else if (apiKey) {
    headers.Authorization = `Bearer ${apiKey}`;
  }
  for (const h of provider.headers) if (h.header.trim()) headers[h.header.trim()] = h.value;
  return headers;
}

/** The model ids of an OpenAI-compatible provider's model list answer. */
export function modelIdsOf(answer: unknown): string[] {
  const data = (answer as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  return data
    .map((m) => (m as { id?: unknown }).id)
    .filter((id): id is string => typeof id === 'string');
}

/** The chat endpoint of a remote provider's model, or null when the provider is not remote. */
export function remoteTargetOf(model: { provider: string; id: string }): ProviderTarget | null {
  const provider = useRemoteProviders.getState().providers[model.provider];
  if (!provider) return null;
  return providerTarget(provider, providerKey(provider.name), model.id);
}

/**
 * Asks a provider's model list with its key and answers the model ids; a refusal or an address
 * that does not answer throws the plain cause.
 */
export async function checkProviderModels(
  fetch: (input: string, init?: RequestInit) => Promise<Response>,
  provider: RemoteProvider,
  apiKey: string,
): Promise<string[]> {
  const url = `${provider.baseUrl.trim().replace(/\/+$/, '')}/models`;
  const target = { ...providerTarget(provider, apiKey, ''), url };
  let response: Response;
  try {
    response = await fetch(url, { method: 'GET', headers: modelListHeaders(provider, apiKey) });
  } catch (e) {
    throw new Error(providerErrorText(e, target));
  }
  if (!response.ok) {
    const error = new HttpStatusError(
      response.status,
      serverMessageOf(await response.text().catch(() => '')),
      response.headers,
    );
    if (response.status === 404) {
      throw new Error(`${url} answered HTTP 404: it is not the provider's API address.`);
    }
    throw new Error(providerErrorText(error, target));
  }
  return modelIdsOf(await response.json().catch(() => null));
}
