import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { INTERRUPTED_KEY } from '../../state/downloads/downloads';

let bridge: FakeBridge;
const GB = 1_000_000_000;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('download_files', () => new Promise(() => {}));
  bridge.on('get_download_free_space', () => ({ available: GB, headroom: 536_870_912 }));
  bridge.on('get_disk_space_info', () => ({
    free_bytes: GB,
    total_bytes: 100 * GB,
    fs_name: 'ext4',
    volume_root: '/data',
  }));
});

afterEach(tearDownApp);

describe('the downloads page', () => {
  it('refuses a resume that no longer fits and keeps the stopped task', async () => {
    // 3 of 8 GB are on disk: 5 GB and the headroom are missing, 1 GB is free.
    localStorage.setItem(
      INTERRUPTED_KEY,
      JSON.stringify([
        {
          taskId: 'model-big',
          modelId: 'big',
          files: [
            {
              url: 'http://127.0.0.1:9/big.gguf',
              save_path: 'llamacpp/models/big/big.gguf',
              size: 0,
              model_id: 'big',
            },
          ],
          status: 'cancelled',
          transferred: 3 * GB,
          total: 8 * GB,
          expected: 8 * GB,
        },
      ]),
    );
    await renderAppAt('/downloads');
    const row = (await screen.findByText('big')).closest('li')!;
    await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Resume' })));
    expect(
      await within(row).findByText(
        'Not enough free disk space on /data: 5.5 GB needed, 1.0 GB available. The download was not started.',
      ),
    ).toBeInTheDocument();
    expect(bridge.callsOf('get_disk_space_info')[0]!.args).toEqual({
      path: 'llamacpp/models/big/big.gguf',
    });
    expect(bridge.callsOf('download_files')).toHaveLength(0);
    expect(within(row).getByText('Cancelled')).toBeInTheDocument();
  });
});
