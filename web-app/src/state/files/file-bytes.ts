/**
 * A local file's bytes, read through the host in pieces: the host answers at most 8 MiB per
 * read_file_chunk call, so a larger file takes one call per piece with growing offsets.
 */
import { invoke } from '../../bridge/bridge';

/** The most the host answers per call. */
export const CHUNK_BYTES = 8 * 1024 * 1024;

/** One read of up to `length` bytes at `offset`; fewer bytes only at the end of the file. */
export type ChunkReader = (path: string, offset: number, length: number) => Promise<ArrayBuffer>;

export const hostChunkReader: ChunkReader = (path, offset, length) =>
  invoke<ArrayBuffer>('read_file_chunk', { path, offset, length });

export class FileTooLargeError extends Error {
  constructor(
    readonly path: string,
    readonly limit: number,
  ) {
    super(`${path} is larger than ${limit} bytes.`);
    this.name = 'FileTooLargeError';
  }
}

/**
 * Reads the whole file. With `maxBytes`, a file longer than that is refused as soon as the
 * first byte past the limit arrives, so that a huge file is never read whole.
 */
export async function readFileBytes(
  path: string,
  options: { maxBytes?: number; read?: ChunkReader } = {},
): Promise<Uint8Array> {
  const read = options.read ?? hostChunkReader;
  const limit = options.maxBytes;
  const pieces: Uint8Array[] = [];
  let offset = 0;
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    const wanted = limit === undefined ? CHUNK_BYTES : Math.min(CHUNK_BYTES, limit + 1 - offset);
    const piece = new Uint8Array(await read(path, offset, wanted));
    if (piece.byteLength > 0) pieces.push(piece);
    offset += piece.byteLength;
    if (limit !== undefined && offset > limit) throw new FileTooLargeError(path, limit);
    // A short answer is the end of the file.
    if (piece.byteLength < wanted) break;
  }
  if (pieces.length === 1) return pieces[0]!;
  const whole = new Uint8Array(offset);
  let at = 0;
  for (const piece of pieces) {
    whole.set(piece, at);
    at += piece.byteLength;
  }
  return whole;
}
