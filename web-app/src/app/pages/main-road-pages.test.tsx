import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { useCatalog } from '../../state/catalog/catalog-store';
import { BASELINE_CATALOG } from '../../state/catalog/baseline';

let bridge: FakeBridge;

const DATA = '/home/u/.local/share/quorix';
const GB = 1_000_000_000;
const HEADROOM = 536_870_912;
const volume = (free: number) => ({
  free_bytes: free,
  total_bytes: 500 * GB,
  fs_name: 'ext4',
  volume_root: '/home',
});
const MODELS = `${DATA}/llamacpp/models`;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_velmo_data_folder_path', () => DATA);
});

afterEach(tearDownApp);

describe('the llama.cpp provider page', () => {
  it('shows the host error where a command is not bound', async () => {
    bridge.on('exists_sync', () => false);
    await renderAppAt('/settings/providers/llamacpp');
    expect(
      await screen.findByText('Command plugin:llamacpp|get_local_installed_backends not found'),
    ).toBeInTheDocument();
    expect(await screen.findByText('No model file was found.')).toBeInTheDocument();
  });

  it('lists the models folder, reads the header and starts a model through the core', async () => {
    bridge.on('exists_sync', ({ args }) => (args as string[])[0] === MODELS);
    bridge.on('readdir_sync', ({ args }) => {
      const dir = (args as string[])[0];
      return dir === MODELS ? [`${MODELS}/tiny`] : [`${MODELS}/tiny/tiny.gguf`];
    });
    bridge.on('file_stat', ({ args }) => ({ isDirectory: args === `${MODELS}/tiny`, size: 1 }));
    // The shipped backend goes into the backends folder before the folder is listed.
    bridge.on('plugin:llamacpp|install_bundled_backend', () => ({
      installed: true,
      backend_string: 'b1/linux-cpu',
      version: 'b1',
      backend: 'linux-cpu',
    }));
    bridge.on('plugin:llamacpp|get_local_installed_backends', () => {
      expect(bridge.callsOf('plugin:llamacpp|install_bundled_backend')).toHaveLength(1);
      return [{ version: 'b1', backend: 'linux-cpu', order: 1 }];
    });
    bridge.on('plugin:llamacpp|prioritize_backends', () => ({
      backend_string: 'b1/linux-cpu',
      version: 'b1',
      backend_type: 'cpu',
    }));
    bridge.on('plugin:llamacpp|read_gguf_metadata', () => ({
      version: 3,
      tensor_count: 2,
      metadata: { 'general.architecture': 'llama', 'llama.context_length': '256' },
    }));
    bridge.on('quorix_core_call', () =>
      Promise.reject({ code: 'BINARY_NOT_FOUND', message: 'No llama-server in b1/linux-cpu.' }),
    );
    await renderAppAt('/settings/providers/llamacpp');
    const cell = await screen.findByText('tiny');
    const row = cell.closest('tr')!;
    expect(await within(row).findByText('llama · 256 tokens context')).toBeInTheDocument();
    expect(screen.getByLabelText('Backend in use')).toHaveValue('b1/linux-cpu');
    expect(bridge.callsOf('plugin:llamacpp|install_bundled_backend')[0]!.args).toEqual({
      backendsDir: `${DATA}/llamacpp/backends`,
    });

    await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Start' })));
    expect(await within(row).findByText('No llama-server in b1/linux-cpu.')).toBeInTheDocument();
    expect(bridge.callsOf('quorix_core_call')[0]!.args).toEqual({
      method: 'POST',
      path: '/models/tiny/load',
      body: {
        model_path: `${MODELS}/tiny/tiny.gguf`,
        backend_path: `${DATA}/llamacpp/backends/b1/linux-cpu`,
        provider: 'llamacpp',
        ctx_size: 256,
      },
    });
  });
});

