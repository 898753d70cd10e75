import { describe, expect, it } from 'vitest';
import type { ChunkReader } from '../files/file-bytes';
import { imageMime, readImageAttachment } from './image-attachments';
import type { ImageDecoder, Size } from './image-scale';

const bytes = (...values: (number | string)[]) =>
  new Uint8Array(
    values.flatMap((v) => (typeof v === 'string' ? [...v].map((c) => c.charCodeAt(0)) : [v])),
  );

const PNG = bytes(0x89, 'PNG', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'IHDR');

const JPEG = bytes(0xff, 0xd8, 0xff, 0xe0, 'JFIF');
const GIF = bytes('GIF89a', 1, 0);
const WEBP = bytes('RIFF', 0, 0, 0, 0, 'WEBPVP8 ');

const fileOf =
  (content: Uint8Array): ChunkReader =>
  async (_path, offset, length) =>
    content.slice(offset, offset + length).buffer;

describe('recognising an image by its leading bytes', () => {
  it.each([
    ['PNG', PNG, 'image/png'],
    ['JPEG', bytes(0xff, 0xd8, 0xff, 0xe0), 'image/jpeg'],
    ['GIF', bytes('GIF89a', 1, 0), 'image/gif'],
    ['WebP', bytes('RIFF', 0, 0, 0, 0, 'WEBPVP8 '), 'image/webp'],
    ['a RIFF that is no WebP', bytes('RIFF', 0, 0, 0, 0, 'WAVEfmt '), null],
    ['text named .png', bytes('hello'), null],
    ['an empty file', bytes(), null],
  ])('%s', (_name, content, mime) => {
    expect(imageMime(content)).toBe(mime);
  });
});

describe('reading a picked image', () => {
  it('carries the bytes as a data URL named after the file', async () => {
    const image = await readImageAttachment('/home/u/Pictures/cat.png', {
      maxMb: 1,
      read: fileOf(PNG),
    });
    expect(image).toMatchObject({ name: 'cat.png', mime: 'image/png', size: PNG.length });
    const decoded = Uint8Array.from(atob(image.dataUrl.split(',')[1]!), (c) => c.charCodeAt(0));
    expect(image.dataUrl.startsWith('data:image/png;base64,')).toBe(true);
    expect([...decoded]).toEqual([...PNG]);
  });

  it.each([
    [
      'a file that is no image',
      bytes('just text'),
      1,
      'notes.png is not a PNG, JPEG, GIF or WebP image.',
    ],
    [
      'an image over the attachment limit',
      new Uint8Array(1024 * 1024 + 1).fill(0x89),
      1,
      'notes.png is larger than 1 MB, the most an attachment may have.',
    ],
  ])('refuses %s with a sentence', async (_name, content, maxMb, message) => {
    await expect(
      readImageAttachment('C:\\Users\\u\\notes.png', { maxMb, read: fileOf(content) }),
    ).rejects.toThrow(message);
  });
});

/**
 * A decoder standing in for the browser's: the image has the given size, and the canvas writes
 * the types in `writes` (any other as PNG), answering the asked size and type as the bytes.
 */
function decoderOf(size: Size | null, writes = ['image/png', 'image/jpeg', 'image/webp']) {
  const seen = { decoded: [] as string[], encoded: [] as [Size, string][], closed: 0 };
  const decode: ImageDecoder = async (_bytes, mime) => {
    seen.decoded.push(mime);
    if (!size) return null;
    return {
      ...size,
      encode: async (target, type) => {
        seen.encoded.push([target, type]);
        const written = writes.includes(type) ? type : 'image/png';
        return { mime: written, bytes: bytes(`${target.width}x${target.height} ${written}`) };
      },
      close: () => void seen.closed++,
    };
  };
  return { decode, seen };
}

const text = (dataUrl: string) => atob(dataUrl.split(',')[1]!);

