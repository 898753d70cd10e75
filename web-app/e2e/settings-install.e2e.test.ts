/**
 * The updates part of the general settings against the real headless host, which answers how it
 * was installed for real: package-managed through QUORIX_CHAT_PACKAGE_MANAGED or through a marker
 * beside the AppImage it names, and the installer kind ("unknown" on this platform). No update
 * check is sent: it would go to the release host, which these tests never reach.
 */
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const PACKAGE_MANAGED =
  'This installation is managed by a package manager: updates come from the package manager, not from Quorix Chat.';

let browser: Browser;
let binary: string;
let appImageDir: string;

beforeAll(async () => {
  const found = findHostBinary();
  if (!found) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  binary = found;
  // An AppImage whose folder holds the package manager's marker.
  appImageDir = mkdtempSync(join(tmpdir(), 'qc-appimage-'));
  writeFileSync(join(appImageDir, 'Quorix_Chat.AppImage'), '');
  writeFileSync(join(appImageDir, 'quorix-chat-package-managed'), '');
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  rmSync(appImageDir, { recursive: true, force: true });
}, 60_000);

async function withHost(env: Record<string, string>, run: (page: Page) => Promise<void>) {
  const host: HeadlessHost = await startHeadlessHost({ binary, env });
  const { page, context, errors } = await newRecordingPage(browser, () => false);
  try {
    await page.goto(`${host.origin}/settings/general#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await run(page);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
    await host.stop();
  }
}

describe('the updates of the general settings on the real host', () => {
  it.each([
    [
      'QUORIX_CHAT_PACKAGE_MANAGED set to " Yes "',
      () => ({ QUORIX_CHAT_PACKAGE_MANAGED: ' Yes ' }),
    ],
    [
      'a marker beside the AppImage',
      () => ({ APPIMAGE: join(appImageDir, 'Quorix_Chat.AppImage') }),
    ],
  ])(
    'a package-managed installation (%s) offers no self-update',
    async (_, env) => {
      await withHost(env(), async (page) => {
        await page.getByText(PACKAGE_MANAGED).waitFor();
        expect(
          await page.locator('[data-installer-type]').getAttribute('data-installer-type'),
        ).toBe('unknown');
        expect(await page.getByText('Not known', { exact: true }).count()).toBe(1);
        expect(await page.getByRole('button', { name: 'Check for updates' }).count()).toBe(0);
      });
    },
    120_000,
  );

  it('an installation of unknown kind offers the check and says how an update can be installed', async () => {
    // "0" is not one of the values that count as package-managed.
    await withHost({ QUORIX_CHAT_PACKAGE_MANAGED: '0' }, async (page) => {
      // Enabled once the host has told the version.
      await page.locator('button:not([disabled])', { hasText: 'Check for updates' }).waitFor();
      await page.getByText(/How this copy was installed is not known/).waitFor();
      expect(await page.getByText('Not known', { exact: true }).count()).toBe(1);
      expect(await page.getByText(PACKAGE_MANAGED).count()).toBe(0);
    });
  }, 120_000);
});
