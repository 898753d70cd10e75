/**
 * The free space on the real headless host: the hub shows the room the host measures on the
 * volume of the models folder, and a catalogue file larger than that room is refused before any
 * download is asked for.
 */
import { existsSync, mkdirSync, rmSync, statfsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import {
  findHostBinary,
  bareHostHome,
  startHeadlessHost,
  type HeadlessHost,
} from './headless-host';
import { keepCatalog } from './catalog-cache';

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;

const RESULTS = join(__dirname, '.results');
const data = () => join(dataDir, 'profile', 'data');

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = bareHostHome('qc-space-');
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

/** A catalogue of one model whose one file is said to be far larger than any disk here. */
function hugeCatalog() {
  return {
    $schema: '../config/schema.catalog.json',
    manifest_version: 1,
    schema_version: 1,
    updated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    orgs: ['e2e'],
    stats: {
      total_models: 1,
      by_org: { e2e: 1 },
      by_org_skipped: {},
      mlx_models: 0,
      gguf_models: 1,
      elapsed_seconds: 0,
      quant_id_collisions: { detected: 0, renamed: 0 },
    },
    models: [
      {
        model_name: 'e2e/Huge-GGUF',
        revision: '0'.repeat(40),
        developer: 'e2e',
        downloads: 1,
        likes: 1,
        description: '**Tags**: gguf',
        num_quants: 1,
        quants: [
          {
            model_id: 'e2e/Huge-Q8_0',
            // A closed loopback port: a download that went ahead would fail, not leave.
            path: 'http://127.0.0.1:9/files/huge.gguf',
            file_size: '900.0 TB',
          },
        ],
        num_mmproj: 0,
        mmproj_models: [],
        num_safetensors: 0,
        safetensors_files: [],
        is_mlx: false,
        tags_normalized: ['gguf'],
        readme: 'http://127.0.0.1:9/README.md',
        created_at: '2026-01-01T00:00:00.000Z',
        last_modified: '2026-01-01T00:00:00.000Z',
      },
    ],
  };
}

describe('free disk space on the real host', () => {
  it('shows the measured room and refuses a file that cannot fit', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/hub/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await keepCatalog(page, hugeCatalog());
    await page.goto(`${host.origin}/hub/?model=e2e%2FHuge-GGUF#token=${host.token}`);

    // The room of the models folder's volume, as the host measured it.
    const space = page.locator('.disk-space');
    await space.waitFor();
    const fs = statfsSync(data());
    const total = Number(await space.getAttribute('data-total-bytes'));
    const free = Number(await space.getAttribute('data-free-bytes'));
    expect(total).toBe(fs.blocks * fs.bsize);
    // Other work on the machine writes meanwhile: the figures agree within a tenth of the disk.
    expect(Math.abs(free - fs.bavail * fs.bsize)).toBeLessThan(total / 10);
    expect(await space.textContent()).toMatch(/^\d+(\.\d)? [KMGT]?B free of \d+\.\d [KMGT]B on \//);

    // 900 TB does not fit: the page says so, with the room the file needs (at least 899.95 TB
    // by the rounded size, and 2 % more), and asks for no download.
    const row = page.locator('tr[data-file="e2e/Huge-Q8_0"]');
    await row.getByRole('button', { name: 'Download' }).click();
    const refusal = row.getByRole('alert');
    await refusal.waitFor();
    expect(await refusal.textContent()).toMatch(
      /^Not enough free disk space on \/.*: 917\.9 TB needed, \d+(\.\d)? [KMGT]?B available\. The download was not started\.$/,
    );
    await expect.poll(() => row.getByRole('button', { name: 'Download' }).count()).toBe(1);
    mkdirSync(RESULTS, { recursive: true });
    await page.screenshot({ path: join(RESULTS, 'downloads-space-refusal.png') });
    expect(existsSync(join(data(), 'llamacpp', 'models', 'e2e_Huge-Q8_0'))).toBe(false);

    await page.getByRole('link', { name: 'Downloads' }).first().click();
    await page.getByText('No download is running.').waitFor();
    expect(errors).toEqual([]);
  });
});
