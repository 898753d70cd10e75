/**
 * The core's own reports on the pages, in Chromium against the real headless host and its core
 * process in test mode: the core publishes accelerator and engine reports, the host relays them,
 * and the hardware and provider pages show them (and leave out the runtime this build does not
 * offer).
 */
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { publishCoreEvents } from './core-events';
import { BINARY, SLOW_STEP_MS, Suite } from './core-host';
import type { HeadlessHost } from './headless-host';

let browser: Browser;
const suite = new Suite();
let host: HeadlessHost;
let data: string;
let page: Page;
const errors: string[] = [];
const RESULTS = join(__dirname, '.results');

beforeAll(async () => {
  if (!BINARY) return;
  mkdirSync(RESULTS, { recursive: true });
  browser = await launchChromium();
  let home: string;
  ({ home, data } = suite.hostFolder('qc-core-state-'));
  host = await suite.start(home, { QUORIX_CORE_TEST_MODE: '1' });
  // The hardware page asks the core for its report, which starts the core.
  page = await suite.open(browser, host, '/settings/hardware');
  page.on('pageerror', (e) => errors.push(e.message));
}, SLOW_STEP_MS);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, SLOW_STEP_MS);

const rows = (scope: Locator) =>
  scope.locator('tr').evaluateAll((trs) => trs.map((tr) => tr.textContent));

describe.skipIf(!BINARY)("the core's relayed reports", () => {
  it(
    'show on the hardware page and on the provider pages',
    async () => {
      await page.getByText("The core's hardware report").first().waitFor();
      expect(await page.getByRole('heading', { name: 'Accelerators' }).count()).toBe(0);

      await publishCoreEvents(data, [
        {
          event: 'litert-lm:accelerators',
          data: { accelerators: ['cpu', 'gpu'], preferred: 'gpu' },
        },
        { event: 'foundry-local:accelerators', data: { accelerators: ['foundry-npu-7'] } },
        {
          event: 'engine:changed',
          data: { engine: 'llamacpp', status: 'ready', version: 'b5000' },
        },
      ]);

      const report = page.locator('[data-runtime="litert-lm"]');
      await report.waitFor({ timeout: SLOW_STEP_MS });
      expect(await report.getByRole('heading').textContent()).toBe('LiteRT-LM');
      expect(await rows(report)).toEqual(['acceleratorscpu, gpu', 'preferredgpu']);
      expect(await page.locator('[data-runtime]').count()).toBe(1);
      expect(await page.locator('main').textContent()).not.toContain('foundry-npu-7');
      const shot = await page.screenshot({ path: join(RESULTS, 'core-state-hardware.png') });
      expect(shot.length).toBeGreaterThan(15_000);

      // Within the page, so that what the page holds of the core stays.
      await page.getByRole('link', { name: 'Model providers' }).click();
      const summary = page.locator('[data-engine="llamacpp"]');
      await summary.waitFor();
      expect(await summary.textContent()).toBe('status: ready · version: b5000');
      expect(await page.locator('[data-engine]').count()).toBe(1);

      await page.getByRole('link', { name: 'llamacpp', exact: true }).click();
      const table = page.getByRole('table', { name: 'Engine status' });
      await table.waitFor();
      expect(await rows(table)).toEqual(['statusready', 'versionb5000']);
      expect(errors).toEqual([]);
    },
    4 * SLOW_STEP_MS,
  );
});
