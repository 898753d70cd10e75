/**
 * The first start of a fresh profile against the real host: it lands on the Welcome page, whose
 * steps lead to a chat with the tiny model (run by the core on the test engine); and nothing
 * reaches product analytics or error reports, the page's or the host's, before the user answers
 * the consent question, as a loopback sink that records every request shows.
 */
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { lstatSync, mkdirSync, readlinkSync, writeFileSync } from 'node:fs';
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
      installBackend(data, 'b1', ENGINE);
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/');
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(e.message));

      await page.waitForFunction(() => location.pathname === '/onboarding');
      await page.getByRole('heading', { name: 'Welcome to Quorix Chat' }).waitFor();
      await page.locator('[data-step="backend"]').waitFor({ timeout: SLOW_STEP_MS });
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
      await reply.waitFor({ timeout: SLOW_STEP_MS });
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

describe('the consent question of the first start', () => {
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
    // An extension list that does not read: the host logs an error each time the page asks
    // for the active extensions, which it does at every start.
    mkdirSync(join(home, 'profile', 'data', 'extensions'), { recursive: true });
    writeFileSync(join(home, 'profile', 'data', 'extensions', 'extensions.json'), '{"broken": ');
    host = await startHeadlessHost({ binary: BINARY!, dataDir: home });
  }, 300_000);

  afterAll(async () => {
    await host?.stop();
    await new Promise((done) => sink?.close(done));
  }, 60_000);

  const reports = (project: number) =>
    seen.filter((s) => s.path.startsWith(`/api/${project}/envelope/`));
  const captures = () => seen.filter((s) => s.path === '/ingest/capture/');

  async function provoke(page: Page, word: string): Promise<void> {
    await page.evaluate(async (w) => {
      const bridge = (
        window as unknown as Record<string, { emit: (e: string, p: unknown) => Promise<void> }>
      )['__QUORIX__']!;
      await bridge.emit('analytics://api_server_session_summary', { probe: w });
      setTimeout(() => {
        throw new Error(`probe ${w}`);
      });
    }, word);
  }

  it('sends nothing to analytics or error reports before the user answers', async () => {
    seen = [];
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await servePageBuild(page, host.origin, pageDir);
    const thrown: string[] = [];
    page.on('pageerror', (e) => thrown.push(e.message));
    await page.goto(`${host.origin}/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    const question = page.getByRole('region', { name: 'Help improve Quorix Chat' });
    await question.waitFor();

    // Before the answer: a host event for analytics, an uncaught error in the page, and the
    // host's own logged error of the unreadable extension list (at the page's start).
    await provoke(page, 'before');
    await expect.poll(() => thrown).toContain('probe before');

    // Nothing so far; and what comes later must have been made later.
    expect(seen).toEqual([]);
    const answeredAt = Date.now();
    await question.getByRole('button', { name: 'Allow' }).click();
    await question.waitFor({ state: 'detached' });
    // After it, the same again; a reload makes the host log its error once more.
    await provoke(page, 'after');
    await page.reload();
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await expect.poll(() => captures().length).toBeGreaterThan(0);
    await expect.poll(() => reports(7).length).toBeGreaterThan(0);
    await expect.poll(() => reports(8).length, { timeout: 60_000 }).toBeGreaterThan(0);

    // What arrived was sent after the answer, and only that: the probes of before came first
    // down the same paths and are not among it.
    const all = seen.map((s) => s.body).join('\n');
    expect(all).not.toContain('probe before');
    expect(all).not.toContain('"probe":"before"');
    expect(captures().map((c) => JSON.parse(c.body) as { properties: unknown })).toEqual([
      expect.objectContaining({ properties: { probe: 'after' } }),
    ]);
    expect(reports(7).some((r) => r.body.includes('probe after'))).toBe(true);
    for (const r of reports(8)) {
      expect(r.body).toContain('extensions.json');
      // Envelope: header, item header, event.
      const event = JSON.parse(r.body.split('\n')[2]!) as { timestamp: string };
      expect(Date.parse(event.timestamp)).toBeGreaterThanOrEqual(answeredAt - 1000);
    }
    expect(
      seen.every((s) => reports(7).includes(s) || reports(8).includes(s) || captures().includes(s)),
    ).toBe(true);
    await context.close();
  }, 300_000);
});
