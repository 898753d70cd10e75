import type { PageCommand } from '../../protocol/command-names';
import type { LocalApiServerSettings } from '../stores/local-api-server-settings';
import type { ProxySettings } from '../stores/proxy-settings';

export type AgentId =
  | 'codex'
  | 'claude-code'
  | 'openclaude'
  | 'kilo'
  | 'opencode'
  | 'mimo'
  | 'pi'
  | 'goose'
  | 'cline'
  | 'droid'
  | 'copilot'
  | 'dsh'
  | 'hermes'
  | 'openclaw'
  | 'quorix-agent'
  | 'openhands'
  | 'poolside'
  | 'muse'
  | 'zed'
  | 'zcode';

export interface AgentSpec {
  id: AgentId;
  name: string;
  /** The executable the host looks for. */
  bin: string;
  configure: PageCommand;
  /** Whether the agent needs a model to connect (the host refuses an empty one). */
  needsModel: boolean;
  /** Whether install_agent knows an installer for it. */
  installable: boolean;
  /** Editors are opened by their own launcher; agents run in a terminal. */
  opens: 'terminal' | 'zed' | 'zcode';
}

const agent = (
  id: AgentId,
  name: string,
  bin: string,
  configure: PageCommand,
  extra: Partial<AgentSpec> = {},
): AgentSpec => ({
  id,
  name,
  bin,
  configure,
  needsModel: true,
  installable: true,
  opens: 'terminal',
  ...extra,
});

/** Every agent and editor card, in the order the page shows them. */
export const AGENTS: readonly AgentSpec[] = [
  agent('claude-code', 'Claude Code', 'claude', 'configure_claude_code', { needsModel: false }),
  agent('codex', 'Codex', 'codex', 'configure_codex'),
  agent('openclaude', 'OpenClaude', 'openclaude', 'configure_openclaude'),
  agent('opencode', 'OpenCode', 'opencode', 'configure_opencode'),
  agent('kilo', 'Kilo', 'kilo', 'configure_kilo'),
  agent('mimo', 'MiMo Code', 'mimo', 'configure_mimo'),
  agent('pi', 'Pi', 'pi', 'configure_pi'),
  agent('goose', 'Goose', 'goose', 'configure_goose'),
  agent('cline', 'Cline', 'cline', 'configure_cline'),
  agent('droid', 'Droid', 'droid', 'configure_droid'),
  agent('copilot', 'GitHub Copilot CLI', 'copilot', 'configure_copilot'),
  agent('dsh', 'DeepSeek Harness', 'dsh', 'configure_dsh'),
  agent('hermes', 'Hermes Agent', 'hermes', 'configure_hermes_agent'),
  agent('openclaw', 'OpenClaw', 'openclaw', 'configure_openclaw'),
  agent('quorix-agent', 'Quorix Agent', 'quorix-agent', 'configure_quorix_agent'),
  agent('openhands', 'OpenHands', 'openhands', 'configure_openhands'),
  agent('poolside', 'Poolside', 'pool', 'configure_poolside'),
  agent('muse', 'Muse Code', 'muse', 'configure_muse'),
  agent('zed', 'Zed', 'zed', 'configure_zed', { needsModel: false, opens: 'zed' }),
  agent('zcode', 'ZCode', 'zcode', 'configure_zcode', { installable: false, opens: 'zcode' }),
];

export interface EditorSpec {
  id: 'vscode' | 'jetbrains';
  name: string;
  bin: string;
}

/** Editors without an agent of their own: only opened. */
export const EDITORS: readonly EditorSpec[] = [
  { id: 'vscode', name: 'Visual Studio Code', bin: 'code' },
  { id: 'jetbrains', name: 'JetBrains IDEs', bin: 'idea' },
];

/**
 * Agents whose configuration lives only in the terminal's environment (or, for Cline, nowhere
 * the host looks): detection never reports them, so the page remembers that it connected them.
 */
export const SELF_TRACKED: ReadonlySet<AgentId> = new Set([
  'cline',
  'goose',
  'openhands',
  'poolside',
  'muse',
]);

export function agentById(id: string): AgentSpec | undefined {
  return AGENTS.find((a) => a.id === id);
}

