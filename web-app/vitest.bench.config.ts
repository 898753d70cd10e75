import { defineConfig } from 'vitest/config';

// The page's Chromium benchmarks: run by hand (npm run bench:page after npm run build), never in CI.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.test.ts'],
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
