import { isInsideShell, windowLabel } from '../bridge/bridge';
import { HostEvents } from '../protocol/events';
import type { ServerStateChanged } from '../protocol/records';
import {
  API_SERVER_SESSION_SUMMARY,
  captureProductEvent,
  setAnalyticsTransport,
} from './analytics/product-analytics';
import { refreshCatalog } from './catalog/catalog-store';
import { startErrorReports } from './errors/reporter';
import { applyCoreEvent, CORE_STATE_EVENTS } from './core-state/core-state';
import { applyHostStepRunning } from './host-steps/host-steps';
import { applyHostStoreChange } from './host-store/store-changes';
import { DOWNLOAD_EXTENSION, installCoreGlobal } from './legacy/core-global';
import { useModelProvider } from './local-models/provider-settings';
import { createRuntime } from './runtime';
import {
  refreshServerStatus,
  startLocalApiServer,
  stopLocalApiServer,
  trayStatus,
} from './server/server-control';
import { analyticsTransport } from './remote/remote-services';
import { createServiceHub } from './services/hub';
import { settleUnansweredConsent, useAnalyticConsent } from './services/page/page-services';
import { removeObsoleteKeys } from './storage/keys';
import { onHuggingfaceTokenChange, useGeneralSettings } from './stores/general-settings';
import { useLocalApiServerSettings } from './stores/local-api-server-settings';
import { notify } from './stores/notices';
import { useProxySettings } from './stores/proxy-settings';
import { applyServerStateEvent, useServerState } from './stores/server-state';
import { applyThemeClass, initialWindowTheme, themeFromEvent, useTheme } from './stores/theme';

export const TRAY_STATUS_INTERVAL_MS = 5_000;

/** The secrets the page keeps, so that no report carries one even inside free text. */
function knownSecrets(): string[] {
  return [
    useLocalApiServerSettings.getState().apiKey,
    useGeneralSettings.getState().huggingfaceToken ?? '',
    useProxySettings.getState().proxyPassword,
  ];
}

/** The main window; the auxiliary windows open at their own pages. */
export function isMainWindow(): boolean {
  return windowLabel() === 'main';
}

/** Set when the host says the application is about to exit. */
export let shuttingDown = false;

let openPage: (path: string) => void = (path) => window.history.pushState(null, '', path);

/** Lets the router take over page changes that host events ask for. */
export function setPageOpener(opener: (path: string) => void): void {
  openPage = opener;
}

declare const __RELEASE_ID__: string;

/** Payload of local_backend://auto_increase_ctx_notify. */
export interface AutoIncreaseCtxNotify {
  provider: string;
  modelId: string;
  newCtxLen: number;
}

/** The model's context was enlarged: its ctx_len setting follows, so that it starts so again. */
export function applyAutoIncreaseCtx(payload: unknown): boolean {
  const p = (payload ?? {}) as Partial<AutoIncreaseCtxNotify>;
  const { provider, modelId, newCtxLen } = p;
  if (typeof provider !== 'string' || !provider || typeof modelId !== 'string' || !modelId) {
    return false;
  }
  if (typeof newCtxLen !== 'number' || !Number.isSafeInteger(newCtxLen) || newCtxLen <= 0) {
    return false;
  }
  useModelProvider.getState().setCtxLen(provider, modelId, newCtxLen);
  return true;
}

async function subscribe<T>(event: string, handler: (payload: T) => void): Promise<void> {
  const hub = createdHub;
  if (!hub) return;
  try {
    await hub.get('events').listen<T>(event, handler);
  } catch (error) {
    console.warn(`[startup] could not listen to ${event}; live updates are off:`, error);
  }
}

let createdHub: ReturnType<typeof createServiceHub> | undefined;

/**
 * The page's start: the service hub first, then the stores bound to it, the theme, `window.core`
 * with the active extensions; the caller renders afterwards.
 */
