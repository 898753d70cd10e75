/**
 * The Connectors page against the real headless host: a server-everything added, switched on
 * (a real child process of the host), switched off, and an entry that cannot start showing the
 * start's error. The host starts with a configuration of its own, so nothing leaves the machine.
 */
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const EVERYTHING = resolve(
  __dirname,
  '../../testing/mcp-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let hostExited = false;

const configPath = () => join(dataDir, 'profile', 'data', 'mcp_config.json');
const config = () =>
  JSON.parse(readFileSync(configPath(), 'utf8')) as {
    mcpServers: Record<string, { active?: boolean; env?: Record<string, string> }>;
  };

/** Process ids whose command line names server-everything. */
function everythingProcesses(): number[] {
  const out: number[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(EVERYTHING))
        out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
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
  dataDir = mkdtempSync(join(tmpdir(), 'qc-connectors-'));
  mkdirSync(join(dataDir, 'profile', 'data'), { recursive: true });
  // Migrations done, and no hosted default that would reach out to the network.
  writeFileSync(join(dataDir, 'profile', 'data', 'store.json'), '{"mcp_version":4}');
  writeFileSync(configPath(), '{"mcpServers":{}}');
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  if (!hostExited) await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

function row(page: Page, name: string) {
  return page.locator(`tr[data-server="${name}"]`);
}

async function addServer(
  page: Page,
  fields: { name: string; command: string; args?: string; env?: string },
): Promise<void> {
  await page.getByRole('button', { name: 'Add server' }).click();
  const form = page.locator('form.mcp-form');
  await form.locator('input[name="name"]').fill(fields.name);
  await form.locator('input[name="command"]').fill(fields.command);
  if (fields.args) await form.locator('textarea[name="args"]').fill(fields.args);
  if (fields.env) await form.locator('textarea[name="env"]').fill(fields.env);
  await form.getByRole('button', { name: 'Save' }).click();
  await row(page, fields.name).waitFor();
}

describe('/connectors/ on the real host', () => {
  it('adds server-everything, activates and deactivates it, and shows a bad entry’s error', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/connectors/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    // The read repairs bring the browser bridge entry back, switched off.
    await row(page, 'Velmo Browser MCP').waitFor();

    await addServer(page, {
      name: 'everything',
      command: 'node',
      args: `${EVERYTHING}\nstdio`,
      env: 'API_KEY=secret-value',
    });
    const ev = row(page, 'everything');
    await expect(ev.locator('code.mcp-target').textContent()).resolves.toBe(
      `node ${EVERYTHING} stdio`,
    );
    await expect(ev.textContent()).resolves.toContain('API_KEY=••••');
    expect(await page.locator('main').textContent()).not.toContain('secret-value');
    expect(config().mcpServers.everything).toMatchObject({
      active: false,
      env: { API_KEY: 'secret-value' },
    });
    expect(everythingProcesses()).toEqual([]);

    // On: the entry is saved active and the host starts the server.
    await ev.getByRole('checkbox').check();
    await until(() => config().mcpServers.everything?.active === true, 'the saved switch');
    await until(() => everythingProcesses().length === 1, 'the server process');
    await page.waitForFunction(
      () => !document.querySelector('tr[data-server="everything"] input')?.hasAttribute('disabled'),
    );
    expect(await ev.locator('.mcp-start-error').count()).toBe(0);
    // The host's own statuses: the running server is connected.
    await page.waitForFunction(
      () =>
        document.querySelector('tr[data-server="everything"] .mcp-status')?.textContent ===
        'Connected',
    );
    expect(await row(page, 'Velmo Browser MCP').locator('.mcp-status').textContent()).toBe(
      'Not running',
    );
    // Its tools, as the host lists them.
    await ev.locator('ul.mcp-tools li', { hasText: 'echo' }).waitFor();
    expect(await ev.locator('ul.mcp-tools li').count()).toBeGreaterThan(5);

    // Off: saved inactive, the process ends.
    await ev.getByRole('checkbox').uncheck();
    await until(() => config().mcpServers.everything?.active === false, 'the saved switch off');
    await until(() => everythingProcesses().length === 0, 'the server process to end');

    // A command that does not exist: the page shows the start's own error.
    await addServer(page, { name: 'broken', command: '/nonexistent/mcp-server' });
    await row(page, 'broken').getByRole('checkbox').check();
    const shown = row(page, 'broken').locator('.mcp-start-error');
    await shown.waitFor();
    expect(await shown.textContent()).toContain('Start failed: Failed to run command broken: ');
    await page.waitForFunction(
      () => document.querySelector('tr[data-server="broken"] .mcp-status')?.textContent === 'Error',
    );
    expect(await row(page, 'everything').locator('.mcp-status').textContent()).toBe('Not running');
    // A stopped server offers no tools.
    await page.waitForFunction(
      () => !document.querySelector('tr[data-server="everything"] ul.mcp-tools'),
    );
    // A fresh page learns the recorded error from the host alone.
    await page.reload();
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    const recorded = row(page, 'broken').locator('.mcp-start-error');
    await recorded.waitFor();
    expect(await recorded.textContent()).toContain('Start failed: Failed to run command broken: ');

    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('fits the table into a 1280 px window, controls in view and a long error wrapped', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${host.origin}/connectors/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    // A server whose start fails with an error that names it: a long name, in one piece.
    const name = `a-server${'-with-a-long-name'.repeat(8)}`;
    await addServer(page, { name, command: '/nonexistent/mcp-server' });
    const long = row(page, name);
    await long.getByRole('checkbox').check();
    const error = long.locator('.mcp-start-error');
    await error.waitFor();
    expect(await error.textContent()).toContain(name);

    // Nothing scrolls sideways, and every row's switch and buttons lie inside the window.
    const sideways = await page.evaluate(() =>
      [document.scrollingElement!, ...document.querySelectorAll('main, main *')]
        .filter(
          (e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible',
        )
        .map((e) => e.className || e.tagName),
    );
    expect(sideways).toEqual([]);
    const rows = page.locator('tr[data-server]');
    expect(await rows.count()).toBeGreaterThanOrEqual(2);
    for (const r of await rows.all()) {
      for (const control of [
        r.getByRole('checkbox'),
        r.getByRole('button', { name: 'Edit' }),
        r.getByRole('button', { name: 'Delete' }),
      ]) {
        const box = (await control.boundingBox())!;
        expect(box.x).toBeGreaterThanOrEqual(0);
        expect(box.x + box.width).toBeLessThanOrEqual(1280);
      }
    }
    // The error wraps inside its cell.
    const [cell, shown] = await Promise.all([
      long.locator('td').nth(1).boundingBox(),
      error.boundingBox(),
    ]);
    expect(shown!.x + shown!.width).toBeLessThanOrEqual(cell!.x + cell!.width + 1);
    // More than one line: a line is at most about one and a half times the font's size.
    const fontSize = await error.evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    expect(shown!.height).toBeGreaterThan(1.6 * fontSize);
    await context.close();
  });

  it('leaves no server behind when the host exits', async () => {
    // Switch the server on through the page once more, then end the host.
    const { page } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/connectors/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await row(page, 'everything').getByRole('checkbox').check();
    await until(() => everythingProcesses().length === 1, 'the server process');
    await page.context().close();
    await host.stop();
    hostExited = true;
    await until(() => everythingProcesses().length === 0, 'no server after exit', 15_000);
  });
});
