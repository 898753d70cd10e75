/**
 * The API keys of remote providers. The host keeps them (in the desktop's Secret Service, or a
 * private file of the data folder where none answers); the page holds them in memory for its
 * requests, and its own storage records only which providers have one ("provider-key-status").
 */
import { invoke as hostInvoke } from '../../bridge/bridge';
import type { PageCommand } from '../../protocol/command-names';
import { createPersistedStore } from '../stores/store';

type Invoke = <T>(cmd: PageCommand, args?: object) => Promise<T>;

interface KeyStatusState {
  /** Providers that have a key, by name; the key itself is never here. */
  keys: Record<string, true>;
}

export const useProviderKeyStatus = createPersistedStore<KeyStatusState>(
  { name: 'provider-key-status', version: 0 },
  () => ({ keys: {} }),
);

const keys = new Map<string, string>();

function markStatus(): void {
  useProviderKeyStatus.setState({
    keys: Object.fromEntries([...keys.keys()].map((name) => [name, true as const])),
  });
}

/** The key of a provider, once loaded or saved in this run. */
export function providerKey(name: string): string {
  return keys.get(name) ?? '';
}

/** Every key held in this run, so that no error report carries one. */
export function providerKeyValues(): string[] {
  return [...keys.values()];
}

export function hasProviderKey(name: string): boolean {
  return keys.has(name);
}

/** Loads every kept key from the host; answers the providers that have one. */
export async function loadProviderKeys(invoke: Invoke = hostInvoke): Promise<string[]> {
  const kept = await invoke<Record<string, unknown>>('get_provider_api_keys');
  keys.clear();
  for (const [name, key] of Object.entries(kept ?? {})) {
    if (typeof key === 'string' && key) keys.set(name, key);
  }
  markStatus();
  return [...keys.keys()];
}

/** Keeps a provider's key with the host; an empty key forgets it. */
export async function saveProviderKey(
  name: string,
  key: string,
  invoke: Invoke = hostInvoke,
): Promise<void> {
  if (!key) return forgetProviderKey(name, invoke);
  await invoke('set_provider_api_key', { provider: name, apiKey: key });
  keys.set(name, key);
  markStatus();
}

export async function forgetProviderKey(name: string, invoke: Invoke = hostInvoke): Promise<void> {
  await invoke('delete_provider_api_key', { provider: name });
  keys.delete(name);
  markStatus();
}

/** Clears the memory of keys (tests). */
export function clearProviderKeysForTesting(): void {
  keys.clear();
  markStatus();
}
