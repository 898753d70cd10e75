import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { generatedFilesPlugin } from './scripts/vite-plugin-generated-files';

/**
 * KaTeX's stylesheet names each font in woff2, woff and ttf; every engine the page runs in reads
 * woff2, and a browser may still ask for the others, so only woff2 is kept.
 */
function mathFontsWoff2Only(): Plugin {
  return {
    name: 'math-fonts-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,url\([^)]*\.(?:woff|ttf)\) format\("(?:woff|truetype)"\)/g, '');
    },
  };
}

export default defineConfig({
  plugins: [generatedFilesPlugin(), mathFontsWoff2Only()],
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
    // The math fonts go into the stylesheet as data: URLs, which every page's font-src allows
    // (the headless host serves the page from its own loopback origin).
    assetsInlineLimit: (file: string) => (/KaTeX_[\w-]+\.woff2$/.test(file) ? true : undefined),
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
