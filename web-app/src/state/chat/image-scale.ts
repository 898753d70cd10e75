/**
 * Scaling an attached image down to the largest side the user allows, with the browser's own
 * decoder and canvas. The pixel work sits behind `ImageDecoder`, so that the decision (keep the
 * bytes, scale, refuse) can be exercised without a canvas.
 */

export interface Size {
  width: number;
  height: number;
}

/**
 * The size to send an image of `width` x `height` at when its longer side may be at most
 * `limit` pixels: the longer side becomes the limit and the shorter keeps the aspect ratio (at
 * least one pixel). Null when the image is sent as it is: within the limit, or a limit of 0 (or
 * anything not positive), which keeps every image as it is.
 */
export function scaledSize(width: number, height: number, limit: number): Size | null {
  if (!(limit > 0) || !(width > 0) || !(height > 0)) return null;
  const side = Math.max(1, Math.floor(limit));
  const longer = Math.max(width, height);
  if (longer <= side) return null;
  const shorter = (n: number) => Math.max(1, Math.round((n * side) / longer));
  return width >= height
    ? { width: side, height: shorter(height) }
    : { width: shorter(width), height: side };
}

/** A decoded image, able to draw itself at another size in an encoded form. */
export interface DecodedImage extends Size {
  /**
   * The image drawn at `size`, encoded as `mime` where the canvas can write that type; the
   * answer names the type it was written in (PNG where the canvas cannot write the one asked).
   */
  encode(size: Size, mime: string): Promise<{ mime: string; bytes: Uint8Array }>;
  close(): void;
}

/** Decodes an image file's bytes; null when the browser cannot decode them. */
export type ImageDecoder = (bytes: Uint8Array, mime: string) => Promise<DecodedImage | null>;

/** JPEG's usual quality: a photo scaled down loses no visible detail to the encoder. */
const JPEG_QUALITY = 0.92;

async function drawScaled(
  source: ImageBitmap,
  size: Size,
  mime: string,
): Promise<{ mime: string; bytes: Uint8Array }> {
  const quality = mime === 'image/jpeg' ? JPEG_QUALITY : undefined;
  let blob: Blob | null;
  // A web view without OffscreenCanvas still has the document's canvas.
  if (typeof OffscreenCanvas !== 'undefined') {
    const canvas = new OffscreenCanvas(size.width, size.height);
    const context = canvas.getContext('2d');
    if (!context) throw new Error('The page has no canvas to scale the image on.');
    context.imageSmoothingQuality = 'high';
    context.drawImage(source, 0, 0, size.width, size.height);
    blob = await canvas.convertToBlob({ type: mime, quality });
  } else {
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('The page has no canvas to scale the image on.');
    context.imageSmoothingQuality = 'high';
    context.drawImage(source, 0, 0, size.width, size.height);
    blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, mime, quality));
  }
  if (!blob) throw new Error('The scaled image could not be encoded.');
  return { mime: blob.type || 'image/png', bytes: new Uint8Array(await blob.arrayBuffer()) };
}

/** The browser's decoder (createImageBitmap) and canvas. */
export const browserImageDecoder: ImageDecoder = async (bytes, mime) => {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: mime }));
  } catch {
    return null;
  }
  return {
    width: bitmap.width,
    height: bitmap.height,
    encode: (size, type) => drawScaled(bitmap, size, type),
    close: () => bitmap.close(),
  };
};
