/**
 * The project page against the real headless host: a project's secure environment set through
 * the form (a folder typed in, its edit switch, the network switch), checked in the host's
 * secure-environments.json, seen again after a reload together with the folder's file in the
 * workspace view; and a data-folder path refused with the host's own text.
 */
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import {
  findHostBinary,
  bareHostHome,
  startHeadlessHost,
  type HeadlessHost,
} from './headless-host';

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let projectFolder: string;

const data = () => join(dataDir, 'profile', 'data');

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = bareHostHome('qc-project-');
  projectFolder = join(dataDir, 'work', 'trip');
  mkdirSync(projectFolder, { recursive: true });
  writeFileSync(join(projectFolder, 'itinerary.md'), '# Day one\n');
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

async function open(page: Page) {
  await page.goto(`${host.origin}/project/trip-2026#token=${host.token}`);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  const form = page.getByRole('form', { name: 'Secure environment' });
  await form.waitFor();
  return form;
}

describe('/project/$projectId on the real host', () => {
  it('stores the environment, shows it after a reload and lists the folder’s file', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    let form = await open(page);
    await form.getByLabel('Folder path').fill(projectFolder);
    await form.getByRole('button', { name: 'Add folder' }).click();
    const row = form.locator(`li[data-folder="${projectFolder}"]`);
    await row.getByLabel('Can edit').check();
    await form.getByLabel('Network access').check();
    await form.getByRole('button', { name: 'Save environment' }).click();
    await form.getByText('Saved.').waitFor();
    expect(JSON.parse(readFileSync(join(data(), 'secure-environments.json'), 'utf8'))).toEqual({
      version: 1,
      projects: {
        'trip-2026': {
          folders: [{ path: projectFolder, canEdit: true }],
          network: true,
          allowedMcpServers: [],
        },
      },
    });

    await page.reload();
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    form = page.getByRole('form', { name: 'Secure environment' });
    const again = form.locator(`li[data-folder="${projectFolder}"]`);
    await again.waitFor();
    expect(await again.getByLabel('Can edit').isChecked()).toBe(true);
    expect(await form.getByLabel('Network access').isChecked()).toBe(true);

    // The workspace view on the project's folder: its file, and its text.
    await page.getByLabel('Workspace root').selectOption(projectFolder);
    const file = page.locator('tr[data-entry="itinerary.md"]');
    await file.waitFor();
    await file.getByRole('button').click();
    const text = page.locator('.workspace-file-text');
    await text.waitFor();
    expect(await text.textContent()).toBe('# Day one\n');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows the host’s refusal of the data folder and keeps the form', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    const form = await open(page);
    await form.locator(`li[data-folder="${projectFolder}"]`).waitFor();
    const before = readFileSync(join(data(), 'secure-environments.json'), 'utf8');
    await form.getByLabel('Folder path').fill(data());
    await form.getByRole('button', { name: 'Add folder' }).click();
    await form.getByRole('button', { name: 'Save environment' }).click();
    const alert = form.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe(
      `The app's own data folder cannot be part of a project: ${data()}`,
    );
    expect(await form.locator(`li[data-folder="${data()}"]`).count()).toBe(1);
    expect(readFileSync(join(data(), 'secure-environments.json'), 'utf8')).toBe(before);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
