import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { resetNonceSeed } from '../../state/app/updates';
import { useThreadNotifications } from '../../state/notifications/thread-notifications';

let bridge: FakeBridge;

const MANIFEST = {
  version: '2.4.0',
  notes: 'Faster start',
  pub_date: '2026-12-01',
  platforms: null,
  url: 'https://example.invalid/quorix-chat-2.4.0.AppImage',
  signature: 'sig',
};

function install(kind: { managed: boolean; type: string }) {
  bridge.on('is_package_managed_install', () => kind.managed);
  bridge.on('get_installer_type', () => kind.type);
}

beforeEach(() => {
  resetNonceSeed();
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_velmo_data_folder_path', () => '/home/u/.local/share/quorix');
  bridge.on('plugin:app|version', () => '2.3.5');
  bridge.on('plugin:store|load', () => 1);
  bridge.on('plugin:store|get', () => ['seed-1', true]);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(tearDownApp);

const checkButton = () => screen.queryByRole('button', { name: 'Check for updates' });

describe('the updates of the general settings', () => {
  it('offer no self-update on a package-managed installation', async () => {
    install({ managed: true, type: 'unknown' });
    await renderAppAt('/settings/general');
    expect(
      await screen.findByText(
        'This installation is managed by a package manager: updates come from the package manager, not from Quorix Chat.',
      ),
    ).toBeInTheDocument();
    expect(screen.getByText('Not known')).toBeInTheDocument();
    expect(checkButton()).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Download and install' })).not.toBeInTheDocument();
    expect(bridge.callsOf('check_for_app_updates')).toHaveLength(0);
  });

  it('check, install and offer a restart where an installer put the application', async () => {
    install({ managed: false, type: 'setup_exe' });
    bridge.on('check_for_app_updates', () => MANIFEST);
    bridge.on('plugin:updater|check', () => ({ rid: 3, version: '2.4.0' }));
    bridge.on('plugin:updater|download_and_install', () => null);
    bridge.on('relaunch', () => null);
    await renderAppAt('/settings/general');
    expect(await screen.findByText('Setup program')).toBeInTheDocument();
    await waitFor(() => expect(checkButton()).toBeEnabled());

    await act(async () => fireEvent.click(checkButton()!));
    expect(await screen.findByText('Version 2.4.0 is available.')).toBeInTheDocument();
    expect(screen.getByText('Faster start')).toBeInTheDocument();
    expect(bridge.callsOf('check_for_app_updates')[0]!.args).toEqual({
      nonceSeed: 'seed-1',
      currentVersion: '2.3.5',
    });
    // The installer kind is known: no separate download is offered.
    expect(
      screen.queryByRole('button', { name: 'Download the new version' }),
    ).not.toBeInTheDocument();

    await act(async () =>
      fireEvent.click(screen.getByRole('button', { name: 'Download and install' })),
    );
    expect(
      await screen.findByText('Version 2.4.0 is installed. Restart Quorix Chat to use it.'),
    ).toBeInTheDocument();
    expect(bridge.callsOf('plugin:updater|download_and_install')[0]!.args).toEqual({ rid: 3 });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Restart now' })));
    await waitFor(() => expect(bridge.callsOf('relaunch')).toHaveLength(1));
  });

  it('say so when the application is up to date', async () => {
    install({ managed: false, type: 'msi' });
    bridge.on('check_for_app_updates', () => null);
    await renderAppAt('/settings/general');
    expect(await screen.findByText('Windows Installer package (MSI)')).toBeInTheDocument();
    await waitFor(() => expect(checkButton()).toBeEnabled());
    await act(async () => fireEvent.click(checkButton()!));
    expect(await screen.findByText('Quorix Chat is up to date.')).toBeInTheDocument();
  });

  it('show a failed check and a refused installation as clear messages', async () => {
    install({ managed: false, type: 'unknown' });
    bridge.on('check_for_app_updates', () => {
      throw 'Invalid response from server: Status 503 Service Unavailable: busy';
    });
    await renderAppAt('/settings/general');
    await waitFor(() => expect(checkButton()).toBeEnabled());
    await act(async () => fireEvent.click(checkButton()!));
    expect(
      await screen.findByText(
        'The update check failed: Invalid response from server: Status 503 Service Unavailable: busy',
      ),
    ).toBeInTheDocument();

    bridge.on('check_for_app_updates', () => MANIFEST);
    bridge.on('plugin:updater|check', () => ({ rid: 4, version: '2.4.0' }));
    bridge.on('plugin:updater|download_and_install', () => {
      throw 'updates are installed over an AppImage, and this program is not one';
    });
    await act(async () => fireEvent.click(checkButton()!));
    await act(async () =>
      fireEvent.click(await screen.findByRole('button', { name: 'Download and install' })),
    );
    expect(
      await screen.findByText(
        'The update could not be installed: updates are installed over an AppImage, and this program is not one',
      ),
    ).toBeInTheDocument();
    // The update stays offered, to try again or to download it by hand.
    expect(screen.getByRole('button', { name: 'Download and install' })).toBeEnabled();
  });

  it('offer the release download where the kind of installation is not known', async () => {
    install({ managed: false, type: 'unknown' });
    bridge.on('check_for_app_updates', () => MANIFEST);
    bridge.on('plugin:opener|open_url', () => null);
    await renderAppAt('/settings/general');
    expect(await screen.findByText(/How this copy was installed is not known/)).toBeInTheDocument();
    await waitFor(() => expect(checkButton()).toBeEnabled());
    await act(async () => fireEvent.click(checkButton()!));
    await act(async () =>
      fireEvent.click(await screen.findByRole('button', { name: 'Download the new version' })),
    );
    await waitFor(() =>
      expect(bridge.callsOf('plugin:opener|open_url')[0]?.args).toEqual({ url: MANIFEST.url }),
    );
  });

  it('show why the kind of installation cannot be read, and offer no update', async () => {
    bridge.on('is_package_managed_install', () => false);
    await renderAppAt('/settings/general');
    expect(await screen.findByText('Command get_installer_type not found')).toBeInTheDocument();
    expect(checkButton()).not.toBeInTheDocument();
  });
});

describe('the reply notifications setting', () => {
  it('switches on only when the system allows notifications', async () => {
    install({ managed: true, type: 'unknown' });
    useThreadNotifications.setState({ enabled: false });
    bridge.on('plugin:notification|is_permission_granted', () => false);
    await renderAppAt('/settings/general');
    const toggle = await screen.findByLabelText(
      'Notify me when a reply finishes while the window is in the background',
    );
    expect(toggle).not.toBeChecked();

    await act(async () => fireEvent.click(toggle));
    expect(
      await screen.findByText(
        'Desktop notifications are not allowed for Quorix Chat on this system.',
      ),
    ).toBeInTheDocument();
    expect(toggle).not.toBeChecked();

    bridge.on('plugin:notification|is_permission_granted', () => true);
    await act(async () => fireEvent.click(toggle));
    await waitFor(() => expect(toggle).toBeChecked());
    expect(screen.queryByText(/not allowed/)).not.toBeInTheDocument();
    expect(useThreadNotifications.getState().enabled).toBe(true);

    await act(async () => fireEvent.click(toggle));
    expect(toggle).not.toBeChecked();
    expect(bridge.callsOf('plugin:notification|is_permission_granted')).toHaveLength(2);
  });
});

describe('the hub token check of the general settings', () => {
  it.each([
    { status: 200, body: { name: 'ada' }, text: 'The model hub knows this token as ada.' },
    { status: 401, body: { error: 'Invalid' }, text: 'The model hub refused this token.' },
  ])('asks the hub who the token belongs to ($status)', async ({ status, body, text }) => {
    install({ managed: true, type: 'unknown' });
    const { useGeneralSettings } = await import('../../state/stores/general-settings');
    useGeneralSettings.setState({ huggingfaceToken: ' hf_secret ' });
    const fetched: { url: string; auth: string | null }[] = [];
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      fetched.push({ url, auth: new Headers(init?.headers).get('Authorization') });
      return new Response(JSON.stringify(body), { status });
    });
    try {
      await renderAppAt('/settings/general');
      fireEvent.click(await screen.findByRole('button', { name: 'Check token' }));
      expect(await screen.findByText(text)).toBeInTheDocument();
      expect(fetched).toEqual([
        { url: 'https://huggingface.co/api/whoami-v2', auth: 'Bearer hf_secret' },
      ]);
    } finally {
      vi.unstubAllGlobals();
      useGeneralSettings.setState({ huggingfaceToken: undefined });
    }
  });
});
