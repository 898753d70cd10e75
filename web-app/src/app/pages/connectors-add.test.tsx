import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

let bridge: FakeBridge;
// The host's file, as a user left it: their own key order and a key the page does not know.
let stored = '{\n  "mcpServers": {},\n  "mcpSettings": { "toolCallTimeoutSeconds": 30 }\n}';

beforeEach(() => {
  stored = '{\n  "mcpServers": {},\n  "mcpSettings": { "toolCallTimeoutSeconds": 30 }\n}';
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_mcp_configs', () => stored);
  bridge.on('save_mcp_configs', (args) => {
    stored = args.configs as string;
    return null;
  });
  bridge.on('get_mcp_server_statuses', () => []);
  bridge.on('get_tools', () => ({ tools: [], servers: [] }));
});

afterEach(tearDownApp);

async function addServer(name: string, command: string, active: boolean): Promise<void> {
  fireEvent.click(await screen.findByRole('button', { name: 'Add server' }));
  const form = within(screen.getByRole('form', { name: 'Add server' }));
  fireEvent.change(form.getByLabelText('Name'), { target: { value: name } });
  fireEvent.change(form.getByLabelText('Command'), { target: { value: command } });
  if (active) fireEvent.click(form.getByLabelText('Active: start the server when it is saved'));
  await act(async () => {
    fireEvent.click(form.getByRole('button', { name: 'Save' }));
  });
}

const savedEntry = (name: string) =>
  (JSON.parse(stored) as { mcpServers: Record<string, { active?: boolean }> }).mcpServers[name];

describe('adding a server', () => {
  it('saves it inactive and says so, without starting it', async () => {
    await renderAppAt('/connectors/');
    await addServer('notes', 'notes-mcp', false);
    expect(savedEntry('notes')).toMatchObject({ command: 'notes-mcp', active: false });
    expect(
      await screen.findByText('notes was added and is inactive: switch Active on to start it.'),
    ).toHaveAttribute('role', 'status');
    expect(bridge.callsOf('activate_mcp_server')).toEqual([]);
    expect(JSON.parse(stored)).toHaveProperty('mcpSettings.toolCallTimeoutSeconds', 30);
  });

  it('starts it on saving when Active is ticked, and shows a failed start in its row', async () => {
    bridge.on('activate_mcp_server', (args) => {
      if (args.name === 'broken') {
        throw `Failed to run command broken: ${'/a/very/long/path'.repeat(20)}: No such file`;
      }
      return null;
    });
    await renderAppAt('/connectors/');
    await addServer('notes', 'notes-mcp', true);
    expect(savedEntry('notes')).toMatchObject({ command: 'notes-mcp', active: true });
    expect(bridge.callsOf('activate_mcp_server')).toEqual([
      {
        cmd: 'activate_mcp_server',
        args: { name: 'notes', config: expect.objectContaining({ command: 'notes-mcp' }) },
      },
    ]);
    expect(screen.queryByText(/is inactive/)).toBeNull();

    await addServer('broken', '/nonexistent/mcp', true);
    const row = document.querySelector<HTMLElement>('tr[data-server="broken"]')!;
    expect(await within(row).findByRole('alert')).toHaveTextContent(
      /^Start failed: Failed to run command broken: /,
    );
  });

  it('offers no start switch when an existing server is edited', async () => {
    stored = JSON.stringify({ mcpServers: { notes: { command: 'notes-mcp', active: false } } });
    await renderAppAt('/connectors/');
    const row = await screen.findByText('notes');
    fireEvent.click(within(row.closest('tr')!).getByRole('button', { name: 'Edit' }));
    const form = within(screen.getByRole('form', { name: 'Add server' }));
    expect(form.queryByLabelText(/start the server when it is saved/)).toBeNull();
  });
});
