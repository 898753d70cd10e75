import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

const BRIDGE = 'Velmo Browser MCP';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_mcp_configs', () =>
    JSON.stringify({
      mcpServers: {
        [BRIDGE]: { command: 'npx', args: ['-y', 'search-mcp-server@latest'] },
        other: { command: 'node', args: ['x.js'] },
      },
    }),
  );
  bridge.on('get_tools', () => ({ tools: [], servers: [] }));
});

afterEach(tearDownApp);

function row(name: string): HTMLElement {
  const el = document.querySelector<HTMLElement>(`tr[data-server="${name}"]`);
  if (!el) throw new Error(`no row for ${name}`);
  return el;
}

describe('the browser bridge entry', () => {
  it('shows whether the extension answers and asks again on request', async () => {
    bridge.on('get_mcp_server_statuses', () => [
      { name: BRIDGE, status: 'connected' },
      { name: 'other', status: 'connected' },
    ]);
    let connected = false;
    bridge.on('check_velmo_browser_extension_connected', () => connected);
    await renderAppAt('/connectors/');
    await waitFor(() =>
      expect(within(row(BRIDGE)).getByRole('status')).toHaveTextContent(
        'Browser extension not connected',
      ),
    );
    expect(within(row('other')).queryByText(/Browser extension/)).toBeNull();
    connected = true;
    fireEvent.click(within(row(BRIDGE)).getByRole('button', { name: 'Check again' }));
    await waitFor(() =>
      expect(within(row(BRIDGE)).getByRole('status')).toHaveTextContent(
        'Browser extension connected',
      ),
    );
    expect(bridge.callsOf('check_velmo_browser_extension_connected')).toHaveLength(2);
  });

  it('is not asked while the bridge server does not run', async () => {
    bridge.on('get_mcp_server_statuses', () => [{ name: BRIDGE, status: 'error', error: 'boom' }]);
    bridge.on('check_velmo_browser_extension_connected', () => true);
    await renderAppAt('/connectors/');
    await screen.findAllByText(/boom/);
    expect(bridge.callsOf('check_velmo_browser_extension_connected')).toHaveLength(0);
  });
});
