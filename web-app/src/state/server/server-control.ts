import { errorText } from '../../protocol/errors';
import { serviceHub } from '../services/hub';
import type { TrayStatusPayload } from '../services/types';
import { useLocalApiServerSettings } from '../stores/local-api-server-settings';
import { useServerState } from '../stores/server-state';
import { publicServerBaseUrl, servedModelSelection, withStartTimeout } from './local-api-server';

let lastSelection: string | undefined;

/** Sends the served-model selection when it differs from the one sent last. */
export async function syncServedModelSelection(): Promise<void> {
  const s = useLocalApiServerSettings.getState();
  const models = servedModelSelection(s.lastServerModels, s.defaultModelLocalApiServer);
  const text = JSON.stringify(models);
  if (text === lastSelection) return;
  await serviceHub().get('core').setServerModelSelection(models);
  lastSelection = text;
}

export function resetServedSelectionForTesting(): void {
  lastSelection = undefined;
}

/** Starts the local API server with the saved settings; answers the port it bound. */
export async function startLocalApiServer(): Promise<number> {
  const s = useLocalApiServerSettings.getState();
  useServerState.setState({ starting: true, error: null });
  try {
    const answer = await withStartTimeout(
      serviceHub().routes.startServer!({
        host: s.serverHost,
        port: s.serverPort,
        prefix: s.apiPrefix,
        apiKey: s.apiKey,
        trustedHosts: s.trustedHosts,
        proxyTimeout: s.proxyTimeout,
      }),
    );
    const port = typeof answer === 'number' ? answer : s.serverPort;
    if (port !== s.serverPort) s.set('serverPort', port);
    useServerState.setState({ running: true, port, starting: false });
    syncServedModelSelection().catch((error: unknown) =>
      console.warn('[LocalAPI] could not send the served model selection:', error),
    );
    return port;
  } catch (error) {
    useServerState.setState({ starting: false, error: errorText(error) });
    throw error;
  }
}

export async function stopLocalApiServer(): Promise<void> {
  try {
    await serviceHub().routes.stopServer!({});
    useServerState.setState({ running: false, port: null, error: null });
  } catch (error) {
    useServerState.setState({ error: errorText(error) });
    throw error;
  }
}

export async function refreshServerStatus(): Promise<void> {
  try {
    const running = await serviceHub().get('core').serverStatus();
    useServerState.setState({ running, port: running ? useServerState.getState().port : null });
  } catch (error) {
    useServerState.setState({ error: errorText(error) });
  }
}

/** The base URL clients use while the server runs. */
export function serverBaseUrl(): string {
  const s = useLocalApiServerSettings.getState();
  const port = useServerState.getState().port ?? s.serverPort;
  return publicServerBaseUrl(s.serverHost, port, s.apiPrefix);
}

export async function trayStatus(): Promise<TrayStatusPayload> {
  const server = useServerState.getState();
  const settings = useLocalApiServerSettings.getState();
  let usage: { used_memory: number; total_memory: number } | null = null;
  try {
    usage = await serviceHub().get('hardware').getSystemUsage();
  } catch {
    usage = null;
  }
  return {
    server_running: server.running,
    server_url: server.running ? serverBaseUrl() : null,
    model_label: settings.defaultModelLocalApiServer?.model ?? null,
    runtime_label: settings.defaultModelLocalApiServer?.provider ?? null,
    ram_used_mb: usage?.used_memory ?? null,
    ram_total_mb: usage?.total_memory ?? null,
    ram_percent:
      usage && usage.total_memory > 0
        ? Math.round((usage.used_memory / usage.total_memory) * 100)
        : null,
  };
}
