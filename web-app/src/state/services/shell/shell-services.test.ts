import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../../../tests/helpers/fake-bridge';
import { create as createMedia } from './media';
import {
  create as createProviders,
  registrationRequest,
  shouldRegisterProvider,
} from './providers';
import { create as createVoice } from './voice';
import { create as createWindow } from './window';

afterEach(() => removeFakeBridge());

describe('auxiliary windows', () => {
  it('opening the system monitor twice leaves one window, focused', async () => {
    const bridge = installFakeBridge();
    const open = ['main'];
    bridge.on('plugin:window|get_all_windows', () => [...open]);
    bridge.on('plugin:webview|create_webview_window', (args) => {
      open.push((args.options as { label: string }).label);
      return null;
    });
    bridge.on('plugin:window|set_focus', () => null);
    const windows = createWindow();
    await windows.openAuxWindow('system-monitor');
    await windows.openAuxWindow('system-monitor');
    expect(open).toEqual(['main', 'system-monitor-window']);
    expect(bridge.callsOf('plugin:webview|create_webview_window')[0]!.args).toEqual({
      options: {
        label: 'system-monitor-window',
        url: '/system-monitor',
        title: 'System Monitor - Quorix Chat',
        width: 1000,
        height: 700,
        resizable: true,
        center: true,
      },
    });
    expect(bridge.callsOf('plugin:window|set_focus')).toEqual([
      { cmd: 'plugin:window|set_focus', args: { label: 'system-monitor-window' } },
    ]);
  });

  it.each([
    ['logs', 'logs-app-window', '/logs', 'App Logs - Quorix Chat', 800, 600],
    [
      'local-api-server-logs',
      'logs-window-local-api-server',
      '/local-api-server/logs',
      'Local API Server Logs - Quorix Chat',
      800,
      600,
    ],
  ] as const)('%s opens %s', async (kind, label, url, title, width, height) => {
    const bridge = installFakeBridge();
    bridge.on('plugin:window|get_all_windows', () => [{ label: 'main' }]);
    bridge.on('plugin:webview|create_webview_window', () => null);
    await createWindow().openAuxWindow(kind);
    expect(bridge.callsOf('plugin:webview|create_webview_window')[0]!.args.options).toMatchObject({
      label,
      url,
      title,
      width,
      height,
    });
  });
});

describe('provider registration', () => {
  const base = { custom_headers: [], models: ['m'] };
  interface Case {
    name: string;
    provider: string;
    api_key?: string;
    base_url: string;
    isLocal?: boolean;
    registers: boolean;
  }
  const cases: Case[] = [
    {
      name: 'with a key',
      provider: 'openai',
      api_key: 'k',
      base_url: 'https://api.example/v1',
      registers: true,
    },
    {
      name: 'without a key, remote',
      provider: 'openai',
      base_url: 'https://api.example/v1',
      registers: false,
    },
    {
      name: 'without a key on localhost',
      provider: 'x',
      base_url: 'http://localhost:8000/v1',
      registers: true,
    },
    {
      name: 'without a key on 127.0.0.1',
      provider: 'x',
      base_url: ' http://127.0.0.1:1/v1 ',
      registers: true,
    },
    {
      name: 'without a key on 0.0.0.0',
      provider: 'x',
      base_url: 'http://0.0.0.0:1',
      registers: true,
    },
    { name: 'without a key on ::1', provider: 'x', base_url: 'http://[::1]:1/v1', registers: true },
    {
      name: 'without a key on 127.0.0.2',
      provider: 'x',
      base_url: 'http://127.0.0.2:1/v1',
      registers: false,
    },
    { name: 'the subscription provider', provider: 'chatgpt', base_url: '', registers: true },
    {
      name: 'a local provider, even with a key',
      provider: 'llamacpp',
      api_key: 'k',
      base_url: 'http://127.0.0.1:1',
      isLocal: true,
      registers: false,
    },
  ];
  it.each(cases)('$name', async ({ provider, api_key, base_url, isLocal, registers }) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const bridge = installFakeBridge();
    bridge.on('register_provider_config', () => null);
    const registration = { ...base, provider, base_url, ...(api_key ? { api_key } : {}) };
    expect(shouldRegisterProvider(registration, isLocal ?? false)).toBe(registers);
    await expect(createProviders().register(registration, isLocal ?? false)).resolves.toBe(
      registers,
    );
    expect(bridge.callsOf('register_provider_config')).toHaveLength(registers ? 1 : 0);
    if (!registers && !isLocal) {
      expect(log).toHaveBeenCalledWith(
        `[registerRemoteProvider] Provider ${provider} has no API key, skipping registration`,
      );
    }
  });

  it('leaves an empty key out and trims the URL, keeping the field order', () => {
    const request = registrationRequest({
      provider: 'p',
      api_key: '',
      base_url: ' https://h/v1 ',
      custom_headers: [{ header: 'X', value: 'y' }],
      models: ['a'],
    });
    expect(Object.keys(request)).toEqual(['provider', 'base_url', 'custom_headers', 'models']);
    expect(request.base_url).toBe('https://h/v1');
  });
});

describe('media catalogue', () => {
  it.each(['NOT_FOUND', 'ROUTE_NOT_FOUND', 'REMOTE_NOT_CONFIGURED'])(
    '%s yields null',
    async (code) => {
      const bridge = installFakeBridge();
      bridge.on('quorix_core_call', () => Promise.reject({ code, message: 'x' }));
      await expect(createMedia().catalog()).resolves.toBeNull();
    },
  );

  it('another error stays an error', async () => {
    const bridge = installFakeBridge();
    bridge.on('quorix_core_call', () =>
      Promise.reject({ code: 'CORE_NOT_RUNNING', message: 'down' }),
    );
    await expect(createMedia().catalog()).rejects.toMatchObject({ code: 'CORE_NOT_RUNNING' });
  });
});

describe('voice', () => {
  it('has no microphone settings page to open on Linux', async () => {
    const bridge = installFakeBridge();
    await expect(createVoice('linux').openMicrophoneSettings()).rejects.toThrow(
      'This system has no microphone settings page to open.',
    );
    expect(bridge.calls).toEqual([]);
  });

  it('opens the privacy page on Windows', async () => {
    const bridge = installFakeBridge();
    bridge.on('plugin:opener|open_url', () => null);
    await createVoice('windows').openMicrophoneSettings();
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'ms-settings:privacy-microphone' } },
    ]);
  });
});
