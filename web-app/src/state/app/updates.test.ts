import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  installFakeBridge,
  removeFakeBridge,
  type FakeBridge,
} from '../../../tests/helpers/fake-bridge';
import { applyHostStoreChange } from '../host-store/store-changes';
import {
  checkForUpdate,
  downloadAndInstall,
  loadInstallKind,
  nonceSeed,
  resetNonceSeed,
  updateOffer,
} from './updates';

let bridge: FakeBridge;

/** A key-value file of the shell's store plugin, kept in memory. */
function storeFile(initial: Record<string, unknown> = {}) {
  const values = { ...initial };
  bridge.on('plugin:store|load', () => 4);
  bridge.on('plugin:store|get', (a) => [
    values[a.key as string] ?? null,
    (a.key as string) in values,
  ]);
  bridge.on('plugin:store|set', (a) => {
    values[a.key as string] = a.value;
    return null;
  });
  bridge.on('plugin:store|save', () => null);
  return values;
}

beforeEach(() => {
  bridge = installFakeBridge();
  resetNonceSeed();
});

afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
});

describe('the kind of installation', () => {
  it.each([
    {
      managed: true,
      type: 'setup_exe',
      want: { packageManaged: true, installerType: 'setup_exe' },
    },
    { managed: false, type: 'msi', want: { packageManaged: false, installerType: 'msi' } },
    { managed: false, type: 'unknown', want: { packageManaged: false, installerType: 'unknown' } },
    // An answer the page does not know reads as "unknown", never as an installer.
    { managed: 'yes', type: 'nsis', want: { packageManaged: false, installerType: 'unknown' } },
  ])('host answers $managed / $type', async ({ managed, type, want }) => {
    bridge.on('is_package_managed_install', () => managed);
    bridge.on('get_installer_type', () => type);
    expect(await loadInstallKind()).toEqual(want);
    expect(bridge.callsOf('is_package_managed_install')[0]!.args).toEqual({});
    expect(bridge.callsOf('get_installer_type')[0]!.args).toEqual({});
  });

  it('rejects with the host error when a question fails', async () => {
    bridge.on('is_package_managed_install', () => false);
    await expect(loadInstallKind()).rejects.toThrow('Command get_installer_type not found');
  });

  it.each([
    [true, 'msi', 'package-manager'],
    [true, 'unknown', 'package-manager'],
    [false, 'msi', 'installer'],
    [false, 'setup_exe', 'installer'],
    [false, 'unknown', 'in-place-or-download'],
  ] as const)('managed %s, installer %s offers %s', (packageManaged, installerType, offer) => {
    expect(updateOffer({ packageManaged, installerType })).toBe(offer);
  });
});

describe('the update identifier', () => {
  it('is created once, kept in updater.json and reused', async () => {
    const values = storeFile();
    const first = await nonceSeed();
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(values.nonce_seed).toBe(first);
    expect(bridge.callsOf('plugin:store|load')[0]!.args).toEqual({ path: 'updater.json' });
    expect(bridge.callsOf('plugin:store|save')).toHaveLength(1);

    // A later run reads it back and writes nothing.
    resetNonceSeed();
    bridge.calls.length = 0;
    expect(await nonceSeed()).toBe(first);
    expect(bridge.callsOf('plugin:store|set')).toHaveLength(0);
  });

  it('is a fresh one for the run when the store cannot be used', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.on('plugin:store|load', () => {
      throw 'the store file is unreadable';
    });
    const seed = await nonceSeed();
    expect(seed).toMatch(/^[0-9a-f-]{36}$/);
    expect(await nonceSeed()).toBe(seed);
    expect(bridge.callsOf('plugin:store|load')).toHaveLength(1);
  });

  it('is read again when another window writes it, and kept on other changes', async () => {
    const values = storeFile({ nonce_seed: 'seed-1' });
    expect(await nonceSeed()).toBe('seed-1');
    values.nonce_seed = 'seed-2';
    applyHostStoreChange({
      path: 'updater.json',
      resourceId: 4,
      key: 'other',
      value: 1,
      exists: true,
    });
    applyHostStoreChange({
      path: 'other.json',
      resourceId: 5,
      key: 'nonce_seed',
      value: 'x',
      exists: true,
    });
    expect(await nonceSeed()).toBe('seed-1');
    applyHostStoreChange({
      path: 'updater.json',
      resourceId: 4,
      key: 'nonce_seed',
      value: 'seed-2',
      exists: true,
    });
    expect(await nonceSeed()).toBe('seed-2');
  });
});

describe('checking and installing', () => {
  it('sends the kept identifier and the current version, and reads the manifest', async () => {
    storeFile({ nonce_seed: 'seed-1' });
    bridge.on('check_for_app_updates', () => ({
      version: '2.4.0',
      notes: 'Faster start',
      pub_date: '2026-12-01',
      platforms: null,
      url: 'https://example.invalid/qc-2.4.0.AppImage',
      signature: 'sig',
    }));
    expect(await checkForUpdate('2.3.5')).toEqual({
      version: '2.4.0',
      notes: 'Faster start',
      pubDate: '2026-12-01',
      url: 'https://example.invalid/qc-2.4.0.AppImage',
    });
    expect(bridge.callsOf('check_for_app_updates')[0]!.args).toEqual({
      nonceSeed: 'seed-1',
      currentVersion: '2.3.5',
    });
  });

  it('answers null when the host finds nothing newer, and rejects with its failure text', async () => {
    storeFile({ nonce_seed: 'seed-1' });
    bridge.on('check_for_app_updates', () => null);
    expect(await checkForUpdate('2.3.5')).toBeNull();
    bridge.on('check_for_app_updates', () => {
      throw 'HTTP request failed: connection refused';
    });
    await expect(checkForUpdate('2.3.5')).rejects.toThrow(
      'HTTP request failed: connection refused',
    );
  });

  it('installs the update the installer announced, by its resource id', async () => {
    storeFile({ nonce_seed: 'seed-1' });
    bridge.on('plugin:updater|check', () => ({
      rid: 7,
      version: '2.4.0',
      currentVersion: '2.3.5',
    }));
    bridge.on('plugin:updater|download_and_install', () => null);
    expect(await downloadAndInstall()).toBe('2.4.0');
    expect(bridge.callsOf('plugin:updater|check')[0]!.args).toEqual({ nonceSeed: 'seed-1' });
    expect(bridge.callsOf('plugin:updater|download_and_install')[0]!.args).toEqual({ rid: 7 });
  });

  it('installs nothing when the installer finds nothing, and passes its refusal on', async () => {
    storeFile({ nonce_seed: 'seed-1' });
    bridge.on('plugin:updater|check', () => null);
    expect(await downloadAndInstall()).toBeNull();
    expect(bridge.callsOf('plugin:updater|download_and_install')).toHaveLength(0);

    bridge.on('plugin:updater|check', () => ({ rid: 8, version: '2.4.0' }));
    bridge.on('plugin:updater|download_and_install', () => {
      throw 'updates are installed over an AppImage, and this program is not one';
    });
    await expect(downloadAndInstall()).rejects.toThrow(
      'updates are installed over an AppImage, and this program is not one',
    );
  });
});
