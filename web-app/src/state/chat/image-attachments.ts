/**
 * Images attached to a chat message: a file picked on disk, read through the host in pieces,
 * recognised by its leading bytes, scaled down when its longer side is over the user's limit,
 * and carried in the message as a data URL.
 */
import { FileTooLargeError, readFileBytes, type ChunkReader } from '../files/file-bytes';
import { browserImageDecoder, scaledSize, type ImageDecoder } from './image-scale';

export interface ImageAttachment {
  name: string;
  mime: string;
  /** data:<mime>;base64,… */
  dataUrl: string;
  size: number;
}

/** The file kinds the picker offers; the bytes decide whether a file is one of them. */
export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp'];

const ascii = (bytes: Uint8Array, from: number, text: string) =>
  [...text].every((c, i) => bytes[from + i] === c.charCodeAt(0));

/** The image type the leading bytes announce, or null when they announce none we send. */
export function imageMime(bytes: Uint8Array): string | null {
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (png.every((b, i) => bytes[i] === b)) return 'image/png';
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  if (ascii(bytes, 0, 'GIF87a') || ascii(bytes, 0, 'GIF89a')) return 'image/gif';
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'WEBP')) return 'image/webp';
  return null;
}

export function base64(bytes: Uint8Array): string {
  let binary = '';
  // Pieces keep String.fromCharCode within the engine's argument limit.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).pop() ?? path;
}

/**
 * Reads one picked image; a file that is too large or no image is refused with a sentence.
 * With `maxSidePx` above 0 the image is decoded: one the browser cannot decode is refused like a
 * file that is no image, one within the limit is carried byte for byte, and a larger one is
 * scaled down so that its longer side is the limit. A JPEG stays a JPEG, a PNG a PNG, a WebP a
 * WebP where the canvas can write it (else a PNG). A GIF is carried as it is whatever its size:
 * the canvas cannot write GIF, and a redrawn GIF would be the first frame of an animation only.
 */
export async function readImageAttachment(
  path: string,
  options: { maxMb: number; maxSidePx?: number; read?: ChunkReader; decode?: ImageDecoder },
): Promise<ImageAttachment> {
  const name = fileName(path);
  let bytes: Uint8Array;
  try {
    bytes = await readFileBytes(path, {
      maxBytes: options.maxMb * 1024 * 1024,
      ...(options.read ? { read: options.read } : {}),
    });
  } catch (error) {
    if (error instanceof FileTooLargeError) {
      throw new Error(
        `${name} is larger than ${options.maxMb} MB, the most an attachment may have.`,
      );
    }
    throw error;
  }
  const notAnImage = `${name} is not a PNG, JPEG, GIF or WebP image.`;
  const mime = imageMime(bytes);
  if (!mime) throw new Error(notAnImage);
  const carried = (type: string, content: Uint8Array): ImageAttachment => ({
    name,
    mime: type,
    dataUrl: `data:${type};base64,${base64(content)}`,
    size: content.byteLength,
  });
  const limit = options.maxSidePx ?? 0;
  if (!(limit > 0)) return carried(mime, bytes);
  const image = await (options.decode ?? browserImageDecoder)(bytes, mime);
  if (!image) throw new Error(notAnImage);
  try {
    const size = mime === 'image/gif' ? null : scaledSize(image.width, image.height, limit);
    if (!size) return carried(mime, bytes);
    const scaled = await image.encode(size, mime);
    return carried(scaled.mime, scaled.bytes);
  } finally {
    image.close();
  }
}
