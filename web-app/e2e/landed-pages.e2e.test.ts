/**
 * The pages of the landed subsystems in Chromium against the real headless host and its core:
 * each page's main flow and one refusal, a screenshot of it, and no raw error text. Core routes
 * that this core does not serve read as "not offered by this installation".
 */
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { BINARY, SLOW_STEP_MS, Suite, writeTinyModel } from './core-host';
import type { HeadlessHost } from './headless-host';

let browser: Browser;
const suite = new Suite();
let host: HeadlessHost;
let home: string;
let page: Page;
const errors: string[] = [];
const RESULTS = join(__dirname, '.results');

beforeAll(async () => {
  if (!BINARY) return;
  browser = await launchChromium();
  ({ home } = suite.hostFolder('qc-pages-'));
  host = await suite.start(home);
  page = await suite.open(browser, host, '/');
  page.on('pageerror', (e) => errors.push(e.message));
}, 120_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

async function visit(path: string): Promise<void> {
  await page.goto(`${host.origin}${path}#token=${host.token}`);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  await page.locator('main h1').first().waitFor();
}

const RAW = /no route|ROUTE_NOT_FOUND|command .* not found|not available in this build/i;

/** A screenshot of the page that is more than a blank frame, and no raw error or script error. */
async function checkShown(name: string): Promise<void> {
  const shot = await page.screenshot({ path: join(RESULTS, `page-${name}.png`) });
  expect(shot.length, name).toBeGreaterThan(15_000);
  expect(await page.locator('main').textContent(), name).not.toMatch(RAW);
  expect(errors, name).toEqual([]);
}

describe.skipIf(!BINARY)('the landed pages against the real host', () => {
  it(
    'says which core services this installation does not offer',
    async () => {
      const cases: [string, string[]][] = [
        ['/images/', ['Images is not offered by this installation.']],
        ['/images/flux', ['Images is not offered by this installation.']],
        ['/videos/', ['Videos is not offered by this installation.']],
        ['/audios/', ['Audio is not offered by this installation.']],
        [
          '/settings/media',
          [
            'Image and video generation is not offered by this installation.',
            'Audio generation is not offered by this installation.',
            'Embedding model is not offered by this installation.',
            'Media model catalogue is not offered by this installation.',
          ],
        ],
        [
          '/settings/remote-lan',
          [
            'Remote access is not offered by this installation.',
            'Addresses on this network is not offered by this installation.',
          ],
        ],
      ];
      for (const [path, texts] of cases) {
        await visit(path);
        for (const text of texts) await page.getByText(text).waitFor({ timeout: SLOW_STEP_MS });
        await checkShown(path.replace(/\W+/g, '-'));
      }
      // An action on a route the core lacks says the same.
      await visit('/settings/media');
      await page.getByLabel('Output folder').fill('/tmp/out');
      await page.getByRole('button', { name: 'Use this folder' }).click();
      await page
        .getByRole('alert')
        .getByText('Output folder is not offered by this installation.')
        .waitFor();
    },
    4 * SLOW_STEP_MS,
  );

  it(
    'shows the hardware report of this machine',
    async () => {
      await visit('/settings/hardware');
      await page.getByText('Linux', { exact: false }).first().waitFor({ timeout: SLOW_STEP_MS });
      const facts = await page.locator('table.facts').first().textContent();
      expect(facts).toMatch(/Processor.+Cores\d+/);
      await page
        .getByText("The core's hardware report is not offered by this installation.")
        .waitFor();
      await page.getByText(/\d+\.\d %/).waitFor();
      await checkShown('hardware');
    },
    4 * SLOW_STEP_MS,
  );

  it(
    'registers a cloud provider and a loopback endpoint with the core, refusing a bad address',
    async () => {
      await visit('/cloud/?provider=openai');
      const form = page.getByRole('form', { name: 'OpenAI' });
      await form.getByLabel(/API key/).fill('sk-e2e-key');
      await form.getByLabel(/Models/).fill('gpt-e2e');
      await form.getByLabel(/Base URL/).fill('not a url');
      expect(await form.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
      // Save asks the model list first: a closed loopback port stands in for an address that
      // does not answer now, so nothing leaves the machine, and the user saves anyway.
      await form.getByLabel(/Base URL/).fill('http://127.0.0.1:9/v1');
      await form.getByRole('button', { name: 'Save', exact: true }).click();
      await form.getByText(/Could not connect to http:\/\/127\.0\.0\.1:9\/v1\/models/).waitFor({
        timeout: SLOW_STEP_MS,
      });
      await form.getByRole('button', { name: 'Save anyway' }).click();
      await page
        .getByText('Saved and registered without a check of its models.')
        .waitFor({ timeout: SLOW_STEP_MS });
      expect(await page.evaluate(() => JSON.stringify(localStorage))).not.toContain('sk-e2e-key');
      await checkShown('cloud');

      await visit('/endpoints/');
      await page.getByRole('button', { name: 'New endpoint' }).click();
      const endpoint = page.locator('form.provider-form');
      await endpoint.getByLabel(/^Name/).fill('Lab box');
      await endpoint.getByLabel(/Base URL/).fill('http://127.0.0.1:9/v1');
      await endpoint.getByRole('button', { name: 'Save', exact: true }).click();
      await endpoint.getByRole('button', { name: 'Save anyway' }).click({ timeout: SLOW_STEP_MS });
      await page
        .locator('section.card')
        .filter({ hasText: 'Lab box' })
        .getByText('Saved and registered without a check of its models.')
        .waitFor({ timeout: SLOW_STEP_MS });
      await visit('/endpoints/');
      await page.getByRole('heading', { name: 'Lab box' }).waitFor();
      await checkShown('endpoints');
    },
    4 * SLOW_STEP_MS,
  );

  it(
    'keeps a thread assistant in the thread files',
    async () => {
      const threadId = await page.evaluate(async () => {
        const bridge = (
          window as unknown as Record<
            string,
            { invoke: (c: string, a: object) => Promise<unknown> }
          >
        )['__QUORIX__']!;
        const thread = (await bridge.invoke('create_thread', {
          thread: {
            object: 'thread',
            title: 'Assistant test',
            created: 1,
            updated: 1,
            assistants: [],
            metadata: {},
          },
        })) as { id: string };
        return thread.id;
      });
      await visit('/settings/assistant');
      await page.getByLabel('Thread', { exact: true }).selectOption(threadId);
      const name = page.getByLabel(/^Name/);
      await name.fill('');
      await page.getByText('The assistant needs a name.').waitFor();
      expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
      await name.fill('Poet');
      await page.getByLabel(/^Instructions/).fill('Answer in rhyme.');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Saved.').waitFor();
      await visit('/settings/assistant');
      await page.getByLabel('Thread', { exact: true }).selectOption(threadId);
      await expect.poll(() => page.getByLabel(/^Name/).inputValue()).toBe('Poet');
      expect(await page.getByLabel(/^Instructions/).inputValue()).toBe('Answer in rhyme.');
      await checkShown('assistant');
    },
    4 * SLOW_STEP_MS,
  );

  it(
    'reads a document for attachments and refuses a size out of range',
    async () => {
      const doc = join(home, 'notes.txt');
      writeFileSync(doc, 'Quarterly notes: the plan is sound.');
      await visit('/settings/attachments');
      await page.getByLabel(/Largest file/).fill('9999');
      await page.getByText('Enter a whole number from 1 to 512.').waitFor();
      await page.getByLabel(/Largest file/).fill('32');
      await page.getByLabel(/Read a document/).fill(doc);
      await page.getByRole('button', { name: 'Read', exact: true }).click();
      await page
        .getByText('Quarterly notes: the plan is sound.')
        .waitFor({ timeout: SLOW_STEP_MS });
      await page.reload();
      await page.getByLabel(/Largest file/).waitFor();
      expect(await page.getByLabel(/Largest file/).inputValue()).toBe('32');
      await checkShown('attachments');
    },
    4 * SLOW_STEP_MS,
  );

  it('takes a folder of models in the first-run flow and lists them in the chat', async () => {
    const folder = join(home, 'my-models');
    mkdirSync(join(home, 'empty'), { recursive: true });
    writeTinyModel(join(folder, 'pocket.gguf'));
    await visit('/onboarding');
    await page.getByLabel(/folder of GGUF/).fill(join(home, 'empty'));
    await page.getByRole('button', { name: 'Use this folder' }).click();
    await page.getByText(`No model file was found in ${join(home, 'empty')}.`).waitFor();
    await page.getByLabel(/folder of GGUF/).fill(folder);
    await page.getByRole('button', { name: 'Use this folder' }).click();
    await page.getByText(`1 model found in ${folder}`, { exact: false }).waitFor();
    await checkShown('onboarding');
    await page.getByRole('button', { name: 'Start chatting' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    const picker = page.getByLabel('Model');
    await expect.poll(() => picker.locator('option[value="llamacpp::pocket"]').count()).toBe(1);
  });
});
