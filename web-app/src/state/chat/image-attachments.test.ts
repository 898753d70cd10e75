import { describe, expect, it } from 'vitest';
import type { ChunkReader } from '../files/file-bytes';
import { imageMime, readImageAttachment } from './image-attachments';

const bytes = (...values: (number | string)[]) =>
  new Uint8Array(
    values.flatMap((v) => (typeof v === 'string' ? [...v].map((c) => c.charCodeAt(0)) : [v])),
  );

const PNG = bytes(0x89, 'PNG', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'IHDR');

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
