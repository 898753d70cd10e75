/**
 * A build of the page with build settings of the test's own (addresses of loopback stand-ins),
 * served in place of the host's embedded page: the page's documents and assets come from this
 * build, while the bridge script, the commands and the events stay the real host's.
 */
import { execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { promisify } from 'node:util';
import { crc32 } from 'node:zlib';
import type { Page } from 'playwright-core';
import { PAGE_POLICY, TYPES } from './static-server';

/** Builds the page with the given VITE_ settings into a fresh folder and answers the folder. */
export async function buildPage(env: Record<string, string>): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), 'qc-page-build-'));
  const root = join(__dirname, '..');
  await promisify(execFile)(
    process.execPath,
    [
      join(root, 'node_modules', 'vite', 'bin', 'vite.js'),
      'build',
      '--outDir',
      out,
      '--emptyOutDir',
    ],
    // The test runner's NODE_ENV ("test") would make a development build: React's, and a page
    // that starts no error reports.
    {
      cwd: root,
      env: { ...process.env, NODE_ENV: 'production', ...env },
      maxBuffer: 16 * 1024 * 1024,
    },
  );
  return out;
}

/** Serves `dir` for every path of the host's origin except the host's own ("/__…"). */
export async function servePageBuild(page: Page, hostOrigin: string, dir: string): Promise<void> {
  const index = await readFile(join(dir, 'index.html'), 'utf8');
  // As the host does: its bridge script goes first into the head.
  const document = index.replace(/<head>/i, '<head><script src="/__quorix/bridge.js"></script>');
  await page.route(
    (url) => url.origin === hostOrigin && !url.pathname.startsWith('/__'),
    async (route) => {
      const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname));
      const file = join(dir, path);
      if (file.startsWith(dir) && extname(path)) {
        try {
          const body = await readFile(file);
          await route.fulfill({
            status: 200,
            body,
            headers: { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' },
          });
          return;
        } catch {
          // Not a file of the build: the entry document, as the host answers.
        }
      }
      await route.fulfill({
        status: 200,
        body: document,
        headers: { 'Content-Type': TYPES['.html']!, 'Content-Security-Policy': PAGE_POLICY },
      });
    },
  );
}

/** A ZIP archive of stored (uncompressed) entries; names ending in "/" are folders. */
export function storedZip(entries: { name: string; data?: Buffer }[]): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    const data = entry.data ?? Buffer.alloc(0);
    const crc = crc32(data) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}
