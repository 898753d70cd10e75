/**
 * Drives the page the real host serves: the host program runs with the headless back-end and a
 * temporary data folder, and Chromium opens the address it prints. The page, its policy header,
 * the bridge script and every command answer come from the host. The host embeds web-app/dist
 * when it is built, so build the page before the host.
 */
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { QuorixBridge } from '../src/bridge/bridge';
import {
  gotoShownPage,
  launchChromium,
  mainFrameRoutes,
  newRecordingPage,
  serverSettingsForm,
  type Opened,
} from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';
import { serveDist } from './static-server';

const RESULTS = join(__dirname, '.results');

let browser: Browser;
let host: HeadlessHost;
// A page of its own that measures screenshots.
let probe: Page;

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) {
    throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY or QC_BUILD_DIR');
  }
  mkdirSync(RESULTS, { recursive: true });
  host = await startHeadlessHost({ binary });
  browser = await launchChromium();
  probe = await (await browser.newContext()).newPage();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
}, 60_000);

async function openHost(path = '/'): Promise<Opened> {
  const opened = await newRecordingPage(browser, (text) =>
    /Content Security Policy|Refused to/i.test(text),
  );
  const { page } = opened;
  await page.goto(`${host.origin}${path}#token=${host.token}`);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  return opened;
}

/** Brightness spread and number of distinct colours of a PNG, measured in the browser. */
async function measure(png: Buffer): Promise<{ spread: number; colours: number }> {
  return probe.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    let squares = 0;
    let n = 0;
    const colours = new Set<number>();
    for (let i = 0; i < d.length; i += 4 * 3) {
      const l = 0.299 * d[i]! + 0.587 * d[i + 1]! + 0.114 * d[i + 2]!;
      sum += l;
      squares += l * l;
      n += 1;
      colours.add((d[i]! << 16) | (d[i + 1]! << 8) | d[i + 2]!);
    }
    const mean = sum / n;
    return { spread: Math.sqrt(Math.max(0, squares / n - mean * mean)), colours: colours.size };
  }, png.toString('base64'));
}

async function expectRendered(page: Page, name: string): Promise<void> {
  const shot = await page.screenshot({ path: join(RESULTS, `host-${name}.png`) });
  const m = await measure(shot);
  expect(m.spread, name).toBeGreaterThan(4);
  expect(m.colours, name).toBeGreaterThan(16);
}

/** A raw request, so that Host and Origin can be anything. */
function raw(
  method: string,
  path: string,
  headers: Record<string, string>,
  body?: string,
): Promise<{ status: number; body: string }> {
  const url = new URL(host.origin);
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port: Number(url.port), method, path, headers },
      (res) => {
        // An admitted event stream stays open: its status is the answer.
        if (path.startsWith('/__events') && res.statusCode === 200) {
          res.destroy();
          resolve({ status: 200, body: '' });
          return;
        }
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c: string) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const NOT_AVAILABLE = 'This page is not available in this build.';
/** Pages whose subsystems land with later work. */
const LATER_SUBSYSTEMS: ReadonlySet<string> = new Set<string>();
const RAW_ERROR = /no route|ROUTE_NOT_FOUND|command [\w:|-]+ not found/i;