export async function startPage(): Promise<void> {
  const core = { current: undefined as ReturnType<typeof installCoreGlobal> | undefined };
  const hub = createServiceHub(() => core.current?.engineManager);
  createdHub = hub;
  await hub.initialize();
  const runtime = createRuntime();
  removeObsoleteKeys();

  settleUnansweredConsent();
  if (isInsideShell()) {
    // The host's own reports follow the page's choice, id and tags; before the user answers,
    // that choice is "off". Told before any other command, so that nothing a command logs is
    // reported under the host's starting consent.
    const app = hub.get('app');
    const { productAnalytic, distinctId } = useAnalyticConsent.getState();
    const forwarded = [
      app.setTelemetryConsent(productAnalytic),
      app.setTelemetryUser(distinctId),
      app.setTelemetryContext({ platform: 'linux', language: navigator.language }),
    ];
    await Promise.all(forwarded).catch((error: unknown) =>
      console.warn('[telemetry] could not forward the consent:', error),
    );
  }

  // Theme: the window starts from the saved choice, then follows the host.
  const theme = hub.get('theme');
  const systemDark = (await theme.systemTheme().catch(() => 'light')) === 'dark';
  useTheme.getState().setTheme(useTheme.getState().activeTheme, systemDark);
  applyThemeClass(useTheme.getState().isDark);
  useTheme.subscribe((s) => applyThemeClass(s.isDark));
  await theme.setWindowTheme(initialWindowTheme(useTheme.getState().activeTheme)).catch(() => {});
  await theme
    .onThemeChanged((payload) => {
      const fixed = themeFromEvent(payload);
      if (fixed) useTheme.getState().applySystemTheme(fixed === 'dark');
      else
        void theme
          .systemTheme()
          .then((t) => useTheme.getState().applySystemTheme(t === 'dark'))
          .catch(() => {});
    })
    .catch(() => {});

  core.current = installCoreGlobal(hub.routes);
  onHuggingfaceTokenChange((token) => {
    void core.current?.extensionManager
      .getByName(DOWNLOAD_EXTENSION)
      ?.updateSettings?.([{ key: 'hf-token', controllerProps: { value: token ?? '' } }]);
  });
  try {
    const active = await hub.get('app').getActiveExtensions();
    await core.current.extensionManager.registerActive(active ?? []);
  } catch (error) {
    console.error('[extensions] could not list the active extensions:', error);
  }

  // Session events keep the local-session cache honest.
  const resolver = runtime.resolver;
  for (const event of [
    HostEvents.sessionStarted,
    HostEvents.sessionUnloaded,
    HostEvents.sessionDied,
  ]) {
    await subscribe(event, (payload) => {
      if (event === HostEvents.sessionDied) {
        // The payload may carry the session's key; only its names are logged.
        const p = (payload ?? {}) as { model_id?: unknown; provider?: unknown };
        console.log('[LocalAPI] quorix-core session:died:', {
          model_id: p.model_id,
          provider: p.provider,
        });
      }
      resolver.onSessionEvent(payload);
    });
  }
  await subscribe(HostEvents.coreDetached, () => {
    resolver.clear();
    useServerState.setState({ running: false, port: null });
  });
  await subscribe<ServerStateChanged>(HostEvents.serverStateChanged, (payload) => {
    applyServerStateEvent(payload);
  });
  await subscribe(HostEvents.trayStartServer, () => {
    startLocalApiServer().catch((error: unknown) =>
      console.error('[LocalAPI] tray start failed:', error),
    );
  });
  await subscribe(HostEvents.coreSnapshot, () => {
    void refreshServerStatus();
  });
  await subscribe<string>(HostEvents.trayOpenModelConfig, (panel) => {
    openPage(`/api/model?panel=${encodeURIComponent(panel === 'runtime' ? 'runtime' : 'model')}`);
  });
  await subscribe(HostEvents.appShuttingDown, () => {
    shuttingDown = true;
  });
  await subscribe(HostEvents.autoIncreaseCtxAtMax, () => {
    notify('error', 'Model reached its maximum context, auto-expand stopped');
  });
  await subscribe(HostEvents.trayStopServer, () => {
    stopLocalApiServer().catch((error: unknown) =>
      console.error('[LocalAPI] tray stop failed:', error),
    );
  });
  await subscribe(HostEvents.autoIncreaseCtxNotify, (payload) => {
    if (!applyAutoIncreaseCtx(payload)) {
      console.warn('[LocalAPI] ignored a context notice without provider, model or length');
    }
  });
  await subscribe(HostEvents.managedHostStepRunning, applyHostStepRunning);
  await subscribe(HostEvents.storeChange, applyHostStoreChange);
  for (const event of CORE_STATE_EVENTS) {
    await subscribe(event, (payload) => applyCoreEvent(event, payload));
  }
  // A build with an analytics host and key carries the events; consent is asked per event.
  const transport = runtime.switches.analytics
    ? analyticsTransport(() => useAnalyticConsent.getState().distinctId)
    : undefined;
  if (transport) setAnalyticsTransport(transport);
  await subscribe(HostEvents.apiServerSessionSummary, (summary) => {
    captureProductEvent(API_SERVER_SESSION_SUMMARY, summary, runtime.switches.analytics);
  });

  const dsn = (import.meta.env.VITE_QC_ERROR_REPORT_DSN as string | undefined) ?? '';
  if (dsn && !import.meta.env.DEV) {
    startErrorReports({
      dsn,
      release: __RELEASE_ID__,
      consent: () => useAnalyticConsent.getState().productAnalytic,
      secrets: knownSecrets,
    });
  }

  if (windowLabel() === 'main') {
    void refreshCatalog().catch((error: unknown) => console.warn('[model-catalog-store]', error));
    if (runtime.switches.localApiServer) {
      await refreshServerStatus();
      if (
        useLocalApiServerSettings.getState().enableOnStartup &&
        !useServerState.getState().running
      ) {
        startLocalApiServer().catch((error: unknown) =>
          console.error('[LocalAPI] the server did not start:', error),
        );
      }
      setInterval(() => {
        trayStatus()
          .then((payload) => hub.get('app').updateTrayStatus(payload))
          .catch(() => {});
      }, TRAY_STATUS_INTERVAL_MS);
    }
  }
}

export const LOADER_DELAY_MS = 200;
export const LOADER_FADE_MS = 300;

/** Fades the loading screen out 200 ms after the root mounted, and removes it 300 ms later. */
export function dismissInitialLoader(
  doc: Document = document,
  schedule: (fn: () => void, ms: number) => unknown = setTimeout,
  frame: (fn: () => void) => unknown = requestAnimationFrame,
): void {
  schedule(() => {
    frame(() => {
      doc.body.classList.add('loaded');
      schedule(() => doc.getElementById('initial-loader')?.remove(), LOADER_FADE_MS);
    });
  }, LOADER_DELAY_MS);
}