/** What detect_agent_installed answers. */
export interface AgentDetection {
  installed: boolean;
  viaWsl: boolean;
  path: string | null;
}

export function isDetection(value: unknown): value is AgentDetection {
  const v = value as Partial<AgentDetection> | null;
  return typeof v === 'object' && v !== null && typeof v.installed === 'boolean';
}

/** The proxy of install_agent and open_agent_terminal; absent when the proxy is off. */
export interface ShortProxy {
  url: string;
  username?: string;
  password?: string;
  no_proxy?: string;
}

export function shortProxy(s: ProxySettings): ShortProxy | undefined {
  const url = s.proxyUrl.trim();
  if (!s.proxyEnabled || !url) return undefined;
  const proxy: ShortProxy = { url };
  const username = s.proxyUsername.trim();
  if (username) proxy.username = username;
  if (s.proxyPassword) proxy.password = s.proxyPassword;
  const noProxy = s.noProxy.trim();
  if (noProxy) proxy.no_proxy = noProxy;
  return proxy;
}

type Server = Pick<LocalApiServerSettings, 'serverHost' | 'serverPort' | 'apiPrefix' | 'apiKey'>;

/** The host part of the server's address as a client reaches it: wildcards become loopback. */
export function reachableHost(host: string): string {
  const h = host.trim();
  if (h === '' || h === '0.0.0.0' || h === '::' || h === '[::]') return '127.0.0.1';
  // An IPv6 literal needs its brackets inside a URL.
  return h.includes(':') && !h.startsWith('[') ? `[${h}]` : h;
}

function normalPrefix(prefix: string): string {
  const p = prefix.trim().replace(/\/+$/, '');
  if (!p) return '';
  return p.startsWith('/') ? p : `/${p}`;
}

/** The local server's address; Claude Code adds its own path, so it gets no API prefix. */
export function serverUrl(server: Server, agentId: AgentId): string {
  const base = `http://${reachableHost(server.serverHost)}:${server.serverPort}`;
  return agentId === 'claude-code' ? base : base + normalPrefix(server.apiPrefix);
}

/** The API route an agent's requests go to, as the core's server status lists its routes. */
export type AgentRoute = 'chat/completions' | 'responses' | 'messages';

/** Codex speaks the responses API, Claude Code and OpenClaude Anthropic's messages. */
export function agentRoute(id: AgentId): AgentRoute {
  if (id === 'codex') return 'responses';
  if (id === 'claude-code' || id === 'openclaude') return 'messages';
  return 'chat/completions';
}

/** The routes a core serves that lists none in its status: chat completions and their kin. */
const ROUTES_OF_A_CORE_THAT_LISTS_NONE = [
  'models',
  'chat/completions',
  'completions',
  'embeddings',
];

/**
 * Whether the core serves the agent's route, from the "routes" of its server status; a status
 * that lists none comes from a core that serves only chat completions and their kin.
 */
export function coreServes(status: unknown, route: AgentRoute): boolean {
  const routes = (status as { routes?: unknown } | null)?.routes;
  const list = Array.isArray(routes) ? routes : ROUTES_OF_A_CORE_THAT_LISTS_NONE;
  return list.includes(route);
}

/** The placeholder key agents get when the server asks for none. */
export const NO_KEY = 'quorix';

export interface ConnectChoice {
  model: string;
  contextLength?: number;
}

/** The arguments of configure_<agent>; empty optional values are left out. */
export function configureArgs(
  spec: AgentSpec,
  server: Server,
  choice: ConnectChoice,
): Record<string, unknown> {
  const args: Record<string, unknown> = { apiUrl: serverUrl(server, spec.id) };
  const model = choice.model.trim();
  if (model || spec.needsModel) args.model = model;
  if (server.apiKey) args.apiKey = server.apiKey;
  if (choice.contextLength !== undefined) args.contextLength = choice.contextLength;
  return args;
}

