import { describe, expect, it } from 'vitest';
import { scaledSize } from './image-scale';

describe('the size an attached image is sent at', () => {
  it.each([
    ['a wide image over the limit', 3000, 1000, 2048, { width: 2048, height: 683 }],
    ['a tall image over the limit', 1000, 3000, 2048, { width: 683, height: 2048 }],
    ['a square image over the limit', 4096, 4096, 1024, { width: 1024, height: 1024 }],
    // The shorter side never rounds away to nothing.
    ['a thin strip', 10_000, 2, 100, { width: 100, height: 1 }],
    ['a fractional limit counts in whole pixels', 300, 200, 150.9, { width: 150, height: 100 }],
    ['an image whose longer side is the limit', 2048, 1000, 2048, null],
    ['an image within the limit', 800, 600, 2048, null],
    ['a limit of 0 keeps every image', 9000, 9000, 0, null],
    ['a limit that is no number keeps every image', 9000, 9000, Number.NaN, null],
  ])('%s', (_name, width, height, limit, size) => {
    expect(scaledSize(width, height, limit)).toEqual(size);
  });
});
