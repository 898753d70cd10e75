/**
 * Who may use the local API server, in words that are true for the address it listens on: on
 * loopback only programs of this computer reach it; on any other address every client of the
 * network does. While it has no key, those callers also reach the registered remote providers
 * through it, with the providers' keys.
 */

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

export function listensOnLoopback(host: string): boolean {
  const h = host.trim().toLowerCase();
  return LOOPBACK.has(h) || /^127\.\d+\.\d+\.\d+$/.test(h);
}

export interface ServerAccess {
  /** A translation key of the "api" namespace and its values. */
  who: 'api:keySet' | 'api:noKeyLoopback' | 'api:noKey';
  /** Said while remote providers are registered and the server has no key. */
  providers?: { key: 'api:providersLoopback' | 'api:providersNetwork'; names: string };
}

export function serverAccess(host: string, apiKey: string, registered: string[]): ServerAccess {
  if (apiKey) return { who: 'api:keySet' };
  const loopback = listensOnLoopback(host);
  const access: ServerAccess = { who: loopback ? 'api:noKeyLoopback' : 'api:noKey' };
  if (registered.length > 0) {
    access.providers = {
      key: loopback ? 'api:providersLoopback' : 'api:providersNetwork',
      names: registered.join(', '),
    };
  }
  return access;
}
