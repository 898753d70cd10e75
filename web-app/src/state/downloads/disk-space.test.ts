import { describe, expect, it, vi } from 'vitest';
import {
  catalogSizeBytes,
  checkFreeSpace,
  MIN_HEADROOM,
  NotEnoughSpaceError,
  requiredFreeSpace,
  type DiskSpaceInfo,
  type FreeSpaceReport,
  type SpaceHost,
} from './disk-space';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

describe('the room a download needs', () => {
  it.each([
    ['100 GiB, nothing on disk: 2 % headroom', 100 * GiB, 0, 100 * GiB + 2 * Math.floor(GiB)],
    ['10 GiB, nothing on disk: the least headroom', 10 * GiB, 0, 10 * GiB + 512 * MiB],
    ['10 GiB, 4 GiB already there', 10 * GiB, 4 * GiB, 6 * GiB + 512 * MiB],
    ['a download that is complete', 10 * GiB, 10 * GiB, 0],
    ['nothing to download', 0, 0, 0],
  ])('%s', (_name, total, credited, required) => {
    expect(requiredFreeSpace(total, credited)).toBe(required);
  });

  it.each([
    ['4.4 GB', 4_350_000_000],
    ['0.5 MB', 450_000],
    ['812 MB', 811_500_000],
    ['1.25 TB', 1_245_000_000_000],
    ['12 B', 11],
    ['Unknown size', 0],
    ['', 0],
    [undefined, 0],
  ])('a catalogue size of %s is at least %i bytes', (text, bytes) => {
    expect(catalogSizeBytes(text)).toBe(bytes);
  });
});

function spaceHost(
  disk: DiskSpaceInfo | Error,
  report: FreeSpaceReport | Error = { available: null, headroom: MIN_HEADROOM },
) {
  const asked: string[] = [];
  const host: SpaceHost = {
    diskSpace: (path) => {
      asked.push(`disk ${path}`);
      return disk instanceof Error ? Promise.reject(disk.message) : Promise.resolve(disk);
    },
    freeSpace: () => {
      asked.push('free');
      return report instanceof Error ? Promise.reject(report.message) : Promise.resolve(report);
    },
  };
  return { host, asked };
}

const volume = (free: number): DiskSpaceInfo => ({
  free_bytes: free,
  total_bytes: 500 * GiB,
  fs_name: 'ext4',
  volume_root: '/home',
});

describe('the free-space check before a download', () => {
  it('measures the target and refuses a download that does not fit, naming the figures', async () => {
    const { host, asked } = spaceHost(volume(2 * GiB));
    const refusal = await checkFreeSpace(host, 'llamacpp/models/m/m.gguf', 4 * GiB).catch(
      (e: unknown) => e,
    );
    expect(asked).toContain('disk llamacpp/models/m/m.gguf');
    expect(refusal).toBeInstanceOf(NotEnoughSpaceError);
    const e = refusal as NotEnoughSpaceError;
    expect(e.required).toBe(4 * GiB + 512 * MiB);
    expect(e.available).toBe(2 * GiB);
    expect(e.message).toBe('Not enough free disk space: 4.8 GB needed, 2.1 GB available on /home');
    expect(e.text).toEqual({
      key: 'downloads:notEnoughSpaceOn',
      params: { needed: '4.8 GB', available: '2.1 GB', volume: '/home' },
    });
  });

  it('lets a download through that fits with its headroom, and not one byte less', async () => {
    const required = 4 * GiB + 512 * MiB;
    await expect(checkFreeSpace(spaceHost(volume(required)).host, 'a', 4 * GiB)).resolves.toEqual({
      required,
      available: required,
    });
    await expect(
      checkFreeSpace(spaceHost(volume(required - 1)).host, 'a', 4 * GiB),
    ).rejects.toBeInstanceOf(NotEnoughSpaceError);
  });

  it('takes the headroom the host reports', async () => {
    const { host } = spaceHost(volume(10 * GiB), { available: 10 * GiB, headroom: 8 * GiB });
    await expect(checkFreeSpace(host, 'a', 3 * GiB)).rejects.toMatchObject({
      required: 11 * GiB,
    });
  });

  it('credits the bytes a resume already has', async () => {
    const { host } = spaceHost(volume(3 * GiB));
    await expect(checkFreeSpace(host, 'a', 6 * GiB)).rejects.toBeInstanceOf(NotEnoughSpaceError);
    await expect(checkFreeSpace(host, 'a', 6 * GiB, 4 * GiB)).resolves.toMatchObject({
      available: 3 * GiB,
    });
  });

  it("uses the data folder's figure when the target cannot be measured", async () => {
    const { host } = spaceHost(new Error('Could not determine the volume of /x: gone'), {
      available: GiB,
      headroom: MIN_HEADROOM,
    });
    const refusal = await checkFreeSpace(host, '/x/m.gguf', GiB).catch((e: unknown) => e);
    expect(refusal).toMatchObject({ available: GiB, volume: null });
    expect((refusal as NotEnoughSpaceError).text.key).toBe('downloads:notEnoughSpace');
  });

  it('lets the download try when nothing can be measured; the host guards it then', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { host } = spaceHost(new Error('no volume'), new Error('Command not found'));
    await expect(checkFreeSpace(host, 'a', 100 * GiB)).resolves.toEqual({
      required: 100 * GiB + 2 * Math.floor(GiB),
      available: null,
    });
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it('asks nothing for a download of unknown size or one already complete', async () => {
    const { host, asked } = spaceHost(volume(0));
    await checkFreeSpace(host, 'a', 0);
    await checkFreeSpace(host, 'a', GiB, GiB);
    expect(asked).toEqual([]);
  });
});
