/**
 * Serves the built page the way the host does: every path without a file gets the entry document,
 * so client-side routes survive a reload.
 */
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

/** The content types of the page's files, by extension. */
export const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.gz': 'application/gzip',
};

/** The application's policy as the host applies it to its pages (no inline script). */
export const PAGE_POLICY = [
  "default-src 'self' http://127.0.0.1:*",
  "script-src 'self' 'unsafe-eval'",
  "style-src 'unsafe-inline' 'self'",
  "img-src 'self' blob: data: https:",
  "connect-src 'self' data: http://127.0.0.1:* ws://127.0.0.1:* https: http:",
  "font-src 'self' blob: data:",
].join('; ');

export async function serveDist(
  root: string,
): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? '/').split('?')[0]!)).replace(
      /^(\.\.[/\\])+/,
      '',
    );
    const candidates = [
      join(root, path),
      join(root, `${path}.html`),
      join(root, path, 'index.html'),
      join(root, 'index.html'),
    ];
    for (const file of candidates) {
      if (!file.startsWith(root)) continue;
      try {
        const body = await readFile(file);
        res.writeHead(200, {
          'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
          'Content-Security-Policy': PAGE_POLICY,
        });
        res.end(body);
        return;
      } catch {
        // Next candidate.
      }
    }
    res.writeHead(404).end(`asset not found: ${path}`);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
