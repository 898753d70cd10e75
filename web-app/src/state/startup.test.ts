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
