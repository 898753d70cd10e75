/**
 * Drives the built page in Debian's Chromium against an injected fake host. Needs `npm run build`
 * first. Whatever needs the real host (the headless host printing its address) is not here.
 */
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  gotoShownPage,
  launchChromium,
  mainFrameRoutes,
  newRecordingPage,
  serverSettingsForm,
} from './chromium';
import { installFakeHost } from './fake-host';
import { serveDist } from './static-server';

const DIST = join(__dirname, '..', 'dist');

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('Build the page first: npm run build');
  mkdirSync(join(__dirname, '.results'), { recursive: true });
  server = await serveDist(DIST);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(
  path: string,
  answers: Record<string, unknown>,
  label = 'main',
  streamChunks?: string[],
) {
  const { page, errors, context } = await newRecordingPage(browser, (text) =>
    /Content Security Policy/i.test(text),
  );
  await page.addInitScript(installFakeHost, { label, answers, streamChunks });
  await page.goto(`${server.url}${path}`);
  return { page, errors, context };
}

describe('the built page in Chromium', () => {
  it('starts under a strict script policy, subscribes before it asks, and removes the loader', async () => {
    const { page, errors, context } = await open('/settings/general', {
      list_threads: [{ id: 't1', title: 'Hello thread', updated: 1 }],
      get_velmo_data_folder_path: '/home/user/.local/share/app.quorix.chat',
      'plugin:app|version': '2.3.5',
      get_server_status: false,
      get_active_extensions: [],
      set_telemetry_consent: null,
    });
    await page.getByRole('heading', { name: 'General' }).waitFor();
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    expect(await page.getByText('/home/user/.local/share/app.quorix.chat').count()).toBe(1);
    expect(await page.getByRole('link', { name: 'Hello thread' }).count()).toBe(1);
    const calls = await page.evaluate(
      () =>
        (
          window as unknown as {
            __FAKE_HOST__: { calls: { cmd: string; args: { event?: string } }[] };
          }
        ).__FAKE_HOST__.calls,
    );
    const order = calls.map((c) =>
      c.cmd === 'plugin:event|listen' ? `listen:${c.args.event}` : c.cmd,
    );
    expect(order.indexOf('listen:quorix-core://server-state-changed')).toBeLessThan(
      order.indexOf('get_server_status'),
    );
    expect(errors).toEqual([]);
    await page.screenshot({ path: join(__dirname, '.results', 'settings-general.png') });
    await context.close();
  });

  it('reloading a client route serves the entry document and shows the page', async () => {
    const { page, context } = await open(
      '/system-monitor',
      {
        'plugin:hardware|get_system_usage': {
          cpu: 12.5,
          used_memory: 4096,
          total_memory: 16384,
          gpus: [],
        },
      },
      'system-monitor-window',
    );
    await page.getByText('12.5 %').waitFor();
    expect(await page.locator('nav.nav').count()).toBe(0);
    await page.screenshot({ path: join(__dirname, '.results', 'system-monitor.png') });
    await context.close();
  });

  it('shows the host error of an unbound command on the page', async () => {
    const { page, context } = await open('/api/activity', { list_threads: [] });
    await page.getByRole('alert').first().waitFor();
    expect(await page.getByRole('alert').first().textContent()).toContain(
      'Command set_api_inspector_enabled not found',
    );
    await context.close();
  });

  it('sends a chat message and streams the reply through stream_local_http', async () => {
    const delta = (content: string) =>
      `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
    const session = {
      pid: 1,
      port: 45678,
      model_id: 'corvid-4b',
      model_path: '/m/corvid.gguf',
      is_embedding: false,
      api_key: 'k',
      mmproj_path: null,
      provider: 'llamacpp',
    };
    const thread = {
      id: 't-1',
      object: 'thread',
      title: 'Greeting',
      created: 1,
      updated: 1,
      assistants: [],
      metadata: { model: { id: 'corvid-4b', provider: 'llamacpp' } },
    };
    const { page, errors, context } = await open(
      '/threads/t-1',
      {
        list_threads: [thread],
        list_messages: [],
        list_local_sessions: [session],
        resolve_local_session: session,
        create_message: null,
        modify_thread: null,
        'plugin:event|emit': null,
      },
      'main',
      [delta('Hello'), delta(' from'), delta(' Corvid') + 'data: [DONE]\n\n'],
    );
    await page.getByRole('heading', { name: 'Greeting' }).waitFor();
    await page.getByPlaceholder(/Write a message/).fill('Hi there');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Hello from Corvid').waitFor();
    const calls = await page.evaluate(
      () =>
        (
          window as unknown as {
            __FAKE_HOST__: { calls: { cmd: string; args: Record<string, unknown> }[] };
          }
        ).__FAKE_HOST__.calls,
    );
    const stream = calls.find((c) => c.cmd === 'stream_local_http')!;
    expect(stream.args.url).toBe('http://127.0.0.1:45678/v1/chat/completions');
    expect(
      calls
        .filter((c) => c.cmd === 'create_message')
        .map((c) => (c.args.message as { role: string }).role),
    ).toEqual(['user', 'assistant']);
    expect(errors).toEqual([]);
    await page.screenshot({ path: join(__dirname, '.results', 'thread.png') });
    await context.close();
  });

  it('searches the shipped seed catalogue on the hub page', async () => {
    const { page, errors, context } = await open('/hub/fjord?q=fjord', { list_threads: [] });
    await page.getByText('nordquant/Fjord-7B-GGUF').waitFor();
    expect(new URL(page.url()).pathname).toBe('/hub/');
    expect(await page.getByText('Shipped catalogue').count()).toBe(1);
    expect(await page.locator('tbody tr').count()).toBe(2);
    expect(errors).toEqual([]);
    await context.close();
  });
  it('renders every main-frame route without a script error, each screenshot a real render', async () => {
    const blankContext = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const blankPage = await blankContext.newPage();
    await blankPage.setContent('<html><body></body></html>');
    const blank = await blankPage.screenshot();
    await blankContext.close();

    const routes = mainFrameRoutes();
    expect(routes.length).toBe(36);
    const { page, errors, context } = await open('/', { list_threads: [] });
    for (const { page: name, path } of routes) {
      errors.length = 0;
      await gotoShownPage(page, `${server.url}${path}`);
      const shot = await page.screenshot({
        path: join(__dirname, '.results', `route-${name}.png`),
      });
      expect(errors, path).toEqual([]);
      expect(shot.length, path).toBeGreaterThan(blank.length * 2);
    }
    await context.close();
  }, 300_000);

  it('saves a valid settings form and refuses an invalid one, storing nothing', async () => {
    const { page, errors, context } = await open('/settings/local-api-server', {
      list_threads: [],
      get_server_status: false,
    });
    const { port, save, stored } = serverSettingsForm(page);
    await port.waitFor();
    const before = await stored();

    await port.fill('70000');
    await page.getByText('The port must be between 1 and 65535.').waitFor();
    expect(await save.isDisabled()).toBe(true);
    await save.click({ force: true });
    expect(await stored()).toBe(before);
    expect(await page.getByText('Saved.').count()).toBe(0);
    await page.screenshot({ path: join(__dirname, '.results', 'settings-invalid.png') });

    await port.fill('1340');
    expect(await save.isDisabled()).toBe(false);
    await save.click();
    await page.getByText('Saved.').waitFor();
    expect(await stored()).toBe(1340);
    expect(errors).toEqual([]);
    await context.close();
  });
});
