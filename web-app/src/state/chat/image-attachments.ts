/**
 * Images attached to a chat message: a file picked on disk, read through the host in pieces,
 * recognised by its leading bytes and carried in the message as a data URL.
 */
import { FileTooLargeError, readFileBytes, type ChunkReader } from '../files/file-bytes';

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

/** Reads one picked image; a file that is too large or no image is refused with a sentence. */
export async function readImageAttachment(
  path: string,
  options: { maxMb: number; read?: ChunkReader },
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
  const mime = imageMime(bytes);
  if (!mime) throw new Error(`${name} is not a PNG, JPEG, GIF or WebP image.`);
  return { name, mime, dataUrl: `data:${mime};base64,${base64(bytes)}`, size: bytes.byteLength };
}
