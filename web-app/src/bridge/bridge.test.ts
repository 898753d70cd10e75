import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../tests/helpers/fake-bridge';
import { BridgeError } from '../protocol/errors';
import {
  Channel,
  assetUrl,
  emit,
  invoke,
  invokeByName,
  isInsideShell,
  listen,
  toBridgeError,
  windowLabel,
} from './bridge';

afterEach(() => removeFakeBridge());

describe('bridge', () => {
  it('knows it runs inside the shell only when the bridge object exists', () => {
    expect(isInsideShell()).toBe(false);
    expect(windowLabel()).toBe('main');
    installFakeBridge('logs-app-window');
    expect(isInsideShell()).toBe(true);
    expect(windowLabel()).toBe('logs-app-window');
  });

  it('rejects instead of throwing when there is no bridge, or when the bridge throws', async () => {
    await expect(invokeByName('anything')).rejects.toMatchObject({ code: 'NOT_IN_SHELL' });
    const bridge = installFakeBridge();
    bridge.invoke = () => {
      throw new Error('Command boom not found');
    };
    let pending: Promise<unknown> | undefined;
    expect(() => {
      pending = invokeByName('boom');
    }).not.toThrow();
    await expect(pending).rejects.toMatchObject({ code: 'NOT_FOUND' });
  });

  it('passes {} when a command has no arguments', async () => {
    const bridge = installFakeBridge();
    bridge.on('app_token', () => 'tok');
    await expect(invoke('app_token')).resolves.toBe('tok');
    expect(bridge.calls).toEqual([{ cmd: 'app_token', args: {} }]);
  });

  interface Case {
    name: string;
    raw: unknown;
    code: string;
    message: string;
  }
  const cases: Case[] = [
    {
      name: 'a core error keeps its code',
      raw: { code: 'CORE_NOT_RUNNING', message: 'The Quorix Chat core is not running.' },
      code: 'CORE_NOT_RUNNING',
      message: 'The Quorix Chat core is not running.',
    },
    {
      name: 'an unknown command',
      raw: 'Command dir_name not found',
      code: 'NOT_FOUND',
      message: 'Command dir_name not found',
    },
    {
      name: 'an unknown plugin',
      raw: 'plugin nope not found',
      code: 'NOT_FOUND',
      message: 'plugin nope not found',
    },
    {
      name: 'an ACL refusal',
      raw: 'Command plugin:window|close not allowed by ACL',
      code: 'NOT_ALLOWED',
      message: 'Command plugin:window|close not allowed by ACL',
    },
    {
      name: 'any other text',
      raw: 'Log file not found',
      code: 'COMMAND_FAILED',
      message: 'Log file not found',
    },
  ];
  it.each(cases)('classifies $name', ({ raw, code, message }) => {
    const error = toBridgeError(raw);
    expect(error).toBeInstanceOf(BridgeError);
    expect(error.code).toBe(code);
    expect(error.message).toBe(message);
  });

  it('serialises a channel as its id text and delivers its messages', () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const channel = new Channel<number>((m) => seen.push(m));
    expect(JSON.stringify({ onChunk: channel })).toBe(`{"onChunk":"__CHANNEL__:${channel.id}"}`);
    bridge.send(channel.id, 1);
    bridge.send(`__CHANNEL__:${channel.id}`, 2);
    expect(seen).toEqual([1, 2]);
    channel.close();
    expect(bridge.openChannels()).toBe(0);
  });

  it('listens until the disposer runs, once', async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const dispose = await listen('mcp-update', (p) => seen.push(p));
    await emit('mcp-update', 'a');
    dispose();
    dispose();
    bridge.fire('mcp-update', 'b');
    expect(seen).toEqual(['a']);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('loads local files through the asset protocol', () => {
    expect(assetUrl('/home/u/ext/index.js')).toBe('asset://localhost/%2Fhome%2Fu%2Fext%2Findex.js');
    expect(assetUrl('https://cdn.example/x.js')).toBe('https://cdn.example/x.js');
  });

  it("takes the back-end's own asset address when its bridge names one", () => {
    const bridge = installFakeBridge();
    Object.assign(bridge, { assetUrl: (path: string) => `http://127.0.0.1:9/__asset/t${path}` });
    expect(assetUrl('/data/extensions/dl/index.js')).toBe(
      'http://127.0.0.1:9/__asset/t/data/extensions/dl/index.js',
    );
    expect(assetUrl('asset://localhost/x')).toBe('asset://localhost/x');
  });
});
