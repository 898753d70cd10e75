/**
 * The shell's own services as the page of the real headless host uses them: local files through
 * the asset protocol (an installed extension's module) and the windows the page opens, which the
 * headless back-end shows as tabs of the browser.
 */
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { QuorixBridge } from '../src/bridge/bridge';
import { launchChromium, newRecordingPage, type Opened } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

let browser: Browser;
let host: HeadlessHost;

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) {
    throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY or QC_BUILD_DIR');
  }
  host = await startHeadlessHost({ binary });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
}, 60_000);

async function openHost(path = '/'): Promise<Opened> {
  const opened = await newRecordingPage(browser, () => false);
  await opened.page.goto(`${host.origin}${path}#token=${host.token}`);
  await opened.page.waitForFunction(() => !document.getElementById('initial-loader'));
  return opened;
}

/** What importing the file at `path` through the page's asset address gives: its export, or the error. */
function importThroughAssets(
  page: Page,
  path: string,
): Promise<{ value?: string; error?: string }> {
  // As text: the test runner would rewrite an import() written in this file.
  return page.evaluate(`(async () => {
    try {
      const module = await import(window.__QUORIX__.assetUrl(${JSON.stringify(path)}));
      return { value: module.name };
    } catch (e) {
      return { error: String(e) };
    }
  })()`);
}

describe('the shell services of the headless host', () => {
  it("loads an installed extension's module through the asset protocol, and nothing outside the data folder", async () => {
    const data = join(host.dataDir, 'profile', 'data');
    const extension = join(data, 'extensions', 'probe');
    mkdirSync(extension, { recursive: true });
    writeFileSync(join(extension, 'index.js'), "export const name = 'probe extension';\n");
    const outside = join(host.dataDir, 'outside.js');
    writeFileSync(outside, "export const name = 'outside';\n");

    const { page, context } = await openHost('/');
    expect(await importThroughAssets(page, join(extension, 'index.js'))).toEqual({
      value: 'probe extension',
    });
    const refused = await importThroughAssets(page, outside);
    expect(refused.value).toBeUndefined();
    const address = await page.evaluate(
      (file) =>
        (window as unknown as Record<string, QuorixBridge | undefined>)['__QUORIX__']!.assetUrl!(
          file,
        ),
      outside,
    );
    const direct = await page.request.get(address);
    expect(direct.status()).toBe(403);
    const withoutToken = await page.request.get(address.replace(host.token, 'x'.repeat(32)));
    expect(withoutToken.status()).toBe(401);
    await context.close();
  });

  it('reports the configured version, and opens the logs and the system monitor as tabs of their own windows', async () => {
    const { page, context } = await openHost('/settings/general');
    await expect.poll(() => page.locator('span.mono').first().textContent()).toBe('2.3.5');
    for (const [button, path, label] of [
      ['Open app logs', '/logs', 'logs-app-window'],
      ['Open system monitor', '/system-monitor', 'system-monitor-window'],
    ] as const) {
      const opened = context.waitForEvent('page');
      await page.getByRole('button', { name: button }).click();
      const tab = await opened;
      await tab.waitForFunction(
        () => (window as unknown as Record<string, QuorixBridge | undefined>)['__QUORIX__']?.label,
      );
      expect(new URL(tab.url()).pathname).toBe(path);
      expect(new URL(tab.url()).hash).toBe('');
      const shown = await tab.evaluate(
        () => (window as unknown as Record<string, QuorixBridge | undefined>)['__QUORIX__']!.label,
      );
      expect(shown).toBe(label);
    }
    await context.close();
  });
});
