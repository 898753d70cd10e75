// Prints the size of the built page (raw and gzip) and fails when the entry chunk grows past its
// budget: the built files are embedded in the executable.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const DIST = new URL('../dist/', import.meta.url).pathname;
const ENTRY_GZIP_BUDGET = 160 * 1024;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const all = files(DIST);
let raw = 0;
let gzip = 0;
for (const file of all) {
  const bytes = readFileSync(file);
  raw += bytes.length;
  gzip += file.endsWith('.gz') || file.endsWith('.png') ? bytes.length : gzipSync(bytes).length;
}
const html = readFileSync(join(DIST, 'index.html'), 'utf8');
const entryPath = /<script type="module" crossorigin src="\/([^"]+)"/.exec(html)?.[1];
if (!entryPath) throw new Error('index.html names no entry script');
const entry = readFileSync(join(DIST, entryPath));
const entryGzip = gzipSync(entry).length;
const kb = (n) => `${(n / 1024).toFixed(1)} kB`;
console.log(`files: ${all.length}`);
console.log(`total: ${kb(raw)} raw, ${kb(gzip)} gzip`);
console.log(
  `entry ${relative(DIST, join(DIST, entryPath))}: ${kb(entry.length)} raw, ${kb(entryGzip)} gzip`,
);
if (entryGzip > ENTRY_GZIP_BUDGET) {
  console.error(`the entry chunk is over its budget of ${kb(ENTRY_GZIP_BUDGET)} gzip`);
  process.exit(1);
}
