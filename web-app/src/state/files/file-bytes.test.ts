import { describe, expect, it } from 'vitest';
import { CHUNK_BYTES, FileTooLargeError, readFileBytes, type ChunkReader } from './file-bytes';

const MiB = 1024 * 1024;

/** A file of `size` bytes (byte i is i mod 251) that answers like the host: at most 8 MiB. */
function fakeFile(size: number) {
  const calls: [number, number][] = [];
  const read: ChunkReader = async (_path, offset, length) => {
    calls.push([offset, length]);
    expect(length).toBeGreaterThan(0);
    const n = Math.max(0, Math.min(length, size - offset, CHUNK_BYTES));
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = (offset + i) % 251;
    return out.buffer;
  };
  return { read, calls };
}

const intact = (bytes: Uint8Array) => bytes.every((b, i) => b === i % 251);

describe('reading a file in 8 MiB pieces', () => {
  it.each([
    ['an empty file', 0, [[0, CHUNK_BYTES]]],
    ['a small file', 10, [[0, CHUNK_BYTES]]],
    // A full piece may be followed by more; the next call answers nothing.
    [
      'exactly one piece',
      CHUNK_BYTES,
      [
        [0, CHUNK_BYTES],
        [CHUNK_BYTES, CHUNK_BYTES],
      ],
    ],
    [
      'one byte past a piece',
      CHUNK_BYTES + 1,
      [
        [0, CHUNK_BYTES],
        [CHUNK_BYTES, CHUNK_BYTES],
      ],
    ],
    [
      'two and a half pieces',
      20 * MiB,
      [
        [0, CHUNK_BYTES],
        [CHUNK_BYTES, CHUNK_BYTES],
        [2 * CHUNK_BYTES, CHUNK_BYTES],
      ],
    ],
  ])('%s: calls with growing offsets and keeps every byte', async (_name, size, calls) => {
    const file = fakeFile(size);
    const bytes = await readFileBytes('/data/f.bin', { read: file.read });
    expect(file.calls).toEqual(calls);
    expect(bytes.byteLength).toBe(size);
    expect(intact(bytes)).toBe(true);
  });

  it.each([
    ['at the limit', 10, 10, true],
    ['one byte over', 11, 10, false],
    ['a large file far over a small limit', 30 * MiB, 1 * MiB, false],
  ])('with a limit, a file %s', async (_name, size, limit, fits) => {
    const file = fakeFile(size);
    const reading = readFileBytes('/data/f.bin', { read: file.read, maxBytes: limit });
    if (fits) {
      expect((await reading).byteLength).toBe(size);
    } else {
      await expect(reading).rejects.toBeInstanceOf(FileTooLargeError);
    }
    // Never more than one byte past the limit is asked for.
    const asked = Math.max(...file.calls.map(([o, l]) => o + l));
    expect(asked).toBeLessThanOrEqual(limit + 1);
  });

  it('passes a failing read on', async () => {
    const read: ChunkReader = () =>
      Promise.reject(new Error('read_file_chunk error: path is a directory'));
    await expect(readFileBytes('/data', { read })).rejects.toThrow('path is a directory');
  });
});
