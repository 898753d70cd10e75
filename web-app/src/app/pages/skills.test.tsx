import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import type { SkillDetail, SkillListEntry } from '../../state/skills/skills';

let bridge: FakeBridge;

function entry(name: string, change: Partial<SkillListEntry> = {}): SkillListEntry {
  return {
    name,
    description: `About ${name}`,
    version: '0.0.0',
    requiresTools: [],
    requiresScripts: [],
    dangerous: false,
    platforms: null,
    enabled: true,
    compatible: true,
    reserved: false,
    unavailableReasons: [],
    error: null,
    modifiedAtMs: 1,
    ...change,
  };
}

function detail(name: string, body = 'Body'): SkillDetail {
  return { ...entry(name), body };
}

const row = (name: string) => document.querySelector<HTMLElement>(`tr[data-skill="${name}"]`)!;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
});

afterEach(tearDownApp);

describe('the skills page', () => {
  it('shows every flag, the reasons and an issue’s error, and offers only what a row allows', async () => {
    bridge.on('agent_list_skills', () => [
      entry('Broken', {
        description: '',
        version: '',
        enabled: false,
        compatible: false,
        error: 'Manifest name `broken` does not match its directory',
        modifiedAtMs: null,
      }),
      entry('mine', {
        dangerous: true,
        platforms: [],
        compatible: false,
        requiresTools: ['mcp.files.read'],
        unavailableReasons: ['Required tool `mcp.files.read` is unavailable'],
      }),
      entry('shipped', { reserved: true }),
    ]);
    await renderAppAt('/skills/');
    await screen.findByText('About mine');
    const mine = within(row('mine'));
    expect(mine.getByText('Dangerous')).toBeInTheDocument();
    expect(mine.getByText('Not for this system')).toBeInTheDocument();
    expect(mine.getByText('Platforms: no platform')).toBeInTheDocument();
    expect(mine.getByText('Required tool `mcp.files.read` is unavailable')).toBeInTheDocument();
    expect(mine.getByText('Not offered to the agent')).toBeInTheDocument();
    expect(mine.getByRole('button', { name: 'Edit' })).toBeInTheDocument();

    const shipped = within(row('shipped'));
    expect(shipped.getByText('Built-in')).toBeInTheDocument();
    expect(shipped.queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(shipped.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(shipped.getByRole('button', { name: 'Export' })).toBeInTheDocument();
    expect(shipped.getByText('Offered to the agent')).toBeInTheDocument();

    const broken = within(row('Broken'));
    expect(broken.getByRole('alert').textContent).toBe(
      'Manifest name `broken` does not match its directory',
    );
    expect(broken.queryByRole('checkbox')).toBeNull();
    expect(broken.queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(broken.getByRole('button', { name: 'Delete' })).toBeInTheDocument();
  });

  it('imports the file the open dialog answers and shows the new skill', async () => {
    let rows = [entry('one')];
    bridge.on('agent_list_skills', () => rows);
    bridge.on('open_dialog', () => '/home/u/Downloads/two.skill');
    bridge.on('agent_import_skill', () => {
      rows = [entry('one'), entry('two')];
      return detail('two', '# Steps\n\n<img src=x onerror=alert(1)> stays text');
    });
    await renderAppAt('/skills/');
    await screen.findByText('About one');
    fireEvent.click(screen.getByRole('button', { name: 'Import file' }));
    await screen.findByText('Imported two.');
    expect(bridge.callsOf('open_dialog')[0]!.args).toEqual({
      options: {
        multiple: false,
        title: 'Import file',
        filters: [{ name: 'Skill, archive or Markdown', extensions: ['skill', 'zip', 'md'] }],
      },
    });
    expect(bridge.callsOf('agent_import_skill')[0]!.args).toEqual({
      sourcePath: '/home/u/Downloads/two.skill',
    });
    await waitFor(() => expect(row('two')).toBeTruthy());
    // The imported body is shown as Markdown, its raw HTML as text.
    const shown = document.querySelector('[data-skill-detail="two"]')!;
    expect(shown.querySelector('h3')?.textContent).toBe('Steps');
    expect(shown.querySelector('img')).toBeNull();
    expect(shown.textContent).toContain('<img src=x onerror=alert(1)> stays text');
  });

  it('imports a folder, does nothing when the dialog is dismissed, and shows the host’s error', async () => {
    bridge.on('agent_list_skills', () => []);
    let answer: string | null = null;
    bridge.on('open_dialog', () => answer);
    bridge.on('agent_import_skill', () => {
      throw 'Archive contains an unsafe path';
    });
    await renderAppAt('/skills/');
    await screen.findByText('No skills yet. Create one or import a .skill archive.');
    fireEvent.click(screen.getByRole('button', { name: 'Import folder' }));
    await waitFor(() => expect(bridge.callsOf('open_dialog')).toHaveLength(1));
    expect(bridge.callsOf('open_dialog')[0]!.args).toEqual({
      options: { directory: true, multiple: false, title: 'Import folder' },
    });
    expect(bridge.callsOf('agent_import_skill')).toHaveLength(0);

    answer = '/tmp/crafted.zip';
    fireEvent.click(screen.getByRole('button', { name: 'Import file' }));
    expect((await screen.findByRole('alert')).textContent).toContain(
      'Archive contains an unsafe path',
    );
  });

  it('exports to the path the save dialog answers', async () => {
    bridge.on('agent_list_skills', () => [entry('trip')]);
    const answers: (string | null)[] = [null, '/home/u/trip.skill'];
    bridge.on('save_dialog', () => answers.shift() ?? null);
    bridge.on('agent_export_skill', () => null);
    await renderAppAt('/skills/');
    await screen.findByText('About trip');
    const exportButton = within(row('trip')).getByRole('button', { name: 'Export' });
    fireEvent.click(exportButton);
    await waitFor(() => expect(bridge.callsOf('save_dialog')).toHaveLength(1));
    expect(bridge.callsOf('agent_export_skill')).toHaveLength(0);
    fireEvent.click(exportButton);
    await screen.findByText('Exported to /home/u/trip.skill.');
    expect(bridge.callsOf('save_dialog')[1]!.args).toEqual({
      options: {
        defaultPath: 'trip.skill',
        filters: [{ name: 'Skill archive', extensions: ['skill'] }],
      },
    });
    expect(bridge.callsOf('agent_export_skill')[0]!.args).toEqual({
      name: 'trip',
      targetPath: '/home/u/trip.skill',
    });
  });

  it('deletes only after the confirmation', async () => {
    let rows = [entry('gone')];
    bridge.on('agent_list_skills', () => rows);
    bridge.on('agent_delete_skill', () => {
      rows = [];
      return null;
    });
    await renderAppAt('/skills/');
    await screen.findByText('About gone');
    fireEvent.click(within(row('gone')).getByRole('button', { name: 'Delete' }));
    expect(bridge.callsOf('agent_delete_skill')).toHaveLength(0);
    fireEvent.click(within(row('gone')).getByRole('button', { name: 'Cancel' }));
    expect(within(row('gone')).queryByText('Delete gone and all its files?')).toBeNull();
    fireEvent.click(within(row('gone')).getByRole('button', { name: 'Delete' }));
    within(row('gone')).getByText('Delete gone and all its files?');
    fireEvent.click(within(row('gone')).getAllByRole('button', { name: 'Delete' })[0]!);
    await waitFor(() => expect(document.querySelector('tr[data-skill="gone"]')).toBeNull());
    expect(bridge.callsOf('agent_delete_skill')[0]!.args).toEqual({ name: 'gone' });
  });
});
