/**
 * What the page says about who may use the local API server, from where it listens and whether
 * it asks for a key. The notes are i18n keys of the "api" namespace, in the order shown; a
 * further note about the server's reach goes here too, so every page that tells it agrees.
 */

/** Whether a host the server binds reaches only this machine (127.0.0.0/8, ::1, localhost). */
export function isLoopbackHost(host: string): boolean {
  const h = host.trim().toLowerCase().replace(/^\[/, '').replace(/\]$/, '');
  if (h === 'localhost' || h.endsWith('.localhost') || h === '::1') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

export interface ServerReach {
  serverHost: string;
  apiKey: string;
}

/** The notes on the server's use: with a key, it asks for one; without, who may use it. */
export function accessNotes(s: ServerReach): string[] {
  if (s.apiKey) return ['api:keySet'];
  return [isLoopbackHost(s.serverHost) ? 'api:noKeyLocal' : 'api:noKey'];
}

/** The note that a keyless server hands on the registered remote providers' keys. */
export interface ProviderReachNote {
  key: 'api:providersLoopback' | 'api:providersNetwork';
  names: string;
}

/**
 * While remote providers are registered and the server asks no key, whoever may use the server
 * also uses those providers through it, with their keys; null when that is not so.
 */
export function providerReachNote(s: ServerReach, registered: string[]): ProviderReachNote | null {
  if (s.apiKey || registered.length === 0) return null;
  const key = isLoopbackHost(s.serverHost) ? 'api:providersLoopback' : 'api:providersNetwork';
  return { key, names: registered.join(', ') };
}
