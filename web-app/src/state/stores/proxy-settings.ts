import { createPersistedStore } from './store';

export interface ProxySettings {
  proxyEnabled: boolean;
  proxyUrl: string;
  proxyUsername: string;
  proxyPassword: string;
  proxyIgnoreSSL: boolean;
  verifyProxySSL: boolean;
  verifyProxyHostSSL: boolean;
  verifyPeerSSL: boolean;
  verifyHostSSL: boolean;
  noProxy: string;
}

export const PROXY_DEFAULTS: ProxySettings = {
  proxyEnabled: false,
  proxyUrl: '',
  proxyUsername: '',
  proxyPassword: '',
  proxyIgnoreSSL: false,
  verifyProxySSL: true,
  verifyProxyHostSSL: true,
  verifyPeerSSL: true,
  verifyHostSSL: true,
  noProxy: '',
};

export const useProxySettings = createPersistedStore<
  ProxySettings & { set<K extends keyof ProxySettings>(key: K, value: ProxySettings[K]): void }
>({ name: 'setting-proxy-config', version: 0 }, (set) => ({
  ...PROXY_DEFAULTS,
  set: (key, value) => set({ [key]: value } as Partial<ProxySettings>),
}));

function noProxyList(text: string): string[] {
  return text
    .split(',')
    .map((h) => h.trim())
    .filter(Boolean);
}

/** The config of test_proxy_connection. */
export function proxyTestConfig(s: ProxySettings): Record<string, unknown> {
  const config: Record<string, unknown> = { url: s.proxyUrl.trim(), ignore_ssl: s.proxyIgnoreSSL };
  if (s.proxyUsername && s.proxyPassword) {
    config.username = s.proxyUsername;
    config.password = s.proxyPassword;
  }
  const noProxy = noProxyList(s.noProxy);
  if (noProxy.length) config.no_proxy = noProxy;
  return config;
}

/** The proxy object of a download; absent when the proxy is off or has no address. */
export function downloadProxy(s: ProxySettings): Record<string, unknown> | undefined {
  if (!s.proxyEnabled || !s.proxyUrl.trim()) return undefined;
  const proxy: Record<string, unknown> = { url: s.proxyUrl };
  if (s.proxyUsername && s.proxyPassword) {
    proxy.username = s.proxyUsername;
    proxy.password = s.proxyPassword;
  }
  const noProxy = noProxyList(s.noProxy);
  if (noProxy.length) proxy.no_proxy = noProxy;
  proxy.ignore_ssl = s.proxyIgnoreSSL;
  proxy.verify_proxy_ssl = s.verifyProxySSL;
  proxy.verify_proxy_host_ssl = s.verifyProxyHostSSL;
  proxy.verify_peer_ssl = s.verifyPeerSSL;
  proxy.verify_host_ssl = s.verifyHostSSL;
  return proxy;
}

export type ProxyTestOutcome =
  'ok' | 'bypassed' | 'auth_failed' | 'invalid_config' | 'http_error' | 'unreachable';

/** The kind of a test answer; anything unknown means the proxy could not be reached. */
export function proxyTestOutcome(answer: unknown): { kind: ProxyTestOutcome; detail?: string } {
  const a = (answer ?? {}) as { kind?: unknown; detail?: unknown };
  const detail = typeof a.detail === 'string' ? a.detail : undefined;
  switch (a.kind) {
    case 'ok':
    case 'bypassed':
    case 'auth_failed':
    case 'invalid_config':
    case 'http_error':
      return { kind: a.kind, detail };
    default:
      return { kind: 'unreachable', detail };
  }
}