describe('the hub', () => {
  it('downloads a file of the chosen model, listening before it asks', async () => {
    // No index snapshot comes with the baseline: the page builds one and says so.
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    useCatalog.setState({ status: 'success', source: 'baseline', catalog: BASELINE_CATALOG });
    bridge.on('download_files', () => new Promise(() => {}));
    bridge.on('get_disk_space_info', () => volume(200 * GB));
    bridge.on('get_download_free_space', () => ({ available: 200 * GB, headroom: HEADROOM }));
    const model = BASELINE_CATALOG.models[1]!;
    await renderAppAt(`/hub/${encodeURIComponent(model.model_name)}`);
    // The volume the models go to, as the host measured it.
    expect(
      await screen.findByText('200.0 GB free of 500.0 GB on /home (ext4)'),
    ).toBeInTheDocument();
    expect(bridge.callsOf('get_disk_space_info')[0]!.args).toEqual({ path: 'llamacpp/models' });
    const quant = model.quants[0]!;
    const row = (await screen.findByText(quant.path.split('/').pop()!)).closest('tr')!;
    await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Download' })));
    expect(await within(row).findByText(/Downloading/)).toBeInTheDocument();
    const taskId = 'model-QuorixChat_Corvid-1B-Instruct-Q4_K_M';
    const savePath = `llamacpp/models/QuorixChat_Corvid-1B-Instruct-Q4_K_M/${quant.path.split('/').pop()}`;
    // The file's own folder is measured before the download is asked for.
    expect(bridge.callsOf('get_disk_space_info')[1]!.args).toEqual({ path: savePath });
    const order = bridge.timeline.filter((e) => /download|onModelValidation|disk_space/.test(e));
    expect(order.slice(1)).toEqual([
      'invoke:get_disk_space_info',
      'invoke:get_download_free_space',
      `listen:download-${taskId}`,
      'listen:onModelValidationStarted',
      'invoke:download_files',
    ]);
    expect(bridge.callsOf('download_files')[0]!.args).toEqual({
      items: [
        {
          url: quant.path,
          save_path: savePath,
          model_id: 'QuorixChat_Corvid-1B-Instruct-Q4_K_M',
        },
      ],
      taskId,
      headers: {},
      resume: false,
    });
  });

  it('refuses a file larger than the free space, and starts no download', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    useCatalog.setState({ status: 'success', source: 'baseline', catalog: BASELINE_CATALOG });
    bridge.on('download_files', () => new Promise(() => {}));
    bridge.on('get_disk_space_info', () => volume(GB / 10));
    bridge.on('get_download_free_space', () => ({ available: GB / 10, headroom: HEADROOM }));
    // 4.4 GB in the catalogue: at least 4.35 GB and the headroom.
    const model = BASELINE_CATALOG.models[2]!;
    await renderAppAt(`/hub/${encodeURIComponent(model.model_name)}`);
    const quant = model.quants[0]!;
    const row = (await screen.findByText(quant.path.split('/').pop()!)).closest('tr')!;
    await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Download' })));
    expect(
      await within(row).findByText(
        'Not enough free disk space on /home: 4.9 GB needed, 100.0 MB available. The download was not started.',
      ),
    ).toBeInTheDocument();
    expect(bridge.callsOf('download_files')).toHaveLength(0);
    expect(bridge.listenerCount('download-model-ggml-org_lumen-7b-q4_k_m')).toBe(0);
    expect(within(row).getByRole('button', { name: 'Download' })).toBeInTheDocument();
  });

  it('says so when the free space cannot be measured, and the download still goes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    useCatalog.setState({ status: 'success', source: 'baseline', catalog: BASELINE_CATALOG });
    bridge.on('download_files', () => new Promise(() => {}));
    bridge.on('get_disk_space_info', () => Promise.reject('Could not determine the volume'));
    bridge.on('get_download_free_space', () => ({ available: null, headroom: HEADROOM }));
    const model = BASELINE_CATALOG.models[3]!;
    await renderAppAt(`/hub/${encodeURIComponent(model.model_name)}`);
    expect(
      await screen.findByText('The free disk space could not be measured.'),
    ).toBeInTheDocument();
    const row = (await screen.findByText(model.quants[0]!.path.split('/').pop()!)).closest('tr')!;
    await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Download' })));
    expect(await within(row).findByText(/Downloading/)).toBeInTheDocument();
    expect(bridge.callsOf('download_files')).toHaveLength(1);
  });
});
