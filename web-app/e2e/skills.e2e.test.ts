/**
 * The Skills page against the real headless host: a skill created, edited, switched off and
 * deleted through the page, each step checked in the host's skills folder, and a two-line
 * description refused with the manifest reader's own text. Import and export need the native file
 * dialogs, which a headless host cannot answer; the page's unit tests cover those buttons.
 */
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

const skillsRoot = () => join(dataDir, 'profile', 'data', 'agent-skills');
const manifest = (name: string) => readFileSync(join(skillsRoot(), name, 'SKILL.md'), 'utf8');

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = bareHostHome('qc-skills-');
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

const row = (page: Page, name: string) => page.locator(`tr[data-skill="${name}"]`);

async function fillForm(page: Page, fields: { name?: string; description: string; body: string }) {
  const form = page.locator('form.skill-form');
  if (fields.name !== undefined) await form.locator('input[name="name"]').fill(fields.name);
  await form.locator('textarea[name="description"]').fill(fields.description);
  await form.locator('textarea[name="instructions"]').fill(fields.body);
  return form;
}

describe('/skills/ on the real host', () => {
  it('creates, edits, switches off and deletes a skill', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/skills/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await page.getByText('No skills yet. Create one or import a .skill archive.').waitFor();

    // A description of two lines: the host's manifest reader refuses it, nothing is written.
    await page.getByRole('button', { name: 'New skill' }).click();
    let form = await fillForm(page, {
      name: 'trip-notes',
      description: 'First line\nsecond line',
      body: 'Keep notes.',
    });
    await form.getByRole('button', { name: 'Create' }).click();
    const refused = form.locator('.skill-form-error');
    await refused.waitFor();
    expect(await refused.textContent()).toBe(
      'Invalid SKILL.md frontmatter: `description` must be a single line without control characters',
    );
    expect(existsSync(join(skillsRoot(), 'trip-notes'))).toBe(false);

    // Create.
    await form.locator('textarea[name="description"]').fill('Notes: while travelling');
    await form.locator('textarea[name="instructions"]').fill('# Steps\n\n- **Write** it down');
    await form.getByRole('button', { name: 'Create' }).click();
    await row(page, 'trip-notes').waitFor();
    const detail = page.locator('[data-skill-detail="trip-notes"]');
    await detail.locator('h3', { hasText: 'Steps' }).waitFor();
    expect(await detail.locator('li strong').textContent()).toBe('Write');
    expect(manifest('trip-notes')).toBe(
      '---\nname: trip-notes\ndescription: "Notes: while travelling"\nversion: 0.0.0\n---\n# Steps\n\n- **Write** it down\n',
    );

    // Edit: the description and the body change, the rest is kept.
    await row(page, 'trip-notes').getByRole('button', { name: 'Edit' }).click();
    form = page.locator('form.skill-form');
    expect(await form.locator('input[name="name"]').inputValue()).toBe('trip-notes');
    await fillForm(page, { description: 'Travel notes', body: 'Write everything down.' });
    await form.getByRole('button', { name: 'Save' }).click();
    await detail.getByText('Write everything down.').waitFor();
    await row(page, 'trip-notes').getByText('Travel notes').waitFor();
    expect(manifest('trip-notes')).toContain('description: Travel notes\n');
    expect(manifest('trip-notes')).toContain('requires_tools: []\n');

    // Off: the host keeps the name in .disabled.json.
    const toggle = row(page, 'trip-notes').getByRole('checkbox');
    expect(await toggle.isChecked()).toBe(true);
    await toggle.uncheck();
    await row(page, 'trip-notes').getByText('Not offered to the agent').waitFor();
    expect(JSON.parse(readFileSync(join(skillsRoot(), '.disabled.json'), 'utf8'))).toEqual({
      disabled: ['trip-notes'],
    });
    expect(await toggle.isChecked()).toBe(false);

    // Delete, after the confirmation.
    await row(page, 'trip-notes').getByRole('button', { name: 'Delete' }).click();
    await row(page, 'trip-notes').getByText('Delete trip-notes and all its files?').waitFor();
    await row(page, 'trip-notes').getByRole('button', { name: 'Delete' }).click();
    await row(page, 'trip-notes').waitFor({ state: 'detached' });
    expect(existsSync(join(skillsRoot(), 'trip-notes'))).toBe(false);

    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows a broken folder with the scan’s message and deletes it', async () => {
    mkdirSync(join(skillsRoot(), 'Broken'), { recursive: true });
    writeFileSync(
      join(skillsRoot(), 'Broken', 'SKILL.md'),
      '---\nname: broken\ndescription: d\n---\n',
    );
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/skills/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    const broken = row(page, 'Broken');
    await broken.waitFor();
    expect(await broken.locator('.skill-error').textContent()).toBe(
      'Manifest name `broken` does not match its directory',
    );
    expect(await broken.getByRole('checkbox').count()).toBe(0);
    await broken.getByRole('button', { name: 'Delete' }).click();
    await broken.getByRole('button', { name: 'Delete' }).click();
    await broken.waitFor({ state: 'detached' });
    expect(existsSync(join(skillsRoot(), 'Broken'))).toBe(false);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
