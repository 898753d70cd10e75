import { describe, expect, it } from 'vitest';
import { dismissInitialLoader } from './startup';

describe('initial loader', () => {
  it('marks the body loaded 200 ms after mount on the next frame, and removes the loader 300 ms later', () => {
    document.body.innerHTML = '<div id="initial-loader"></div><div id="root"></div>';
    const timers: { fn: () => void; ms: number }[] = [];
    const frames: (() => void)[] = [];
    dismissInitialLoader(
      document,
      (fn, ms) => timers.push({ fn, ms }),
      (fn) => frames.push(fn),
    );
    expect(timers.map((t) => t.ms)).toEqual([200]);
    timers.shift()!.fn();
    expect(document.body.classList.contains('loaded')).toBe(false);
    frames.shift()!();
    expect(document.body.classList.contains('loaded')).toBe(true);
    expect(document.getElementById('initial-loader')).not.toBeNull();
    expect(timers.map((t) => t.ms)).toEqual([300]);
    timers.shift()!.fn();
    expect(document.getElementById('initial-loader')).toBeNull();
    expect(document.getElementById('root')).not.toBeNull();
  });
});

describe('start sequence', () => {
  it('initialises the hub, installs window.core, loads extensions, and subscribes before it asks', async () => {
    const { installFakeBridge, removeFakeBridge } = await import('../../tests/helpers/fake-bridge');
    const { startPage } = await import('./startup');
    const { vi } = await import('vitest');
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const interval = vi.spyOn(globalThis, 'setInterval').mockImplementation(() => 0 as never);
    const bridge = installFakeBridge();
    const loaded: string[] = [];
    bridge
      .on('plugin:window|theme', () => 'dark')
      .on('plugin:window|set_theme', () => null)
      .on('get_active_extensions', () => [
        {
          active: null,
          description: null,
          name: 'ext-a',
          productName: null,
          url: '/ext/a.js',
          version: '1',
        },
      ])
      .on('get_server_status', () => false)
      .on('start_server', (args) => {
        loaded.push(JSON.stringify(args));
        return 1338;
      })
      .on('set_server_model_selection', () => null)
      .on('set_telemetry_consent', () => null);
    try {
      await startPage();
      expect(window.core?.api.listThreads).toBeTypeOf('function');
      const order = bridge.timeline;
      const at = (entry: string) => order.indexOf(entry);
      expect(at('invoke:plugin:window|theme')).toBeGreaterThanOrEqual(0);
      expect(at('invoke:get_active_extensions')).toBeGreaterThan(at('invoke:plugin:window|theme'));
      for (const event of [
        'quorix-core://session:started',
        'quorix-core://session:unloaded',
        'quorix-core://session:died',
        'quorix-core://detached',
        'quorix-core://server-state-changed',
        'tray-start-server',
        'tray-stop-server',
      ]) {
        expect(at(`listen:${event}`), event).toBeGreaterThan(at('invoke:get_active_extensions'));
        expect(at(`listen:${event}`), event).toBeLessThan(at('invoke:get_server_status'));
      }
      // The server starts with the application by default, with the saved settings.
      await vi.waitFor(() => expect(loaded).toHaveLength(1));
      expect(JSON.parse(loaded[0]!)).toEqual({
        config: {
          host: '127.0.0.1',
          port: 1337,
          prefix: '/v1',
          api_key: '',
          trusted_hosts: [],
          proxy_timeout: 600,
        },
      });
      expect(document.documentElement.classList.contains('dark')).toBe(true);
      expect(interval).toHaveBeenCalledWith(expect.any(Function), 5_000);
      // The port the core bound is kept.
      const { useLocalApiServerSettings } = await import('./stores/local-api-server-settings');
      await vi.waitFor(() => expect(useLocalApiServerSettings.getState().serverPort).toBe(1338));
    } finally {
      removeFakeBridge();
      localStorage.clear();
    }
  });
});