describe('scaling an attached image to the largest side allowed', () => {
  it.each([
    ['a wide PNG', 'cat.png', PNG, { width: 3000, height: 1000 }, 'image/png', '2048x683'],
    [
      'a tall JPEG stays JPEG',
      'cat.jpg',
      JPEG,
      { width: 1000, height: 4096 },
      'image/jpeg',
      '500x2048',
    ],
    [
      'a WebP stays WebP',
      'cat.webp',
      WEBP,
      { width: 2049, height: 2049 },
      'image/webp',
      '2048x2048',
    ],
  ])('%s over the limit is sent scaled down', async (_name, file, content, size, mime, drawn) => {
    const { decode, seen } = decoderOf(size);
    const image = await readImageAttachment(`/p/${file}`, {
      maxMb: 1,
      maxSidePx: 2048,
      read: fileOf(content),
      decode,
    });
    expect(image).toMatchObject({ name: file, mime });
    expect(image.dataUrl.startsWith(`data:${mime};base64,`)).toBe(true);
    expect(text(image.dataUrl)).toBe(`${drawn} ${mime}`);
    expect(image.size).toBe(`${drawn} ${mime}`.length);
    expect(seen.closed).toBe(1);
  });

  it('names the type the canvas wrote when it cannot write the one asked', async () => {
    const { decode, seen } = decoderOf({ width: 4000, height: 3000 }, ['image/png']);
    const image = await readImageAttachment('/p/cat.webp', {
      maxMb: 1,
      maxSidePx: 1000,
      read: fileOf(WEBP),
      decode,
    });
    expect(seen.encoded).toEqual([[{ width: 1000, height: 750 }, 'image/webp']]);
    expect(image.mime).toBe('image/png');
    expect(image.dataUrl.startsWith('data:image/png;base64,')).toBe(true);
  });

  it.each([
    ['an image within the limit', PNG, 'image/png', 2048],
    // The canvas cannot write GIF; a redrawn one would lose its animation.
    ['a GIF over the limit', GIF, 'image/gif', 100],
  ])('sends %s byte for byte', async (_name, content, mime, limit) => {
    const { decode, seen } = decoderOf({ width: 2048, height: 1536 });
    const image = await readImageAttachment('/p/a.img', {
      maxMb: 1,
      maxSidePx: limit,
      read: fileOf(content),
      decode,
    });
    expect(seen.decoded).toEqual([mime]);
    expect(seen.encoded).toEqual([]);
    expect(seen.closed).toBe(1);
    expect(image).toMatchObject({ mime, size: content.length });
    expect([...Uint8Array.from(text(image.dataUrl), (c) => c.charCodeAt(0))]).toEqual([...content]);
  });

  it('refuses a file the browser cannot decode as it refuses one that is no image', async () => {
    const { decode } = decoderOf(null);
    await expect(
      readImageAttachment('/p/broken.png', {
        maxMb: 1,
        maxSidePx: 2048,
        read: fileOf(PNG),
        decode,
      }),
    ).rejects.toThrow('broken.png is not a PNG, JPEG, GIF or WebP image.');
  });

  it('leaves every image undecoded with a limit of 0', async () => {
    const { decode, seen } = decoderOf(null);
    const image = await readImageAttachment('/p/cat.png', {
      maxMb: 1,
      maxSidePx: 0,
      read: fileOf(PNG),
      decode,
    });
    expect(seen.decoded).toEqual([]);
    expect(image.size).toBe(PNG.length);
  });

  it('lets an encoding failure through and still frees the decoded image', async () => {
    const { decode, seen } = decoderOf({ width: 5000, height: 10 });
    const failing: ImageDecoder = async (content, mime) => {
      const image = (await decode(content, mime))!;
      return { ...image, encode: () => Promise.reject(new Error('no canvas')) };
    };
    await expect(
      readImageAttachment('/p/cat.png', {
        maxMb: 1,
        maxSidePx: 100,
        read: fileOf(PNG),
        decode: failing,
      }),
    ).rejects.toThrow('no canvas');
    expect(seen.closed).toBe(1);
  });
});
