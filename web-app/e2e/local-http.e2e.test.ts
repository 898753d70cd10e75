/**
 * A plain read of a local model server from the page, through the real headless host: the user's
 * own endpoint on a loopback server lists its models with "Fetch models", and the page's request
 * goes over the host's get_local_http (not the shell's HTTP client) to a scripted server on
 * 127.0.0.1, which sees the key; an error status of that server reaches the page as its answer.
 */
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const BINARY = findHostBinary();

let browser: Browser;
let host: HeadlessHost;
let server: Server;
let serverOrigin: string;
const seen: { method: string; url: string; authorization: string | undefined }[] = [];

/** A model server of its own: two models under /v1, and one still loading under /busy. */
function answer(req: IncomingMessage, res: ServerResponse): void {
  seen.push({
    method: req.method ?? '',
    url: req.url ?? '',
    authorization: req.headers.authorization,
  });
  if (req.method === 'GET' && req.url === '/v1/models') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ object: 'list', data: [{ id: 'alpha' }, { id: 'beta' }] }));
    return;
  }
  res.writeHead(503, { 'content-type': 'text/plain' });
  res.end('Loading model');
}

beforeAll(async () => {
  if (!BINARY) return;
  server = createServer(answer);
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  serverOrigin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  host = await startHeadlessHost({ binary: BINARY });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
}, 60_000);

describe.skipIf(!BINARY)('a plain local read through the real host', () => {
  it('lists a loopback endpoint’s models over get_local_http and shows its error status', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    // The page's commands, as the headless bridge posts them.
    const commands: { name: string; args: Record<string, unknown> }[] = [];
    page.on('request', (request) => {
      const path = decodeURIComponent(new URL(request.url()).pathname);
      if (!path.startsWith('/__ipc/')) return;
      const name = path.slice('/__ipc/'.length);
      if (!/_local_http$|^plugin:http\|/.test(name)) return;
      commands.push({
        name,
        args: JSON.parse(request.postData() ?? '{}') as Record<string, unknown>,
      });
    });
    await page.goto(`${host.origin}/endpoints/?provider=#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));

    const form = page.locator('form.provider-form');
    await form.getByLabel('Name').fill('Local box');
    await form.getByLabel('API key').fill('sk-local-1');
    await form.getByLabel('Base URL').fill(`${serverOrigin}/v1`);
    await form.getByRole('button', { name: 'Fetch models' }).click();
    await form.getByText('2 models found.').waitFor();
    expect(await form.getByLabel('Models').inputValue()).toBe('alpha, beta');

    expect(seen).toEqual([
      { method: 'GET', url: '/v1/models', authorization: 'Bearer sk-local-1' },
    ]);
    expect(commands).toEqual([
      {
        name: 'get_local_http',
        args: expect.objectContaining({
          url: `${serverOrigin}/v1/models`,
          headers: expect.objectContaining({ Authorization: 'Bearer sk-local-1' }) as unknown,
        }) as unknown,
      },
    ]);

    // A server that answers an error status: the page shows the status and the server's text.
    await form.getByLabel('Base URL').fill(`${serverOrigin}/busy`);
    await form.getByRole('button', { name: 'Fetch models' }).click();
    await form.getByText('Local box answered HTTP 503 (Loading model).').waitFor();
    expect(seen.at(-1)).toEqual({
      method: 'GET',
      url: '/busy/models',
      authorization: 'Bearer sk-local-1',
    });
    expect(commands.map((c) => c.name)).toEqual(['get_local_http', 'get_local_http']);
    expect(errors).toEqual([]);
  });
});
