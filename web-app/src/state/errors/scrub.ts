/** Removes personal data and secrets from texts and records before they leave the page. */

export const REDACTED = '<redacted>';

const TEXT_RULES: [RegExp, string][] = [
  // The user name in home-folder paths.
  [/(\/(?:Users|home)\/)[^/\\\s'"`<>]+/g, `$1${REDACTED}`],
  [/\b([A-Za-z]:\\+Users\\+)[^\\/\s'"`<>]+/g, `$1${REDACTED}`],
  // User and password of a URL.
  [/\b([a-z][a-z0-9+.-]*:\/\/)[^/\s@?#]+@/gi, `$1${REDACTED}@`],
  // Model-hub access tokens.
  [/\bhf_[A-Za-z0-9]+/g, REDACTED],
  // Bearer credentials.
  [/\bBearer\s+[A-Za-z0-9._~+/=-]+/g, `Bearer ${REDACTED}`],
  // Secret query parameters.
  [
    /([?&](?:token|key|api_key|apikey|auth|secret|password|access_token|refresh_token|sig|signature)=)[^&#\s]*/gi,
    `$1${REDACTED}`,
  ],
];

export function scrubText(text: string): string {
  let out = text;
  for (const [pattern, replacement] of TEXT_RULES) out = out.replace(pattern, replacement);
  return out;
}

const SECRET_KEYS = new Set(
  [
    'authorization',
    'cookie',
    'set-cookie',
    'x-api-key',
    'api_key',
    'api-key',
    'apikey',
    'token',
    'access_token',
    'refresh_token',
    'auth',
    'secret',
    'password',
    'passwd',
    'base_url',
    'proxy',
    'email',
    'username',
    'user_name',
    'ip',
    'ip_address',
    'serial',
    'uuid',
    'hostname',
    'host_name',
    'machine',
    'machine_name',
    // The two names under which the page keeps the model-hub token.
    'huggingfacetoken',
    'hf-token',
  ].map((k) => k.toLowerCase()),
);

export function isSecretKey(key: string): boolean {
  return SECRET_KEYS.has(key.toLowerCase());
}

const MAX_DEPTH = 12;

/** Secret keys' values become "<redacted>"; other strings pass the text rules. */
export function scrubValue(value: unknown, depth = 0, seen = new WeakSet<object>()): unknown {
  if (typeof value === 'string') return scrubText(value);
  if (typeof value !== 'object' || value === null) return value;
  if (depth >= MAX_DEPTH || seen.has(value)) return REDACTED;
  seen.add(value);
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1, seen));
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value)) {
    out[key] = isSecretKey(key) ? REDACTED : scrubValue(v, depth + 1, seen);
  }
  return out;
}
