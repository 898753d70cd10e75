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
