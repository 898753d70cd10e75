/**
 * The first start of a fresh profile against the real host: it lands on the Welcome page, whose
 * steps lead to a chat with the tiny model (run by the core on the test engine); and nothing
 * reaches product analytics or error reports, the page's or the host's, before the user answers
 * the consent question, as a loopback sink that records every request shows.
 */
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { lstatSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { BINARY, ENGINE, SLOW_STEP_MS, Suite, installBackend, writeTinyModel } from './core-host';
import { bareHostHome, startHeadlessHost, type HeadlessHost } from './headless-host';
import { buildPage, servePageBuild } from './page-build';

let browser: Browser;
const suite = new Suite();

beforeAll(async () => {
  if (!BINARY) return;
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

describe.skipIf(!BINARY)('the first start', () => {
  it(
    'lands on the Welcome page, whose steps lead to a chat with the tiny model',
    async () => {
      const { home, data } = suite.hostFolder('qc-first-start-');
      // A model another tool downloaded before: llama.cpp's own cache under the home folder.
      const cached = join(home, '.cache', 'llama.cpp', 'e2e_Tiny-GGUF_tiny.gguf');
      writeTinyModel(cached);
      // A backend the user put in the backends folder by hand, newer than the shipped one, so
      // the page prefers it: its llama-server is the test engine, whose replies end.
      installBackend(data, 'b9999-1.0.0', ENGINE, 'linux-x64-cpu');
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/');
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(e.message));

      await page.waitForFunction(() => location.pathname === '/onboarding');
      await page.getByRole('heading', { name: 'Welcome to Quorix Chat' }).waitFor();
      const backend = page.locator('[data-step="backend"]');
      await backend.waitFor({ timeout: SLOW_STEP_MS });
      expect(await backend.textContent()).toContain('b9999-1.0.0');
      const found = page.locator('li[data-tool-model="e2e_Tiny-GGUF_tiny"]');
      await found.waitFor();
      expect(await found.textContent()).toContain(cached);
      await found.getByRole('button', { name: 'Add' }).click();
      await found.getByText('Added').waitFor();
      // Linked where it lies, not copied.
      const link = join(
        data,
        'llamacpp',
        'models',
        'e2e_Tiny-GGUF_tiny',
        'e2e_Tiny-GGUF_tiny.gguf',
      );
      expect(lstatSync(link).isSymbolicLink()).toBe(true);
      expect(readlinkSync(link)).toBe(cached);

      await page.getByRole('button', { name: 'Start chatting' }).click();
      await page.waitForFunction(() => location.pathname === '/');
      const picker = page.getByLabel('Model');
      const option = 'llamacpp::e2e_Tiny-GGUF_tiny';
      await expect.poll(() => picker.locator(`option[value="${option}"]`).count()).toBe(1);
      await picker.selectOption(option);
      await page.getByPlaceholder(/message/i).fill('Hello from the first start');
      await page.getByRole('button', { name: 'Send' }).click();
      await page.waitForURL(/\/threads\//);
      const reply = page.locator('.message-assistant.message-ready .message-text');
      await reply.waitFor({ timeout: SLOW_STEP_MS }).catch(async (e: unknown) => {
        await page.screenshot({ path: '/tmp/i50nav-first-start.png' });
        throw e;
      });
      expect(((await reply.textContent()) ?? '').trim().length).toBeGreaterThan(0);

      // A later start opens the home page.
      await page.goto(`${host.origin}/`);
      await page.waitForFunction(() => !document.getElementById('initial-loader'));
      await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
      expect(await page.evaluate(() => location.pathname)).toBe('/');
      expect(errors).toEqual([]);
    },
    4 * SLOW_STEP_MS,
  );
});

interface Seen {
  path: string;
  body: string;
}

describe.skipIf(!BINARY)('the consent question of the first start', () => {
  let sink: Server;
  let origin: string;
  let seen: Seen[] = [];
  let host: HeadlessHost;
  let pageDir: string;
  let home: string;

  beforeAll(async () => {
    sink = createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c: string) => (body += c));
      req.on('end', () => {
        res.setHeader('Access-Control-Allow-Origin', '*');
        res.setHeader('Access-Control-Allow-Headers', 'content-type');
        if (req.method === 'OPTIONS') return void res.writeHead(204).end();
        seen.push({ path: req.url ?? '', body });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
      });
    });
    await new Promise<void>((done) => sink.listen(0, '127.0.0.1', done));
    origin = `http://127.0.0.1:${(sink.address() as AddressInfo).port}`;
    const key = '0123456789abcdef0123456789abcdef';
    // The page reports to project 7, the host to project 8: one sink tells them apart.
    pageDir = await buildPage({
      VITE_QC_ERROR_REPORT_DSN: `http://${key}@${origin.slice('http://'.length)}/7`,
      VITE_QC_ANALYTICS_URL: `${origin}/ingest`,
      VITE_QC_ANALYTICS_KEY: 'phc_e2e',
    });
    home = bareHostHome('qc-consent-');
    writeFileSync(
      join(home, 'profile', 'deployment.json'),
      JSON.stringify({ error_report_dsn: `http://${key}@${origin.slice('http://'.length)}/8` }),
    );
    host = await startHeadlessHost({ binary: BINARY!, dataDir: home });
  }, 300_000);

  afterAll(async () => {
    await host?.stop();
    await new Promise((done) => sink?.close(done));
    for (const dir of [home, pageDir]) if (dir) rmSync(dir, { recursive: true, force: true });
  }, 60_000);

  const reports = (project: number) =>
    seen.filter((s) => s.path.startsWith(`/api/${project}/envelope/`));
  const captures = () => seen.filter((s) => s.path === '/ingest/capture/');

  /**
   * Something for each of the three to report: a host event for product analytics, an error the
   * page does not catch, and a tool call to a server that does not exist, which the host logs as
   * an error.
   */
  async function provoke(page: Page, word: string): Promise<void> {
    await page.evaluate(async (w) => {
      const bridge = (
        window as unknown as Record<
          string,
          {
            emit: (e: string, p: unknown) => Promise<void>;
            invoke: (c: string, a: unknown) => Promise<unknown>;
          }
        >
      )['__QUORIX__']!;
      await bridge.emit('analytics://api_server_session_summary', { probe: w });
      await bridge
        .invoke('call_tool', { toolName: 'echo', serverName: `probe-${w}`, arguments: {} })
        .catch(() => {});
      setTimeout(() => {
        throw new Error(`probe ${w}`);
      });
    }, word);
  }

  it('sends nothing to analytics or error reports before the user answers', async () => {
    seen = [];
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // The sink listens on loopback where the real services are public hosts: the page is let
    // through Chromium's local-network gate as a user who allowed it would be, so that whatever
    // it sends does arrive.
    await context.grantPermissions(['local-network-access'], { origin: host.origin });
    const page = await context.newPage();
    await servePageBuild(page, host.origin, pageDir);
    const thrown: string[] = [];
    page.on('pageerror', (e) => thrown.push(e.message));
    await page.goto(`${host.origin}/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    const question = page.getByRole('region', { name: 'Help improve Quorix Chat' });
    await question.waitFor();

    // Before the answer.
    await provoke(page, 'before');
    await expect.poll(() => thrown).toContain('probe before');
    expect(seen).toEqual([]);

    await question.getByRole('button', { name: 'Allow', exact: true }).click();
    await question.waitFor({ state: 'detached' });
    // After it, the same again, which all three send.
    await provoke(page, 'after');
    await expect.poll(() => thrown).toContain('probe after');
    await expect.poll(() => captures().length).toBeGreaterThan(0);
    await expect.poll(() => reports(7).length).toBeGreaterThan(0);
    await expect.poll(() => reports(8).length).toBeGreaterThan(0);

    // What arrived was sent after the answer, and only that: the probes of before came first
    // down the same paths and are not among it.
    const all = seen.map((s) => s.body).join('\n');
    expect(all).not.toContain('probe before');
    expect(all).not.toContain('"probe":"before"');
    expect(captures().map((c) => JSON.parse(c.body) as { properties: unknown })).toEqual([
      expect.objectContaining({ properties: { probe: 'after' } }),
    ]);
    expect(reports(7).some((r) => r.body.includes('probe after'))).toBe(true);
    expect(reports(8).some((r) => r.body.includes('probe-after'))).toBe(true);
    expect(
      seen.every((s) => reports(7).includes(s) || reports(8).includes(s) || captures().includes(s)),
    ).toBe(true);
    await context.close();
  }, 300_000);
});
