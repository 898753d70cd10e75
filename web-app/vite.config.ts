import { defineConfig } from 'vitest/config';
import { generatedFilesPlugin } from './scripts/vite-plugin-generated-files';

export default defineConfig({
  plugins: [generatedFilesPlugin()],
  esbuild: { jsx: 'automatic' },
  define: {
    __RELEASE_ID__: JSON.stringify(process.env.QC_RELEASE_ID ?? '0'.repeat(40)),
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    sourcemap: false,
    target: 'es2022',
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'scripts/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // A loaded machine can take seconds to import every locale; nothing here measures speed.
    testTimeout: 30_000,
  },
});