/** A word for bash: single-quoted, each inner single quote closed, escaped and reopened. */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** The argument list and environment of the agents that get them in their terminal. */
function terminalSetup(
  id: AgentId,
  server: Server,
  choice: ConnectChoice,
): { args: string[]; env: [string, string][] } | undefined {
  const url = serverUrl(server, id);
  const key = server.apiKey || NO_KEY;
  const model = choice.model.trim();
  const ctx = choice.contextLength;
  switch (id) {
    case 'goose': {
      const env: [string, string][] = [
        ['GOOSE_PROVIDER', 'openai'],
        ['GOOSE_MODEL', model],
        ['OPENAI_BASE_URL', url],
        ['OPENAI_API_KEY', key],
      ];
      if (ctx !== undefined) {
        env.push(['GOOSE_CONTEXT_LIMIT', String(ctx)]);
        env.push(['GOOSE_MAX_TOKENS', String(Math.min(8192, Math.floor(ctx / 4)))]);
      }
      return { args: ['session'], env };
    }
    case 'openhands':
      return {
        args: ['--override-with-envs'],
        env: [
          ['LLM_MODEL', `openai/${model}`],
          ['LLM_BASE_URL', url],
          ['LLM_API_KEY', key],
        ],
      };
    case 'muse':
      return {
        args: ['--provider', 'meta', '--base-url', url, ...(model ? ['--model', model] : [])],
        env: [['META_API_KEY', key]],
      };
    case 'codex':
      return {
        args: ['--profile', 'quorix-chat'],
        env: server.apiKey ? [['QUORIX_CHAT_API_KEY', server.apiKey]] : [],
      };
    case 'copilot':
      return model ? { args: ['--model', `quorix-chat/${model}`], env: [] } : undefined;
    case 'kilo':
      return model ? { args: ['--model', `quorix/${model}`], env: [] } : undefined;
    case 'poolside': {
      const env: [string, string][] = [
        ['POOLSIDE_STANDALONE_BASE_URL', url],
        ['POOLSIDE_API_KEY', key],
        ['POOLSIDE_STANDALONE_MODEL', model],
      ];
      if (ctx !== undefined) env.push(['POOLSIDE_STANDALONE_CONTEXT_LENGTH', String(ctx)]);
      return { args: [], env };
    }
    default:
      return undefined;
  }
}

/**
 * The text open_agent_terminal runs with bash: the executable alone, with its fixed word, or
 * `NAME='value' … <exe> <args>` for the agents that read their endpoint from the
 * environment. A custom path is quoted; the bare detection name is a plain word.
 */
export function terminalCommand(
  spec: AgentSpec,
  server: Server,
  choice: ConnectChoice,
  customPath: string | undefined,
  openclawGatewayRunning = false,
): string {
  const path = customPath?.trim();
  const exe = path ? shellQuote(path) : spec.bin;
  const setup = terminalSetup(spec.id, server, choice);
  if (setup) {
    const env = setup.env.map(([name, value]) => `${name}=${shellQuote(value)}`);
    const argv = [path ? exe : shellQuote(spec.bin), ...setup.args.map(shellQuote)];
    // No exec: the terminal's shell stays behind the agent, so its window outlives the agent.
    return [...env, ...argv].join(' ');
  }
  if (spec.id === 'openclaw') return `${exe} ${openclawGatewayRunning ? 'tui' : 'chat'}`;
  if (spec.id === 'dsh') return `${exe} web`;
  return exe;
}

/** The agent record of open_agent_terminal. */
export function terminalAgent(
  spec: AgentSpec,
  server: Server,
  choice: ConnectChoice,
): { agentId: string; agentName: string; endpoint: string; model: string | null } {
  const model = choice.model.trim();
  return {
    agentId: spec.id,
    agentName: spec.name,
    endpoint: serverUrl(server, spec.id),
    model: model || null,
  };
}

/** Which cards show as connected: what detection found, plus what the page remembers. */
export function connectedIds(
  detected: readonly string[],
  remembered: readonly string[],
): Set<string> {
  const ids = new Set(detected);
  for (const id of remembered) if (SELF_TRACKED.has(id as AgentId)) ids.add(id);
  return ids;
}

/** A context length as typed: empty is unknown; anything else must be a positive whole number. */
export function parseContextLength(text: string): { value?: number; valid: boolean } {
  const t = text.trim();
  if (!t) return { valid: true };
  if (!/^\d+$/.test(t)) return { valid: false };
  const n = Number(t);
  return n >= 1 && n <= 0xffffffff ? { value: n, valid: true } : { valid: false };
}
