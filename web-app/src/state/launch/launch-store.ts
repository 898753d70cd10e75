import { invoke } from '../../bridge/bridge';
import { service } from '../services/hub';
import { createPersistedStore, createStore } from '../stores/store';
import {
  SELF_TRACKED,
  isDetection,
  type AgentDetection,
  type AgentId,
  type ShortProxy,
} from './agents';

export const LAUNCH_STORE_KEY = 'launch-custom-paths';

interface LaunchPrefs {
  /** A user-chosen executable per agent or editor id. */
  customPaths: Record<string, string>;
  /** The agents detection cannot see that the page connected. */
  connected: string[];
  setCustomPath(id: string, path: string): void;
  remember(id: AgentId, connected: boolean): void;
}

export const useLaunchPrefs = createPersistedStore<LaunchPrefs>(
  {
    name: LAUNCH_STORE_KEY,
    version: 0,
    partialize: (s) => ({ customPaths: s.customPaths, connected: s.connected }),
  },
  (set) => ({
    customPaths: {},
    connected: [],
    setCustomPath: (id, path) =>
      set((s) => {
        const customPaths = { ...s.customPaths };
        if (path.trim()) customPaths[id] = path.trim();
        else delete customPaths[id];
        return { customPaths };
      }),
    remember: (id, connected) =>
      set((s) => {
        if (!SELF_TRACKED.has(id)) return {};
        const rest = s.connected.filter((x) => x !== id);
        return { connected: connected ? [...rest, id] : rest };
      }),
  }),
);

/** The live install logs, kept while the page is away so a running install is not lost. */
export const useInstallRuns = createStore<{
  logs: Record<string, string[]>;
  running: Record<string, boolean>;
}>(() => ({ logs: {}, running: {} }));

const appendLine = (id: string, line: string) =>
  useInstallRuns.setState((s) => ({
    logs: { ...s.logs, [id]: [...(s.logs[id] ?? []), line] },
  }));

/** The host's agent commands; each rejects with the host's error text. */
export const launchHost = {
  detectInstalled: async (bin: string, customPath: string | undefined): Promise<AgentDetection> => {
    const answer = await invoke<unknown>('detect_agent_installed', {
      bin,
      customPath: customPath?.trim() || null,
    });
    return isDetection(answer) ? answer : { installed: false, viaWsl: false, path: null };
  },
  detectConfigured: async (port: number): Promise<string[]> => {
    const answer = await invoke<unknown>('detect_configured_agents', { port });
    return Array.isArray(answer) ? answer.filter((x): x is string => typeof x === 'string') : [];
  },
  configure: (command: Parameters<typeof invoke>[0], args: Record<string, unknown>) =>
    invoke<null>(command, args),
  /** The core's server status (with the routes it serves); null when the core cannot tell. */
  serverStatus: async (): Promise<unknown> => {
    try {
      return await invoke<unknown>('quorix_core_call', {
        method: 'GET',
        path: '/server',
        body: null,
      });
    } catch {
      return null;
    }
  },
  disconnect: (agentId: string) => invoke<null>('disconnect_agent', { agentId }),
  openTerminal: (command: string, proxy: ShortProxy | undefined, agent: object) =>
    invoke<string>('open_agent_terminal', { command, proxy: proxy ?? null, agent }),
  openclawStatus: async (): Promise<boolean> => {
    const answer = await invoke<{ gatewayRunning?: unknown } | null>('launch_openclaw_app');
    return answer?.gatewayRunning === true;
  },
  launchEditor: (editorId: string) => invoke<null>('launch_editor', { editorId }),
  launchZed: (apiKey: string, path: string | undefined) =>
    invoke<null>('launch_zed', { apiKey: apiKey || null, path: path?.trim() || null }),
  launchZcode: async (path: string | undefined) => {
    const answer = await invoke<{ installed?: unknown; launched?: unknown } | null>(
      'launch_zcode',
      { path: path?.trim() || null },
    );
    return { installed: answer?.installed === true, launched: answer?.launched === true };
  },
};

/**
 * Installs one agent with its log: the page listens to the agent's log event before the
 * install starts, so no early line is missed, and stops listening when the install has ended.
 * Resolves when the installer succeeded; rejects with the host's error text.
 */
export async function installAgent(agentId: AgentId, proxy: ShortProxy | undefined): Promise<void> {
  useInstallRuns.setState((s) => ({
    logs: { ...s.logs, [agentId]: [] },
    running: { ...s.running, [agentId]: true },
  }));
  let unlisten: (() => void) | undefined;
  try {
    unlisten = await service('events').listen<unknown>(`agent_install_log:${agentId}`, (line) =>
      appendLine(agentId, typeof line === 'string' ? line : JSON.stringify(line)),
    );
    await invoke<null>('install_agent', { agentId, proxy: proxy ?? null });
  } finally {
    unlisten?.();
    useInstallRuns.setState((s) => ({ running: { ...s.running, [agentId]: false } }));
  }
}
