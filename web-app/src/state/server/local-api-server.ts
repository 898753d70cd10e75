import { BridgeError } from '../../protocol/errors';
import type { ServedModel, LocalApiServerSettings } from '../stores/local-api-server-settings';

export const SERVER_START_TIMEOUT_MS = 60_000;
export const SERVER_START_TIMEOUT_TEXT = 'Timed out waiting for the Local API Server to start.';

export interface ServerFormInput {
  serverPort: string;
  apiPrefix: string;
  proxyTimeout: string;
  trustedHosts: string;
}

export type ServerFormErrors = Partial<Record<keyof ServerFormInput, string>>;

const DIGITS = /^\d+$/;
const PREFIX = /^\/[A-Za-z0-9_/-]*$/;

export function validatePort(text: string): string | undefined {
  if (!DIGITS.test(text)) return 'The port must be a number.';
  const port = Number(text);
  return port >= 1 && port <= 65535 ? undefined : 'The port must be between 1 and 65535.';
}

export function validatePrefix(text: string): string | undefined {
  return PREFIX.test(text.trim())
    ? undefined
    : 'The prefix must start with "/" and hold only letters, digits, "_", "/" or "-".';
}

export function validateProxyTimeout(text: string): string | undefined {
  if (!DIGITS.test(text)) return 'The time-out must be a number of seconds.';
  return Number(text) <= 86_400 ? undefined : 'The time-out can be at most 86400 seconds.';
}

export function validateServerForm(input: ServerFormInput): ServerFormErrors {
  const errors: ServerFormErrors = {};
  const port = validatePort(input.serverPort);
  if (port) errors.serverPort = port;
  const prefix = validatePrefix(input.apiPrefix);
  if (prefix) errors.apiPrefix = prefix;
  const timeout = validateProxyTimeout(input.proxyTimeout);
  if (timeout) errors.proxyTimeout = timeout;
  return errors;
}

/** Trusted hosts typed as one comma-separated list: trimmed, empty ones and repeats dropped. */
export function parseTrustedHosts(text: string): string[] {
  return [
    ...new Set(
      text
        .split(',')
        .map((h) => h.trim())
        .filter(Boolean),
    ),
  ];
}

/** The settings a valid form saves. */
export function normaliseServerForm(
  input: ServerFormInput,
): Pick<LocalApiServerSettings, 'serverPort' | 'apiPrefix' | 'proxyTimeout' | 'trustedHosts'> {
  return {
    serverPort: Number.parseInt(input.serverPort, 10),
    apiPrefix: input.apiPrefix.trim(),
    proxyTimeout: Number.parseInt(input.proxyTimeout, 10),
    trustedHosts: parseTrustedHosts(input.trustedHosts),
  };
}

/** The public server's base URL as clients reach it. */
export function publicServerBaseUrl(host: string, port: number, prefix: string): string {
  const reachable = host === '0.0.0.0' ? '127.0.0.1' : host;
  const path = prefix && !prefix.startsWith('/') ? `/${prefix}` : prefix;
  return `http://${reachable}:${port}${path}`;
}

function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_');
}

/** A new server key: the secret-key prefix, the product word, then 24 random bytes. */
export function generateServerApiKey(random: (n: number) => Uint8Array = randomBytes): string {
  return `sk-quorix-${base64Url(random(24))}`;
}

function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** The last served models followed by the default model; incomplete and repeated ids dropped. */
export function servedModelSelection(
  lastServerModels: ServedModel[],
  defaultModel: ServedModel | null,
): ServedModel[] {
  const out: ServedModel[] = [];
  const seen = new Set<string>();
  for (const entry of [...lastServerModels, ...(defaultModel ? [defaultModel] : [])]) {
    if (!entry?.model || !entry.provider || seen.has(entry.model)) continue;
    seen.add(entry.model);
    out.push({ model: entry.model, provider: entry.provider });
  }
  return out;
}

/** Preview of a secret: never more than its last four characters. */
export function secretPreview(secret: string | undefined): string {
  if (!secret) return '';
  return secret.length <= 8 ? '••••' : `••••${secret.slice(-4)}`;
}

/** Resolves with the promise's value, or rejects with the server start's time-out. */
export function withStartTimeout<T>(promise: Promise<T>, ms = SERVER_START_TIMEOUT_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new BridgeError('TIMEOUT', SERVER_START_TIMEOUT_TEXT)),
      ms,
    );
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
