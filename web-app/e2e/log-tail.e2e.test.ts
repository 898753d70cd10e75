/**
 * The log window's live tail against the real headless host: an MCP command the host logs
 * shows up in the open log window from the host's log://log event alone, since the page's
 * reads of the log files are held back once the window has shown its first read.
 */
import { rmSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import {
  findHostBinary,
  bareHostHome,
  startHeadlessHost,
  type HeadlessHost,
} from './headless-host';

interface QuorixBridge {
  invoke(name: string, args: unknown): Promise<unknown>;
}

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = bareHostHome('qc-log-tail-');
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

async function openWindow(
  path: string,
): Promise<{ page: Page; errors: string[]; heldReads: () => number }> {
  const { page, errors } = await newRecordingPage(browser, () => false);
  // The first read is answered, then further reads of the log files never are: what appears
  // later came through the event.
  const isRead = (url: URL) => url.pathname === '/__ipc/read_unified_logs';
  const firstRead = page.waitForResponse((r) => isRead(new URL(r.url())));
  await page.goto(`${host.origin}${path}#token=${host.token}`);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  await firstRead;
  let heldReads = 0;
  await page.route(isRead, () => {
    heldReads++;
  });
  return { page, errors, heldReads: () => heldReads };
}

describe('the live tail of the log windows', () => {
  it.each(['/logs', '/local-api-server/logs'])(
    '%s shows a line of the MCP commands as the host logs it',
    async (path) => {
      const { page, errors, heldReads } = await openWindow(path);
      const name = `tail-probe-${path.length}-${Date.now()}`;
      const text = `Deactivating MCP server: ${name}`;
      expect(await page.locator('.log-message', { hasText: text }).count()).toBe(0);
      // A command of the MCP module that logs its INFO line whether or not the server runs.
      await page.evaluate((server) => {
        const bridge = (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!;
        return bridge.invoke('deactivate_mcp_server', { name: server }).catch(() => null);
      }, name);
      const row = page.locator('.log-table tr', { hasText: text });
      await row.waitFor({ timeout: 30_000 });
      expect(await row.locator('td.mono').nth(1).textContent()).toBe(
        'app_lib::core::mcp::commands',
      );
      expect(await row.count()).toBe(1);
      // Pressing Refresh shows that reads are indeed held back, not answered.
      await page.getByRole('button', { name: 'Refresh' }).click();
      await expect.poll(heldReads).toBeGreaterThan(0);
      expect(errors).toEqual([]);
      await page.context().close();
    },
    60_000,
  );
});