describe('host events heard from the start', () => {
  async function startWithFakeHost() {
    const { installStartingHost } = await import('../../tests/helpers/starting-host');
    const { startPage } = await import('./startup');
    const bridge = installStartingHost();
    await startPage();
    return bridge;
  }

  async function done() {
    const { removeFakeBridge } = await import('../../tests/helpers/fake-bridge');
    const { vi } = await import('vitest');
    removeFakeBridge();
    localStorage.clear();
    vi.restoreAllMocks();
  }

  it('sets the model context length the core notifies, and ignores an incomplete notice', async () => {
    const { useModelProvider } = await import('./local-models/provider-settings');
    const bridge = await startWithFakeHost();
    try {
      bridge.fire('local_backend://auto_increase_ctx_notify', {
        provider: 'llamacpp',
        modelId: 'qwen3-4b',
        newCtxLen: 16384,
      });
      bridge.fire('local_backend://auto_increase_ctx_notify', {
        provider: 'llamacpp',
        modelId: 'other',
        newCtxLen: 8192,
      });
      expect(useModelProvider.getState().ctxLen).toEqual({
        llamacpp: { 'qwen3-4b': 16384, other: 8192 },
      });
      // Kept with the model settings across restarts.
      expect(JSON.parse(localStorage.getItem('model-provider')!).state.ctxLen).toEqual({
        llamacpp: { 'qwen3-4b': 16384, other: 8192 },
      });
      for (const bad of [
        { provider: 'llamacpp', modelId: 'qwen3-4b', newCtxLen: -1 },
        { provider: 'llamacpp', modelId: 'qwen3-4b', newCtxLen: 1.5 },
        { provider: 'llamacpp', modelId: 'qwen3-4b', newCtxLen: '32768' },
        { provider: 'llamacpp', newCtxLen: 32768 },
        { modelId: 'qwen3-4b', newCtxLen: 32768 },
        null,
      ]) {
        bridge.fire('local_backend://auto_increase_ctx_notify', bad);
      }
      expect(useModelProvider.getState().ctxLen.llamacpp!['qwen3-4b']).toBe(16384);
    } finally {
      useModelProvider.setState({ ctxLen: {} });
      await done();
    }
  });

  it('follows the privileged step the host started', async () => {
    const { useHostSteps } = await import('./host-steps/host-steps');
    const bridge = await startWithFakeHost();
    try {
      bridge.fire('managed-host-step-running', { operation_id: 'op-1', step_id: 'wsl' });
      expect(useHostSteps.getState()).toMatchObject({
        phase: 'running',
        operationId: 'op-1',
        stepId: 'wsl',
      });
    } finally {
      useHostSteps.setState({ phase: 'idle', operationId: null, stepId: null });
      await done();
    }
  });

  it('applies every relayed core state event to the core state', async () => {
    const { useCoreState } = await import('./core-state/core-state');
    const bridge = await startWithFakeHost();
    try {
      bridge.fire('quorix-core://settings:changed', { a: 1 });
      bridge.fire('quorix-core://engine:changed', { engine: 'llamacpp', v: 2 });
      bridge.fire('quorix-core://environment:changed', { id: 'wsl', ready: true });
      bridge.fire('quorix-core://environment:operation', { operation_id: 'op', revision: 1 });
      bridge.fire('quorix-core://remote-access:status', { running: true });
      bridge.fire('quorix-core://litert-lm:accelerators', { list: ['gpu'] });
      bridge.fire('quorix-core://foundry-local:accelerators', { list: ['npu'] });
      expect(useCoreState.getState()).toEqual({
        settings: { a: 1 },
        engines: { llamacpp: { engine: 'llamacpp', v: 2 } },
        environments: { wsl: { id: 'wsl', ready: true } },
        operations: { op: { operation_id: 'op', revision: 1 } },
        remoteAccess: { running: true },
        accelerators: { 'litert-lm': { list: ['gpu'] }, 'foundry-local': { list: ['npu'] } },
      });
    } finally {
      await done();
    }
  });

  it('forwards the server session summary to product analytics only while it is allowed', async () => {
    const { setAnalyticsTransport } = await import('./analytics/product-analytics');
    const { useAnalyticConsent } = await import('./services/page/page-services');
    const sent: [string, unknown][] = [];
    setAnalyticsTransport((event, props) => sent.push([event, props]));
    const bridge = await startWithFakeHost();
    try {
      const summary = { requests: 12, errors: 1, window_secs: 180 };
      useAnalyticConsent.setState({ productAnalytic: true });
      bridge.fire('analytics://api_server_session_summary', summary);
      expect(sent).toEqual([['api_server_session_summary', summary]]);
      useAnalyticConsent.setState({ productAnalytic: false });
      bridge.fire('analytics://api_server_session_summary', summary);
      expect(sent).toHaveLength(1);
    } finally {
      setAnalyticsTransport(undefined);
      await done();
    }
  });
});

describe('store://change from the start', () => {
  it('makes the stores of the changed file read it again', async () => {
    const { onHostStoreChange } = await import('./host-store/store-changes');
    const { installFakeBridge, removeFakeBridge } = await import('../../tests/helpers/fake-bridge');
    const { startPage } = await import('./startup');
    const { vi } = await import('vitest');
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(globalThis, 'setInterval').mockImplementation(() => 0 as never);
    const bridge = installFakeBridge();
    bridge
      .on('plugin:window|theme', () => 'light')
      .on('plugin:window|set_theme', () => null)
      .on('get_active_extensions', () => [])
      .on('get_server_status', () => true)
      .on('set_telemetry_consent', () => null)
      .on('set_telemetry_user', () => null)
      .on('set_telemetry_context', () => null);
    const reloads: unknown[] = [];
    const stop = onHostStoreChange('updater.json', (c) => reloads.push(c.key));
    try {
      await startPage();
      bridge.fire('store://change', {
        path: 'updater.json',
        resourceId: 1,
        key: 'nonce_seed',
        value: 'x',
        exists: true,
      });
      expect(reloads).toEqual(['nonce_seed']);
    } finally {
      stop();
      removeFakeBridge();
      localStorage.clear();
      vi.restoreAllMocks();
    }
  });
});
