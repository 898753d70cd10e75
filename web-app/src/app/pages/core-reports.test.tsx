/**
 * What the pages show of the core's relayed reports: accelerators on the hardware page, an
 * engine's state on the provider pages, an environment's beside the project's secure
 * environment, and remote access on the remote LAN page; and nothing where no report came.
 */
import { act, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { HostEvents } from '../../protocol/events';
import { applyCoreEvent, useCoreState } from '../../state/core-state/core-state';

let bridge: FakeBridge;

const NO_ROUTE = (method: string, path: string) => ({
  code: 'ROUTE_NOT_FOUND',
  message: `This core has no route ${method} /quorix/v1${path}.`,
});

/** A core that serves only the routes given; every other answers as our core does. */
function core(routes: Record<string, () => unknown>) {
  bridge.on('quorix_core_call', ({ method, path }) => {
    const handler = routes[`${String(method)} ${String(path)}`];
    return handler ? handler() : Promise.reject(NO_ROUTE(String(method), String(path)));
  });
}

const report = (event: string, payload: unknown) => act(() => applyCoreEvent(event, payload));

beforeEach(() => {
  useCoreState.setState(useCoreState.getInitialState(), true);
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_velmo_data_folder_path', () => '/home/u/.local/share/quorix');
  bridge.on('exists_sync', () => false);
  bridge.on('plugin:hardware|get_system_info', () => ({ os_name: 'Debian 12', gpus: [] }));
  bridge.on('plugin:hardware|get_system_usage', () => ({
    cpu: 1,
    used_memory: 1,
    total_memory: 2,
    gpus: [],
  }));
  core({});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(tearDownApp);

describe('the hardware page', () => {
  const accelerators = () => document.querySelector('[data-runtime]')?.closest('section');

  it("shows LiteRT-LM's reported accelerators, and follows a newer report", async () => {
    report(HostEvents.litertLmAccelerators, {
      accelerators: ['cpu', 'gpu'],
      preferred: 'gpu',
      devices: [{ id: 'gpu0', name: 'Test GPU' }],
    });
    await renderAppAt('/settings/hardware');
    const section = await screen.findByRole('heading', { name: 'Accelerators' });
    const card = section.closest('section')!;
    expect(within(card).getByRole('heading', { name: 'LiteRT-LM' })).toBeInTheDocument();
    const rows = [...card.querySelectorAll('tr')].map((r) => r.textContent);
    expect(rows).toEqual([
      'acceleratorscpu, gpu',
      'preferredgpu',
      'devices[{"id":"gpu0","name":"Test GPU"}]',
    ]);
    report(HostEvents.litertLmAccelerators, { accelerators: ['cpu'] });
    expect([...card.querySelectorAll('tr')].map((r) => r.textContent)).toEqual(['acceleratorscpu']);
  });

  it.each([
    ['no report came', []],
    [
      'only a Foundry Local report came',
      [[HostEvents.foundryLocalAccelerators, { accelerators: ['foundry-npu-7'] }]],
    ],
  ] as [string, [string, unknown][]][])('shows no accelerators when %s', async (_, events) => {
    for (const [event, payload] of events) report(event, payload);
    await renderAppAt('/settings/hardware');
    expect(await screen.findByText('Debian 12')).toBeInTheDocument();
    expect(screen.queryByText('Accelerators')).toBeNull();
    expect(accelerators()).toBeUndefined();
    expect(document.body.textContent).not.toContain('foundry-npu-7');
  });

  it('leaves a Foundry Local report out beside a LiteRT-LM one', async () => {
    report(HostEvents.foundryLocalAccelerators, { accelerators: ['foundry-npu-7'] });
    report(HostEvents.litertLmAccelerators, { accelerators: ['gpu'] });
    await renderAppAt('/settings/hardware');
    await screen.findByRole('heading', { name: 'Accelerators' });
    expect([...document.querySelectorAll('[data-runtime]')].map((e) => e.textContent)).toEqual([
      'LiteRT-LMacceleratorsgpu',
    ]);
    expect(document.body.textContent).not.toContain('foundry-npu-7');
  });
});

describe('the provider pages', () => {
  const ENGINE = { engine: 'llamacpp', status: 'ready', version: 'b5000', error: null };

  it("list each engine's reported state beside it, and nothing for one without a report", async () => {
    report(HostEvents.engineChanged, ENGINE);
    await renderAppAt('/settings/providers/');
    const row = (await screen.findByRole('link', { name: 'llamacpp' })).closest('li')!;
    expect(row.querySelector('[data-engine="llamacpp"]')).toHaveTextContent(
      /^status: ready · version: b5000$/,
    );
    expect(document.querySelectorAll('[data-engine]')).toHaveLength(1);
    report(HostEvents.engineChanged, { id: 'litert-lm', status: 'installing' });
    const litert = screen.getByRole('link', { name: 'litert-lm' }).closest('li')!;
    expect(litert.querySelector('[data-engine]')).toHaveTextContent(/^status: installing$/);
  });

  it("shows the provider's own engine report and no other", async () => {
    report(HostEvents.engineChanged, ENGINE);
    report(HostEvents.engineChanged, { engine: 'mlx', status: 'missing' });
    await renderAppAt('/settings/providers/llamacpp');
    const table = await screen.findByRole('table', { name: 'Engine status' });
    expect([...table.querySelectorAll('tr')].map((r) => r.textContent)).toEqual([
      'statusready',
      'versionb5000',
    ]);
    expect(document.body.textContent).not.toContain('missing');
  });

  it('shows no engine status before a report of that engine came', async () => {
    report(HostEvents.engineChanged, { engine: 'mlx', status: 'missing' });
    await renderAppAt('/settings/providers/llamacpp');
    expect(await screen.findByText('This engine runs no model now.')).toBeInTheDocument();
    expect(screen.queryByText('Engine status')).toBeNull();
    // A report that names only the engine says nothing to show either.
    report(HostEvents.engineChanged, { engine: 'llamacpp' });
    expect(screen.queryByText('Engine status')).toBeNull();
  });
});

describe("the project's secure environment", () => {
  beforeEach(() => {
    bridge.on('secure_env_list', () => ({
      p1: { folders: [], network: false, allowedMcpServers: [] },
    }));
    bridge.on('get_mcp_configs', () => JSON.stringify({ mcpServers: {} }));
  });

  it("shows the core's latest report of this project's environment", async () => {
    report(HostEvents.environmentChanged, { environment_id: 'p1', status: 'preparing' });
    report(HostEvents.environmentChanged, { environment_id: 'p2', status: 'broken' });
    await renderAppAt('/project/p1');
    await screen.findByRole('form', { name: 'Secure environment' });
    const shown = () => document.querySelector('[data-environment]');
    expect(shown()).toHaveTextContent(/^The core reports: status: preparing$/);
    report(HostEvents.environmentChanged, { environment_id: 'p1', status: 'ready' });
    expect(shown()).toHaveTextContent(/^The core reports: status: ready$/);
    expect(document.body.textContent).not.toContain('broken');
  });

  it('shows no report when none came for this project', async () => {
    report(HostEvents.environmentChanged, { id: 'p2', status: 'ready' });
    await renderAppAt('/project/p1');
    await screen.findByRole('form', { name: 'Secure environment' });
    expect(document.querySelector('[data-environment]')).toBeNull();
    expect(document.body.textContent).not.toContain('The core reports');
  });
});

describe('the remote access page', () => {
  const section = () => screen.getByRole('heading', { name: 'Remote access' }).closest('section')!;

  it('shows the relayed status where the core does not serve the route', async () => {
    await renderAppAt('/settings/remote-lan');
    await within(section()).findByText('Remote access is not offered by this installation.');
    report(HostEvents.remoteAccessStatus, { running: true, url: 'https://r.example' });
    expect(within(section()).getByText(/^Running/)).toHaveTextContent(
      'Running — https://r.example',
    );
    expect(section().textContent).not.toContain('not offered');
    expect(within(section()).getByRole('button', { name: 'Stop' })).toBeInTheDocument();
  });

  it('shows the relayed status beside the failure of the read', async () => {
    report(HostEvents.remoteAccessStatus, { running: false });
    bridge.on('quorix_core_call', () =>
      Promise.reject({ code: 'CORE_NOT_RUNNING', message: 'The Quorix Chat core is not running.' }),
    );
    await renderAppAt('/settings/remote-lan');
    await waitFor(() =>
      expect(within(section()).getByRole('alert')).toHaveTextContent(
        'The Quorix Chat core is not running.',
      ),
    );
    expect(within(section()).getByText('Stopped')).toBeInTheDocument();
  });

  it("shows the route's answer, read after the relayed status", async () => {
    report(HostEvents.remoteAccessStatus, { running: true, url: 'https://old.example' });
    core({ 'GET /remote-access': () => ({ running: false, url: null }) });
    await renderAppAt('/settings/remote-lan');
    expect(await within(section()).findByText('Stopped')).toBeInTheDocument();
    expect(section().textContent).not.toContain('old.example');
  });
});
