import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

let bridge: FakeBridge;
let stored: Record<string, unknown>;

const form = () => screen.getByRole('form', { name: 'Secure environment' });
const folderRow = (path: string) =>
  document.querySelector<HTMLElement>(`li[data-folder="${path}"]`)!;
const entryRow = (path: string) => document.querySelector<HTMLElement>(`tr[data-entry="${path}"]`)!;

beforeEach(() => {
  bridge = installFakeBridge();
  stored = {
    p1: {
      folders: [{ path: '/home/u/code', canEdit: false }],
      network: false,
      allowedMcpServers: ['exa'],
    },
  };
  bridge.on('list_threads', () => []);
  bridge.on('secure_env_list', () => stored);
  bridge.on('get_mcp_configs', () => JSON.stringify({ mcpServers: { filesystem: {}, exa: {} } }));
  bridge.on('secure_env_set', ({ projectId, environment }) => {
    if (environment === null) delete stored[projectId as string];
    else stored[projectId as string] = environment;
    return null;
  });
  bridge.on('agent_workspace_root', ({ request }) => {
    const path = (request as { path?: string }).path ?? '/data/agent-workspace';
    return { rootId: `root-${path.length}`, path, name: path.split('/').pop() };
  });
  bridge.on('agent_workspace_list', ({ request }) => {
    const r = request as { relativePath: string };
    if (r.relativePath === '')
      return [
        { name: 'src', path: 'src', kind: 'directory', size: null, modifiedMs: 1 },
        { name: 'notes.md', path: 'notes.md', kind: 'file', size: 8, modifiedMs: 1 },
      ];
    return [{ name: 'main.rs', path: 'src/main.rs', kind: 'file', size: 3, modifiedMs: null }];
  });
  bridge.on('agent_workspace_stat', ({ request }) => ({
    path: (request as { relativePath: string }).relativePath,
    absolutePath: '/data/agent-workspace/notes.md',
    size: 8,
    modifiedMs: 1,
    extension: 'md',
  }));
  bridge.on('agent_workspace_read_text', () => ({
    path: 'notes.md',
    content: '# Notes\n',
    truncated: true,
  }));
});

afterEach(tearDownApp);

describe('the project page', () => {
  it('shows the stored environment and saves the edited one whole', async () => {
    await renderAppAt('/project/p1');
    await waitFor(() => expect(folderRow('/home/u/code')).toBeTruthy());
    const f = form();
    expect(within(f).getByLabelText('exa')).toBeChecked();
    expect(within(f).getByLabelText('filesystem')).not.toBeChecked();
    // Another folder, typed; its edit switch on; the network on; filesystem allowed.
    fireEvent.change(within(f).getByLabelText('Folder path'), {
      target: { value: '/home/u/docs' },
    });
    fireEvent.click(within(f).getByRole('button', { name: 'Add folder' }));
    fireEvent.click(within(folderRow('/home/u/docs')).getByLabelText('Can edit'));
    fireEvent.click(within(f).getByLabelText('Network access'));
    fireEvent.click(within(f).getByLabelText('filesystem'));
    fireEvent.click(within(f).getByRole('button', { name: 'Save environment' }));
    await waitFor(() => expect(bridge.callsOf('secure_env_set')).toHaveLength(1));
    expect(bridge.callsOf('secure_env_set')[0]!.args).toEqual({
      projectId: 'p1',
      environment: {
        folders: [
          { path: '/home/u/code', canEdit: false },
          { path: '/home/u/docs', canEdit: true },
        ],
        network: true,
        allowedMcpServers: ['filesystem', 'exa'],
      },
    });
    await screen.findByText('Saved.');
  });

  it('shows the host’s refusal and keeps the form', async () => {
    bridge.on('secure_env_set', () => {
      throw "The app's own data folder cannot be part of a project: /data";
    });
    await renderAppAt('/project/p1');
    await waitFor(() => expect(folderRow('/home/u/code')).toBeTruthy());
    fireEvent.change(within(form()).getByLabelText('Folder path'), { target: { value: '/data' } });
    fireEvent.click(within(form()).getByRole('button', { name: 'Add folder' }));
    fireEvent.click(within(form()).getByRole('button', { name: 'Save environment' }));
    expect((await within(form()).findByRole('alert')).textContent).toBe(
      "The app's own data folder cannot be part of a project: /data",
    );
    expect(folderRow('/data')).toBeTruthy();
    expect(folderRow('/home/u/code')).toBeTruthy();
  });

  it('removes the environment with a null record', async () => {
    await renderAppAt('/project/p1');
    await waitFor(() => expect(folderRow('/home/u/code')).toBeTruthy());
    fireEvent.click(within(form()).getByRole('button', { name: 'Remove environment' }));
    await waitFor(() => expect(bridge.callsOf('secure_env_set')).toHaveLength(1));
    expect(bridge.callsOf('secure_env_set')[0]!.args).toEqual({
      projectId: 'p1',
      environment: null,
    });
    await waitFor(() => expect(folderRow('/home/u/code')).toBeFalsy());
  });

  it('browses the workspace with the root’s path and identifier and opens a file', async () => {
    await renderAppAt('/project/p2');
    await waitFor(() => expect(entryRow('notes.md')).toBeTruthy());
    expect(bridge.callsOf('agent_workspace_root')[0]!.args).toEqual({ request: {} });
    const root = { rootPath: '/data/agent-workspace', rootId: 'root-21' };
    expect(bridge.callsOf('agent_workspace_list')[0]!.args).toEqual({
      request: { ...root, relativePath: '' },
    });
    fireEvent.click(within(entryRow('src')).getByRole('button'));
    await waitFor(() => expect(entryRow('src/main.rs')).toBeTruthy());
    expect(bridge.callsOf('agent_workspace_list')[1]!.args).toEqual({
      request: { ...root, relativePath: 'src' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Up' }));
    await waitFor(() => expect(entryRow('notes.md')).toBeTruthy());
    fireEvent.click(within(entryRow('notes.md')).getByRole('button'));
    await screen.findByText('Only the beginning of the file is shown.');
    expect(document.querySelector('.workspace-file-text')!.textContent).toBe('# Notes\n');
    expect(bridge.callsOf('agent_workspace_read_text')[0]!.args).toEqual({
      request: { ...root, relativePath: 'notes.md', maxBytes: 65536 },
    });
  });

  it('offers the project’s folders as roots', async () => {
    await renderAppAt('/project/p1');
    const select = await screen.findByLabelText('Workspace root');
    await waitFor(() =>
      expect(within(select).getByRole('option', { name: '/home/u/code' })).toBeTruthy(),
    );
    fireEvent.change(select, { target: { value: '/home/u/code' } });
    await waitFor(() =>
      expect(bridge.callsOf('agent_workspace_root').at(-1)!.args).toEqual({
        request: { path: '/home/u/code' },
      }),
    );
  });
});
