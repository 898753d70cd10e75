/**
 * The browser sign-in of a remote MCP server from the Connectors page, against the real headless
 * host: our loopback authorization server guards a server-everything, and a fake xdg-open first
 * on the host's PATH plays the browser (it fetches the authorization URL and follows the
 * redirect to the host's callback). Sign in, the tools listed, cancel a waiting sign-in, sign out.
 */
import { spawn, type ChildProcess } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const PEERS = resolve(__dirname, '../../testing/mcp-peers');
const EVERYTHING = join(
  PEERS,
  'node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let binDir: string;
const peers: ChildProcess[] = [];
let guardedUrl: string;

const sessionsPath = () => join(dataDir, 'profile', 'data', 'quorix-mcp-oauth.json');
const holdPath = () => join(binDir, 'hold');

/** Starts a peer with the loopback shim and resolves with the port it reports. */
function startPeer(args: string[]): Promise<number> {
  return new Promise((done, fail) => {
    const child = spawn('node', ['--import', join(PEERS, 'loopback.mjs'), ...args], {
      env: { ...process.env, PORT: '0' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    peers.push(child);
    let text = '';
    child.stderr!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      const m = /QC_LISTENING (\d+)/.exec(text);
      if (m) done(Number(m[1]));
    });
    child.on('exit', (code) => fail(new Error(`peer exited (${code}): ${text}`)));
  });
}

async function until(pred: () => boolean, what: string, ms = 60_000): Promise<void> {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  const everything = await startPeer([EVERYTHING, 'streamableHttp']);
  const auth = await startPeer([
    join(PEERS, 'auth-server.mjs'),
    `http://127.0.0.1:${everything}/mcp`,
  ]);
  guardedUrl = `http://127.0.0.1:${auth}/mcp`;

  dataDir = mkdtempSync(join(tmpdir(), 'qc-mcp-oauth-'));
  binDir = join(dataDir, 'bin');
  mkdirSync(binDir);
  // The browser: follows the authorization server's redirect to the callback, unless held.
  writeFileSync(
    join(binDir, 'xdg-open'),
    `#!/usr/bin/env node
const fs = require('node:fs');
fs.appendFileSync(${JSON.stringify(join(binDir, 'opened'))}, process.argv[2] + '\\n');
if (fs.existsSync(${JSON.stringify(join(binDir, 'hold'))})) process.exit(0);
fetch(process.argv[2], { redirect: 'follow' }).then((r) => r.text()).then(() => process.exit(0), () => process.exit(1));
`,
  );
  chmodSync(join(binDir, 'xdg-open'), 0o755);
  mkdirSync(join(dataDir, 'profile', 'data'), { recursive: true });
  writeFileSync(join(dataDir, 'profile', 'data', 'store.json'), '{"mcp_version":4}');
  writeFileSync(
    join(dataDir, 'profile', 'data', 'mcp_config.json'),
    JSON.stringify({ mcpServers: { guarded: { type: 'http', url: guardedUrl, active: true } } }),
  );
  host = await startHeadlessHost({
    binary,
    dataDir,
    env: { PATH: `${binDir}:${process.env.PATH ?? '/usr/bin:/bin'}` },
  });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  for (const p of peers) p.kill();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

function row(page: Page, name: string) {
  return page.locator(`tr[data-server="${name}"]`);
}

describe('MCP sign-in on /connectors/', () => {
  it('signs in through the browser, lists the tools, cancels a waiting sign-in and signs out', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/connectors/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    const guarded = row(page, 'guarded');
    await guarded.waitFor();
    // Without a session the guarded server cannot start.
    await guarded.locator('.mcp-start-error').waitFor();
    expect(existsSync(sessionsPath())).toBe(false);

    // Sign in: the session is stored (0600), and the server is reached with it.
    await guarded.getByRole('button', { name: 'Sign in' }).click();
    await guarded.locator('.mcp-oauth-note', { hasText: 'Signed in' }).waitFor();
    expect(statSync(sessionsPath()).mode & 0o777).toBe(0o600);
    const stored = JSON.parse(readFileSync(sessionsPath(), 'utf8')) as {
      servers: Record<string, { url: string; client_id: string }>;
    };
    expect(stored.servers.guarded?.url).toBe(guardedUrl);
    expect(stored.servers.guarded?.client_id).toMatch(/^client-/);
    await guarded.locator('ul.mcp-tools li', { hasText: 'echo' }).waitFor();
    await page.waitForFunction(
      () =>
        document.querySelector('tr[data-server="guarded"] .mcp-status')?.textContent ===
        'Connected',
    );

    // A sign-in whose browser never comes back: cancelled from the page.
    writeFileSync(holdPath(), '');
    await guarded.getByRole('button', { name: 'Sign in' }).click();
    const cancel = guarded.getByRole('button', { name: 'Cancel sign-in' });
    await cancel.waitFor();
    await until(
      () => readFileSync(join(binDir, 'opened'), 'utf8').trim().split('\n').length === 2,
      'the second browser opening',
    );
    await cancel.click();
    await guarded.locator('.mcp-oauth-note', { hasText: 'sign-in cancelled' }).waitFor();
    rmSync(holdPath());
    expect(Object.keys(JSON.parse(readFileSync(sessionsPath(), 'utf8')).servers)).toEqual([
      'guarded',
    ]);

    // Sign out: the session is gone from the file.
    await guarded.getByRole('button', { name: 'Sign out' }).click();
    await guarded.locator('.mcp-oauth-note', { hasText: 'Signed out' }).waitFor();
    expect(JSON.parse(readFileSync(sessionsPath(), 'utf8')).servers).toEqual({});

    expect(errors).toEqual([]);
    await page.context().close();
  });
});
