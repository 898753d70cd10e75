import { fireEvent, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

const URL_ = 'https://mcp.example/mcp';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_mcp_configs', () =>
    JSON.stringify({
      mcpServers: {
        remote: { type: 'http', url: URL_ },
        idle: { type: 'sse', url: 'https://other.example/sse', active: false },
        local: { command: 'node', args: ['x.js'] },
      },
    }),
  );
  bridge.on('get_tools', () => ({ tools: [], servers: [] }));
  bridge.on('get_mcp_server_statuses', () => []);
  bridge.on('activate_mcp_server', () => null);
});

afterEach(tearDownApp);

function row(name: string): HTMLElement {
  const el = document.querySelector<HTMLElement>(`tr[data-server="${name}"]`);
  if (!el) throw new Error(`no row for ${name}`);
  return el;
}

async function rows(): Promise<void> {
  await renderAppAt('/connectors/');
  await waitFor(() => row('remote'));
}

describe('the sign-in of a remote server', () => {
  it('is offered for remote entries only', async () => {
    await rows();
    expect(within(row('remote')).getByRole('button', { name: 'Sign in' })).toBeTruthy();
    expect(within(row('idle')).getByRole('button', { name: 'Sign out' })).toBeTruthy();
    expect(within(row('local')).queryByRole('button', { name: 'Sign in' })).toBeNull();
  });

  it('signs in with the entry’s URL and starts an active server again', async () => {
    bridge.on('mcp_oauth_login', () => null);
    await rows();
    fireEvent.click(within(row('remote')).getByRole('button', { name: 'Sign in' }));
    await waitFor(() =>
      expect(within(row('remote')).getByRole('status')).toHaveTextContent('Signed in'),
    );
    expect(bridge.callsOf('mcp_oauth_login').map((c) => c.args)).toEqual([
      { name: 'remote', url: URL_ },
    ]);
    await waitFor(() => expect(bridge.callsOf('activate_mcp_server')).toHaveLength(1));
    expect(bridge.callsOf('activate_mcp_server')[0]!.args).toMatchObject({ name: 'remote' });
  });

  it('does not start an inactive server after signing in', async () => {
    bridge.on('mcp_oauth_login', () => null);
    await rows();
    fireEvent.click(within(row('idle')).getByRole('button', { name: 'Sign in' }));
    await waitFor(() =>
      expect(within(row('idle')).getByRole('status')).toHaveTextContent('Signed in'),
    );
    expect(bridge.callsOf('activate_mcp_server')).toHaveLength(0);
  });

  it('shows the host’s error, offers cancel while waiting, and signs out', async () => {
    let fail: (reason: string) => void = () => {};
    bridge.on('mcp_oauth_login', () => new Promise((_ok, no) => (fail = (reason) => no(reason))));
    bridge.on('mcp_oauth_cancel', () => {
      fail('sign-in cancelled');
      return null;
    });
    bridge.on('mcp_oauth_logout', () => null);
    await rows();
    fireEvent.click(within(row('remote')).getByRole('button', { name: 'Sign in' }));
    const cancel = await within(row('remote')).findByRole('button', { name: 'Cancel sign-in' });
    fireEvent.click(cancel);
    await waitFor(() =>
      expect(within(row('remote')).getByRole('alert')).toHaveTextContent('sign-in cancelled'),
    );
    expect(bridge.callsOf('mcp_oauth_cancel')).toHaveLength(1);
    expect(bridge.callsOf('activate_mcp_server')).toHaveLength(0);

    fireEvent.click(within(row('remote')).getByRole('button', { name: 'Sign out' }));
    await waitFor(() =>
      expect(within(row('remote')).getByRole('status')).toHaveTextContent('Signed out'),
    );
    expect(bridge.callsOf('mcp_oauth_logout').map((c) => c.args)).toEqual([{ name: 'remote' }]);
  });
});
