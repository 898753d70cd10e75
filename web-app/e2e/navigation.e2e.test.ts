/**
 * The whole product by clicks, in Chromium against the real headless host, each test from a
 * fresh profile: every page of the main frame reached through the navigation column alone, and
 * every route's first load without an error in the console.
 */
import { rmSync } from 'node:fs';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FRAMELESS_PAGES, ROUTES } from '../src/app/route-table';
import { launchChromium, mainFrameRoutes } from './chromium';
import {
  bareHostHome,
  findHostBinary,
  startHeadlessHost,
  type HeadlessHost,
} from './headless-host';

let browser: Browser;
let binary: string;
const started: { host: HeadlessHost; home: string }[] = [];

beforeAll(async () => {
  const found = findHostBinary();
  if (!found) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  binary = found;
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  for (const { host, home } of started) {
    await host.stop();
    rmSync(home, { recursive: true, force: true });
  }
}, 120_000);

async function freshHost(prefix: string): Promise<HeadlessHost> {
  const home = bareHostHome(prefix);
  const host = await startHeadlessHost({ binary, dataDir: home });
  started.push({ host, home });
  return host;
}

/** Commands sent and not yet answered, counted from the page's requests to the host. */
function pendingCommands(page: Page): () => number {
  let pending = 0;
  const isCommand = (url: string) => new URL(url).pathname.startsWith('/__ipc/');
  page.on('request', (r) => {
    if (isCommand(r.url())) pending++;
  });
  const done = (r: { url(): string }) => {
    if (isCommand(r.url())) pending--;
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return () => pending;
}

const pathOf = (page: Page) => page.evaluate(() => location.pathname);

describe('the navigation of a fresh profile', () => {
  it('reaches every page of the main frame by clicks alone', async () => {
    const host = await freshHost('qc-nav-clicks-');
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The only address typed: the one the host printed.
    await page.goto(`${host.origin}/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    // Set once; a load of another address would lose it.
    await page.evaluate(
      () => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true),
    );

    const nav = page.getByRole('navigation', { name: 'Navigation' });
    const link = (scope: Locator, name: string) => scope.getByRole('link', { name, exact: true });
    const more = nav.getByRole('button', { name: /^More/ });
    const inNav = async (name: string) => {
      if (
        !(await link(nav, name).isVisible()) &&
        (await more.getAttribute('aria-expanded')) === 'false'
      ) {
        await more.click();
      }
      await link(nav, name).click();
    };
    const inMain = (name: string) => link(page.locator('main'), name).click();

    // Each main-frame path, and the clicks that lead there.
    const visits: [string, () => Promise<void>][] = [
      ['/', () => inNav('New chat')],
      ['/hub/', () => inNav('Hub')],
      ['/downloads', () => inNav('Downloads')],
      ['/cloud/', () => inNav('Cloud providers')],
      ['/endpoints/', () => inNav('Custom endpoints')],
      ['/settings/providers/', () => inNav('Local engines')],
      ['/settings/providers/llamacpp', () => inMain('llamacpp')],
      ['/connectors/', () => inNav('Connectors')],
      ['/skills/', () => inNav('Skills')],
      ['/launch/', () => inNav('Coding agents')],
      ['/api/', () => inNav('API server')],
      ['/api/activity', () => inMain('Activity')],
      ['/api/connections', () => inMain('Connections')],
      ['/api/model', () => inMain('Model')],
      ['/images/', () => inNav('Images')],
      ['/videos/', () => inNav('Videos')],
      ['/audios/', () => inNav('Audio')],
      ['/onboarding', () => inNav('Welcome and setup')],
      ['/settings/general', () => inNav('Settings')],
      ...(
        [
          ['/settings/interface', 'Interface'],
          ['/settings/privacy', 'Privacy'],
          ['/settings/shortcuts', 'Shortcuts'],
          ['/settings/hardware', 'Hardware'],
          ['/settings/https-proxy', 'HTTPS proxy'],
          ['/settings/local-api-server', 'Local API server'],
          ['/settings/remote-lan', 'Remote access and LAN'],
          ['/settings/extensions', 'Extensions'],
          ['/settings/assistant', 'Assistants'],
          ['/settings/attachments', 'Attachments'],
          ['/settings/voice', 'Voice input'],
          ['/settings/media', 'Media generation'],
        ] as const
      ).map(([path, name]): [string, () => Promise<void>] => [
        path,
        () => link(page.getByRole('navigation', { name: 'Settings' }), name).click(),
      ]),
    ];
    const reached: string[] = [];
    for (const [path, go] of visits) {
      await go();
      await page.waitForFunction((p) => location.pathname === p, path);
      await page.waitForFunction(
        () => (document.querySelector('main')?.textContent ?? '').trim() !== '',
      );
      reached.push(path);
    }

    // A project, made and opened from the column.
    await nav.getByRole('button', { name: 'New project' }).click();
    await nav.getByLabel('Project name').fill('Trip');
    await nav.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('form', { name: 'Secure environment' }).waitFor();
    expect(await pathOf(page)).toMatch(/^\/project\/[0-9a-f-]+$/);
    reached.push('/project/$projectId');

    // A thread the host stores, announced as another window would, and opened from the list.
    const threadId = await page.evaluate(async () => {
      const bridge = (
        window as unknown as Record<
          string,
          {
            invoke: (n: string, a: unknown) => Promise<unknown>;
            emit: (e: string, p: unknown) => Promise<void>;
          }
        >
      )['__QUORIX__']!;
      const thread = (await bridge.invoke('create_thread', {
        thread: { title: 'Notes from the road' },
      })) as { id: string };
      await bridge.emit('quorix://thread-messages-changed', {
        threadId: thread.id,
        origin: 'another-window',
      });
      return thread.id;
    });
    await link(nav, 'Notes from the road').click();
    await page.waitForFunction(
      (p) => location.pathname === p,
      `/threads/${encodeURIComponent(threadId)}`,
    );
    reached.push('/threads/$threadId');

    // Every page of the main frame, but the redirects and the image workflows, which only a core
    // that generates images lists.
    const expected = mainFrameRoutes()
      .filter((r) => !['hubModel', 'settingsMcpServers', 'imageWorkflow'].includes(r.page))
      .map((r) => ROUTES.find((d) => d.page === r.page)!.path)
      .map((p) => (p.includes('$providerName') ? '/settings/providers/llamacpp' : p));
    expect([...reached].sort()).toEqual([...expected].sort());
    expect(
      await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument),
    ).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  }, 300_000);
});

describe('the first load of every route', () => {
  it('writes no error to the console', async () => {
    const host = await freshHost('qc-nav-console-');
    const routes = [
      ...mainFrameRoutes(),
      ...ROUTES.filter((r) => FRAMELESS_PAGES.has(r.page)).map((r) => ({
        page: r.page,
        path: r.path,
      })),
    ];
    const found: Record<string, string[]> = {};
    const probed: string[] = [];
    const shown: Record<string, string> = {};
    for (const { path } of routes) {
      // A context of its own: a first load, with nothing kept from another page.
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
      const pending = pendingCommands(page);
      // The core routes the page asks for, each of which it asks once.
      const asked: string[] = [];
      page.on('request', (r) => {
        if (!r.url().includes('/__ipc/quorix_core_call')) return;
        const { method, path: route } = JSON.parse(r.postData() ?? '{}') as {
          method: string;
          path: string;
        };
        asked.push(`${method} ${route}`);
      });
      await page.goto(`${host.origin}${path}#token=${host.token}`);
      await page.waitForFunction(() => !document.getElementById('initial-loader'));
      await page.waitForFunction(
        () => (document.querySelector('main, .frameless')?.textContent ?? '').trim() !== '',
      );
      // Until the page's first commands are answered and what they render is in place.
      await expect.poll(pending, { timeout: 60_000 }).toBe(0);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
      await expect.poll(pending, { timeout: 60_000 }).toBe(0);
      const twice = asked.filter((a, i) => asked.indexOf(a) !== i);
      if (twice.length) errors.push(`asked again: ${twice.join(', ')}`);
      if (errors.length) found[path] = errors;
      if (asked.length) probed.push(path);
      shown[path] = (await page.locator('main, .frameless').first().textContent()) ?? '';
      await context.close();
    }
    expect(found).toEqual({});
    // The pages that probe routes this core does not serve are among them.
    expect(probed).toEqual(
      expect.arrayContaining(['/images/', '/videos/', '/audios/', '/settings/hardware']),
    );
    // The media pages, whose routes this core does not serve, say so in words.
    for (const path of ['/images/', '/videos/', '/audios/'])
      expect(shown[path], path).toMatch(/is not offered by this installation\./);
  }, 600_000);
});
