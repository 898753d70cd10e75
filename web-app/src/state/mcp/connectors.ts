/** The Connectors page's reading and writing of mcp_config.json entries (pure, no React). */

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Entry = { [key: string]: Json };
export interface McpDocument {
  mcpServers: Record<string, Entry>;
  [key: string]: Json | Record<string, Entry>;
}

/** What a value shows as; in the form it means "keep the stored value". */
export const MASK = '••••';

export interface EntryView {
  name: string;
  transport: string;
  /** The full command line of a local server, or the URL of a remote one. */
  target: string;
  envNames: string[];
  headerNames: string[];
  timeout: number | null;
  active: boolean;
}

export interface EntryForm {
  name: string;
  transport: 'stdio' | 'http' | 'sse';
  command: string;
  args: string;
  url: string;
  env: string;
  headers: string;
  timeout: string;
}

const isObject = (v: unknown): v is Record<string, Json> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

const texts = (v: Json | undefined): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

const stringKeys = (v: Json | undefined): string[] =>
  isObject(v)
    ? Object.keys(v)
        .filter((k) => typeof v[k] === 'string')
        .sort()
    : [];

/** A word of a shown command line, quoted when it holds white space or quotes. */
function shellWord(word: string): string {
  return /^[^\s'"\\]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

export function parseDocument(text: string): McpDocument {
  const doc = JSON.parse(text) as unknown;
  if (!isObject(doc)) throw new Error('MCP config must be a JSON object');
  const servers = isObject(doc.mcpServers) ? (doc.mcpServers as Record<string, Entry>) : {};
  return { ...doc, mcpServers: servers } as McpDocument;
}

export function transportOf(entry: Entry): string {
  return typeof entry.type === 'string' ? entry.type : 'stdio';
}

export function describeEntries(doc: McpDocument): EntryView[] {
  return Object.keys(doc.mcpServers)
    .sort()
    .map((name) => {
      const e = isObject(doc.mcpServers[name]) ? doc.mcpServers[name]! : {};
      const transport = transportOf(e);
      const remote = transport === 'http' || transport === 'sse' || typeof e.url === 'string';
      const command = typeof e.command === 'string' ? e.command : '';
      const target = remote
        ? typeof e.url === 'string'
          ? e.url
          : ''
        : [command, ...texts(e.args)].map(shellWord).join(' ');
      const timeout =
        typeof e.timeout === 'number' && Number.isInteger(e.timeout) && e.timeout >= 0
          ? e.timeout
          : null;
      return {
        name,
        transport,
        target,
        envNames: stringKeys(e.env),
        headerNames: stringKeys(e.headers),
        timeout,
        active: e.active !== false,
      };
    });
}

const pairs = (v: Json | undefined, sep: string): string =>
  stringKeys(v)
    .map((k) => `${k}${sep}${MASK}`)
    .join('\n');

export function formFromEntry(name: string, entry: Entry | undefined): EntryForm {
  const e = entry ?? {};
  const transport = transportOf(e);
  return {
    name,
    transport: transport === 'http' || transport === 'sse' ? transport : 'stdio',
    command: typeof e.command === 'string' ? e.command : '',
    args: texts(e.args).join('\n'),
    url: typeof e.url === 'string' ? e.url : '',
    env: pairs(e.env, '='),
    headers: pairs(e.headers, ': '),
    timeout: typeof e.timeout === 'number' ? String(e.timeout) : '',
  };
}

/** NAME=value (or Name: value) lines; a masked value keeps the previous one of that name. */
function readPairs(
  text: string,
  sep: string,
  previous: Json | undefined,
): { [key: string]: string } | string {
  const out: { [key: string]: string } = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf(sep);
    if (at <= 0) return line;
    const key = line.slice(0, at).trim();
    let value = line.slice(at + sep.length).trim();
    if (value === MASK) {
      const old = isObject(previous) ? previous[key] : undefined;
      if (typeof old !== 'string') return line;
      value = old;
    }
    out[key] = value;
  }
  return out;
}

/**
 * The entry a form describes, on top of the previous entry (keys the form does not know stay),
 * or the text of the first fault.
 */
export function entryFromForm(form: EntryForm, previous: Entry | undefined): Entry | string {
  const entry: Entry = { ...(previous ?? {}) };
  const env = readPairs(form.env, '=', previous?.env);
  if (typeof env === 'string') return `Invalid environment line: ${env}`;
  const headers = readPairs(form.headers, ':', previous?.headers);
  if (typeof headers === 'string') return `Invalid header line: ${headers}`;
  if (form.transport === 'stdio') {
    if (!form.command.trim()) return 'A local server needs a command';
    entry.command = form.command.trim();
    entry.args = form.args
      .split('\n')
      .map((a) => a.trim())
      .filter((a) => a !== '');
    entry.env = env;
    delete entry.url;
    delete entry.headers;
    if (previous?.type !== undefined) entry.type = 'stdio';
  } else {
    if (!form.url.trim()) return 'A remote server needs a URL';
    entry.type = form.transport;
    entry.url = form.url.trim();
    entry.headers = headers;
  }
  const timeout = form.timeout.trim();
  if (timeout === '') delete entry.timeout;
  else if (/^\d+$/.test(timeout)) entry.timeout = Number(timeout);
  else return 'The time-out is a whole number of seconds';
  if (entry.active === undefined) entry.active = false;
  return entry;
}
