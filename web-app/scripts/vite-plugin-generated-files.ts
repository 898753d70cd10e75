/**
 * Files of the page that the build generates instead of keeping them in the tree: the seed
 * catalogue with its index, and the logo. Served by the development server and emitted, with
 * stable names, into the build.
 */
import type { Plugin } from 'vite';
import { logoPng } from './logo-png';
import { seedFiles } from './seed-catalog';

export function generatedFiles(): Record<string, { bytes: Buffer; type: string }> {
  const seed = seedFiles();
  return {
    'seed-catalog.json.gz': { bytes: seed.catalog, type: 'application/gzip' },
    'seed-catalog.idx.json.gz': { bytes: seed.index, type: 'application/gzip' },
    'images/transparent-logo.png': { bytes: logoPng(64), type: 'image/png' },
  };
}

export function generatedFilesPlugin(): Plugin {
  let files: ReturnType<typeof generatedFiles> | undefined;
  const get = () => (files ??= generatedFiles());
  return {
    name: 'quorix-generated-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0]!.replace(/^\//, '');
        const file = get()[path];
        if (!file) {
          next();
          return;
        }
        res.setHeader('Content-Type', file.type);
        res.end(file.bytes);
      });
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(get())) {
        this.emitFile({ type: 'asset', fileName, source: file.bytes });
      }
    },
  };
}