describe('the page served by the headless host', () => {
  it('measures the blank page as blank', async () => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.setContent('<html><body style="background:#fff"></body></html>');
    const m = await measure(await page.screenshot());
    expect(m).toEqual({ spread: 0, colours: 1 });
    await context.close();
  });

  it('boots inside the shell with the token from the address, then out of the address', async () => {
    const { page, context, errors } = await openHost('/');
    await page.locator('nav.nav').waitFor();
    const state = await page.evaluate(async () => {
      const bridge = (window as unknown as Record<string, QuorixBridge | undefined>)['__QUORIX__'];
      return {
        label: bridge?.label,
        hash: location.hash,
        token: await bridge?.invoke('app_token', {}),
      };
    });
    expect(state.label).toBe('main');
    expect(state.hash).toBe('');
    expect(state.token).toBe(host.token);
    // The history entry itself was rewritten: going back and forth finds no token in it. (A
    // fresh profile's first start shows the Welcome page in place of the home page.)
    await page.goBack();
    await page.goForward();
    expect(page.url()).toBe(`${host.origin}/onboarding`);
    await page.locator('nav.nav').waitFor();
    expect(
      await page.evaluate(() =>
        (window as unknown as Record<string, QuorixBridge | undefined>)['__QUORIX__']?.invoke(
          'app_token',
          {},
        ),
      ),
    ).toBe(host.token);
    const response = await page.request.get(`${host.origin}/`);
    expect(response.headers()['content-security-policy']).toContain("script-src 'self'");
    expect(errors).toEqual([]);
    await expectRendered(page, 'home');
    await context.close();
  });

  it('delivers host events over the event stream, in order, to the listener', async () => {
    const { page, context } = await openHost('/');
    const heard = await page.evaluate(async () => {
      const bridge = (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!;
      const got: unknown[] = [];
      let done: () => void;
      const all = new Promise<void>((r) => (done = r));
      const unlisten = await bridge.listen('e2e-ping', (p) => {
        got.push(p);
        if (got.length === 3) done();
      });
      for (const n of [1, 2, 3]) await bridge.emit('e2e-ping', { n });
      await all;
      unlisten();
      return got;
    });
    expect(heard).toEqual([{ n: 1 }, { n: 2 }, { n: 3 }]);
    await context.close();
  });

  it('renders every main-frame route from the host without a script error', async () => {
    const routes = mainFrameRoutes();
    expect(routes.length).toBe(36);
    const { page, errors, context } = await openHost('/');
    for (const { page: name, path } of routes) {
      errors.length = 0;
      // A reload on the route: the host answers the entry document, the tab keeps its token.
      await gotoShownPage(page, `${host.origin}${path}`);
      expect(errors, path).toEqual([]);
      expect(await page.evaluate(() => '__QUORIX__' in window), path).toBe(true);
      // Only the subsystems that come later may still say so; every landed one has its page.
      await page.locator('main .page, main .with-subnav').first().waitFor();
      const placeholder = await page.getByText(NOT_AVAILABLE).count();
      expect(placeholder, path).toBe(LATER_SUBSYSTEMS.has(name) ? 1 : 0);
      expect(await page.locator('main').textContent(), path).not.toMatch(RAW_ERROR);
      await expectRendered(page, `route-${name}`);
    }
    await context.close();
  }, 300_000);

  it('saves a valid settings form, refuses an invalid one, and keeps the saved value', async () => {
    const { page, errors, context } = await openHost('/settings/local-api-server');
    const { port, save, stored } = serverSettingsForm(page);
    await port.waitFor();
    const before = await stored();

    await port.fill('0');
    await page.getByText('The port must be between 1 and 65535.').waitFor();
    expect(await save.isDisabled()).toBe(true);
    await save.click({ force: true });
    expect(await stored()).toBe(before);
    await expectRendered(page, 'settings-invalid');

    await port.fill('1341');
    await save.click();
    await page.getByText('Saved.').waitFor();
    expect(await stored()).toBe(1341);
    await page.reload();
    await port.waitFor();
    expect(await port.inputValue()).toBe('1341');
    expect(errors).toEqual([]);
    await expectRendered(page, 'settings-saved');
    await context.close();
  });

  it('refuses IPC and events for another host, another origin or without the token', async () => {
    const port = new URL(host.origin).port;
    const own = `127.0.0.1:${port}`;
    const bearer = `Bearer ${host.token}`;
    const cases: { what: string; path: string; headers: Record<string, string>; status: number }[] =
      [
        {
          what: 'own host',
          path: '/__ipc/app_token',
          headers: { Host: own, Authorization: bearer },
          status: 200,
        },
        {
          what: 'rebound name',
          path: '/__ipc/app_token',
          headers: { Host: `attacker.example:${port}`, Authorization: bearer },
          status: 403,
        },
        {
          what: 'localhost name',
          path: '/__ipc/app_token',
          headers: { Host: `localhost:${port}`, Authorization: bearer },
          status: 403,
        },
        {
          what: 'other origin',
          path: '/__ipc/app_token',
          headers: { Host: own, Authorization: bearer, Origin: 'http://attacker.example' },
          status: 403,
        },
        { what: 'no token', path: '/__ipc/app_token', headers: { Host: own }, status: 401 },
        {
          what: 'wrong token',
          path: '/__ipc/app_token',
          headers: { Host: own, Authorization: `Bearer ${'x'.repeat(32)}` },
          status: 401,
        },
      ];
    for (const c of cases) {
      const r = await raw(
        'POST',
        c.path,
        { 'Content-Type': 'application/json', ...c.headers },
        '{}',
      );
      expect(r.status, c.what).toBe(c.status);
      if (c.status !== 200) expect(r.body, c.what).not.toContain(host.token);
    }
    const events: { headers: Record<string, string>; status: number }[] = [
      { headers: { Host: own, Authorization: bearer }, status: 200 },
      { headers: { Host: `attacker.example:${port}`, Authorization: bearer }, status: 403 },
      { headers: { Host: own }, status: 401 },
    ];
    for (const e of events) {
      expect((await raw('GET', '/__events?window=main', e.headers)).status).toBe(e.status);
    }
    // The page itself and its bridge script are public: a browser cannot send the token with a
    // navigation, and neither holds it.
    const bridge = await raw('GET', '/__quorix/bridge.js', { Host: own });
    expect(bridge.status).toBe(200);
    expect(bridge.body).toContain(`"origin":"${host.origin}"`);
    expect(bridge.body).not.toContain(host.token);
  });

  it('measures the first render against the same page from a static server', async () => {
    const server = await serveDist(join(__dirname, '..', 'dist'));
    // First contentful paint (the loader) and the moment the application frame is in the page.
    const firstRender = async (url: string) => {
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(() => {
        const w = window as unknown as { __frameAt?: number };
        new MutationObserver((_, observer) => {
          if (document.querySelector('nav.nav')) {
            w.__frameAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(url);
      await page.locator('nav.nav').waitFor();
      const at = await page.evaluate(() => ({
        paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? Number.NaN,
        frame: (window as unknown as { __frameAt?: number }).__frameAt ?? Number.NaN,
      }));
      await context.close();
      return at;
    };
    // The static baseline runs outside the shell (no bridge): the fallbacks render the frame.
    const onHost = { paint: [] as number[], frame: [] as number[] };
    const baseline = { paint: [] as number[], frame: [] as number[] };
    for (let i = 0; i < 7; i += 1) {
      const h = await firstRender(`${host.origin}/#token=${host.token}`);
      const b = await firstRender(`${server.url}/`);
      onHost.paint.push(h.paint);
      onHost.frame.push(h.frame);
      baseline.paint.push(b.paint);
      baseline.frame.push(b.frame);
    }
    await server.close();
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
    const figures = {
      host: { paintMs: median(onHost.paint), frameMs: median(onHost.frame) },
      staticServer: { paintMs: median(baseline.paint), frameMs: median(baseline.frame) },
      frameRatio: median(onHost.frame) / median(baseline.frame),
      samples: { host: onHost, staticServer: baseline },
    };
    console.log(`first render: ${JSON.stringify(figures)}`);
    writeFileSync(join(RESULTS, 'first-render.json'), JSON.stringify(figures, null, 2));
    for (const ms of [...onHost.paint, ...onHost.frame]) expect(ms).toBeGreaterThan(0);
  }, 180_000);

  it('writes no token into its log', async () => {
    const log = readFileSync(join(host.dataDir, 'profile', 'data', 'logs', 'app.log'), 'utf8');
    expect(log.length).toBeGreaterThan(0);
    expect(log).not.toContain(host.token);
  });
});
