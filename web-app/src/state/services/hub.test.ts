import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../../tests/helpers/fake-bridge';
import { NOT_INITIALIZED, SHELL_LOADERS, ServiceHub, type ShellLoaders } from './hub';
import { SHELL_BACKED, type ServiceName } from './types';

const ALL: ServiceName[] = [
  'theme',
  'window',
  'events',
  'hardware',
  'app',
  'analytic',
  'messages',
  'mcp',
  'threads',
  'providers',
  'models',
  'assistants',
  'dialog',
  'opener',
  'auth',
  'updater',
  'path',
  'core',
  'deeplink',
  'projects',
  'rag',
  'uploads',
  'voice',
  'diffusion',
  'audio',
  'decision',
  'embedding',
  'modelSetup',
  'media',
  'chatExec',
];

afterEach(() => removeFakeBridge());

describe('service hub', () => {
  it.each(ALL.filter((n) => n !== 'auth'))('%s throws before initialisation', (name) => {
    expect(() => new ServiceHub().get(name)).toThrow(NOT_INITIALIZED);
  });

  it('hands out auth before initialisation', () => {
    expect(new ServiceHub().get('auth')).toBeDefined();
  });

  it('owns thirty services, 22 of them shell-backed', async () => {
    const hub = new ServiceHub();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await hub.initialize(SHELL_LOADERS, false);
    for (const name of ALL) expect(hub.get(name)).toBeDefined();
    expect(ALL).toHaveLength(30);
    expect(SHELL_BACKED).toHaveLength(22);
    expect(Object.keys(SHELL_LOADERS).sort()).toEqual([...SHELL_BACKED].sort());
  });

  it('inside the shell the shell modules replace the fallbacks', async () => {
    const bridge = installFakeBridge();
    bridge.on('list_local_sessions', () => [{ model_id: 'm' }]);
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const hub = new ServiceHub();
    await hub.initialize(SHELL_LOADERS, true);
    expect(log).toHaveBeenCalledWith('Service hub initialized successfully');
    await expect(hub.get('core').listLocalSessions()).resolves.toEqual([{ model_id: 'm' }]);
    // The page-side models service reads through the shell-backed core service.
    await expect(hub.get('models').listLocalSessions()).resolves.toEqual([{ model_id: 'm' }]);
    expect(bridge.callsOf('list_local_sessions')).toHaveLength(2);
  });

  it('outside the shell the fallbacks answer without any command', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const hub = new ServiceHub();
    await hub.initialize(SHELL_LOADERS, false);
    await expect(hub.get('core').listLocalSessions()).resolves.toEqual([]);
    await expect(hub.get('embedding').status()).rejects.toThrow(
      'Embedding models are not available on this platform.',
    );
    await expect(
      hub.get('modelSetup').checkCompatibility({ repo: 'r', provider: 'p' }),
    ).rejects.toThrow('Model setup is not available on this platform.');
    await expect(hub.get('media').catalog()).rejects.toThrow(
      'Cloud media models are not available on this platform.',
    );
    await expect(hub.get('chatExec').run({})).rejects.toThrow(
      'Running commands is not available on this platform',
    );
    await expect(hub.get('chatExec').listSecureEnvironments()).rejects.toThrow(
      'Secure environments are not available on this platform',
    );
    await expect(hub.get('hardware').getSystemUsage()).rejects.toThrow(
      'Hardware Monitoring is not available on this platform.',
    );
  });

  it('a failed module load still initialises, with the fallbacks', async () => {
    installFakeBridge();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken: ShellLoaders = {
      ...SHELL_LOADERS,
      voice: () => Promise.reject(new Error('chunk failed')),
    };
    const hub = new ServiceHub();
    await hub.initialize(broken, true);
    expect(hub.isInitialized).toBe(true);
    expect(error).toHaveBeenCalledWith('Failed to initialize service hub:', expect.any(Error));
    await expect(hub.get('core').listLocalSessions()).resolves.toEqual([]);
  });
});
