/**
 * A chat with a remote provider in Chromium against the real headless host: the shipped
 * llama-server with an API key on loopback ports of its own stands in for the provider. The
 * endpoint is added by clicks, its key is checked and kept by the host, the reply streams
 * through the shell's HTTP client, Stop frees the provider's slot, a wrong key and a dead address
 * say so in the thread and keep the message, Retry sends the request again, and after a restart
 * of the host the thread answers without the key being typed again.
 */
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { BINARY, SLOW_STEP_MS, Suite, writeTinyModel } from './core-host';
import { filesHolding, freePort, startProvider, type Provider } from './remote-provider';

const KEY = 'sk-test-5b1f9e0c7d';

let browser: Browser;
const suite = new Suite();
const providers: Provider[] = [];

beforeAll(async () => {
  if (BINARY) browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  for (const p of providers) await p.stop();
  await suite.release();
  await browser?.close();
}, 120_000);

/** Opens a page through the navigation column, opening its "More" group when it has one. */
async function viaNavigation(page: Page, name: string): Promise<void> {
  const nav = page.getByRole('navigation');
  const link = nav.getByRole('link', { name, exact: true });
  if ((await link.count()) === 0) {
    const more = nav.getByRole('button', { name: /^More/ });
    if ((await more.count()) > 0 && (await more.getAttribute('aria-expanded')) !== 'true')
      await more.click();
  }
  await link.click();
}

/**
 * Adds a custom endpoint by the endpoints page's form and waits until the form has closed;
 * answers what the save said beside the endpoint. With `anyway`, the refused check is
 * overruled by "Save anyway".
 */
async function addEndpoint(
  page: Page,
  name: string,
  baseUrl: string,
  key: string,
  anyway = false,
): Promise<string> {
  await viaNavigation(page, 'Custom endpoints');
  await page.getByRole('button', { name: 'New endpoint' }).click();
  const form = page.locator('form.provider-form');
  await form.getByLabel(/^Name/).fill(name);
  await form.getByLabel(/API key/).fill(key);
  await form.getByLabel(/Base URL/).fill(baseUrl);
  if (anyway) await form.getByLabel(/^Models/).fill('tiny.gguf');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  if (anyway)
    await form.getByRole('button', { name: 'Save anyway' }).click({ timeout: SLOW_STEP_MS });
  await form.waitFor({ state: 'detached', timeout: SLOW_STEP_MS });
  const card = page
    .locator('section.card')
    .filter({ has: page.getByRole('heading', { name, exact: true }) });
  return (await card.getByRole('status').textContent()) ?? '';
}

const replies = (page: Page) => page.locator('.message-assistant:not(.message-pending)');

async function say(page: Page, text: string): Promise<void> {
  await page.getByPlaceholder(/message/i).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
}

async function chooseModel(page: Page, value: string): Promise<void> {
  const picker = page.getByLabel('Model', { exact: true });
  await expect.poll(() => picker.locator(`option[value="${value}"]`).count()).toBe(1);
  await picker.selectOption(value);
}

describe.skipIf(!BINARY)('a chat with a remote provider', () => {
  it(
    'adds an endpoint by clicks, streams, stops, says what failed, retries, and survives a restart',
    async () => {
      const { home, data } = suite.hostFolder('qc-remote-chat-');
      const model = join(home, 'provider', 'tiny.gguf');
      writeTinyModel(model, 2048);
      const longModel = join(home, 'provider', 'long.gguf');
      writeTinyModel(longModel, 8192);
      const provider = await startProvider({ model, apiKey: KEY, context: 2048, predict: 48 });
      providers.push(provider);
      const long = await startProvider({ model: longModel, apiKey: KEY, context: 8192 });
      providers.push(long);

      let host = await suite.start(home);
      const page = await suite.open(browser, host, '/');
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(e.message));

      // The endpoint: Save asks its model list with the key first.
      expect(await addEndpoint(page, 'Loopback test', provider.baseUrl, KEY)).toBe(
        'Saved and registered.',
      );
      await page.getByText('1 model · key set').waitFor();

      // A new chat with its model: the reply streams from the provider, with the key.
      const before = await provider.metric('llamacpp:tokens_predicted_total');
      await viaNavigation(page, 'New chat');
      await chooseModel(page, 'loopback-test::tiny.gguf');
      expect(
        await page
          .getByLabel('Model', { exact: true })
          .locator('optgroup[label="Loopback test"] option')
          .count(),
      ).toBe(1);
      await page.getByPlaceholder(/message/i).fill('hello');
      await page.getByRole('button', { name: 'Send' }).click();
      await page.waitForURL(/\/threads\//);
      const threadId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);
      await replies(page)
        .first()
        .locator('.message-text')
        .first()
        .waitFor({ timeout: SLOW_STEP_MS });
      expect(await page.locator('.message-assistant .message-error').count()).toBe(0);
      expect(await provider.metric('llamacpp:tokens_predicted_total')).toBeGreaterThan(before);
      expect(provider.log()).not.toContain('unauthorized');

      // Stop in the middle of an endless answer ends the request at the provider: its slot is
      // free long before the answer could have filled the context.
      expect(await addEndpoint(page, 'Long answers', long.baseUrl, KEY)).toBe(
        'Saved and registered.',
      );
      await viaNavigation(page, 'New chat');
      await chooseModel(page, 'long-answers::tiny.gguf');
      await page.getByPlaceholder(/message/i).fill('tell me everything');
      await page.getByRole('button', { name: 'Send' }).click();
      await page.locator('.message-pending .markdown').waitFor({ timeout: SLOW_STEP_MS });
      await page.getByRole('button', { name: 'Stop' }).click();
      await page.getByText('Stopped before the end.').waitFor();
      await expect.poll(() => long.busy(), { timeout: SLOW_STEP_MS }).toBe(false);
      expect(await long.metric('llamacpp:tokens_predicted_total')).toBeLessThan(8000);

      // A wrong key: the provider's refusal, in plain words; the message stays.
      expect(await addEndpoint(page, 'Wrong key', provider.baseUrl, 'sk-wrong', true)).toBe(
        'Saved and registered without a check of its models.',
      );
      await viaNavigation(page, 'New chat');
      await chooseModel(page, 'wrong-key::tiny.gguf');
      await say(page, 'are you there?');
      const refused = page.locator('.message-assistant .message-error');
      await refused.waitFor({ timeout: SLOW_STEP_MS });
      expect(await refused.textContent()).toMatch(
        /^The provider refused the API key: Wrong key answered HTTP 401/,
      );
      await page.locator('.message-user').filter({ hasText: 'are you there?' }).waitFor();
      expect(provider.log()).toContain('unauthorized: Invalid API Key');

      // A dead address names the address; Retry sends the same request once it answers.
      const deadPort = await freePort();
      expect(
        await addEndpoint(page, 'Later', `http://127.0.0.1:${deadPort}/v1`, KEY, true),
      ).toMatch(/without a check/);
      await viaNavigation(page, 'New chat');
      await chooseModel(page, 'later::tiny.gguf');
      await say(page, 'knock knock');
      const dead = page.locator('.message-assistant .message-error');
      await dead.waitFor({ timeout: SLOW_STEP_MS });
      expect(await dead.textContent()).toContain(
        `Could not connect to http://127.0.0.1:${deadPort}/v1/chat/completions`,
      );
      await page.locator('.message-user').filter({ hasText: 'knock knock' }).waitFor();
      const revived = await startProvider({
        model,
        apiKey: KEY,
        port: deadPort,
        context: 2048,
        predict: 48,
      });
      providers.push(revived);
      await page.getByRole('button', { name: 'Retry' }).click();
      await expect
        .poll(() => page.locator('.message-assistant .message-error').count(), {
          timeout: SLOW_STEP_MS,
        })
        .toBe(0);
      await replies(page)
        .first()
        .locator('.message-text')
        .first()
        .waitFor({ timeout: SLOW_STEP_MS });
      expect(await page.locator('.message-user').count()).toBe(1);
      expect(await revived.metric('llamacpp:tokens_predicted_total')).toBeGreaterThan(0);

      // The key is kept by the host (no session bus here: the private file), never in the page's
      // storage or a log.
      const keys = join(data, 'provider-keys.json');
      expect(statSync(keys).mode & 0o777).toBe(0o600);
      expect(statSync(data).mode & 0o777).toBe(0o700);
      expect(
        filesHolding(home, KEY, (p) => p === keys || p.startsWith(join(home, 'provider'))),
      ).toEqual([]);
      const storage = await page.evaluate(() =>
        Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k) ?? ''}`),
      );
      expect(storage.some((entry) => entry.includes(KEY))).toBe(false);
      expect(storage.some((entry) => entry.startsWith('provider-key-status='))).toBe(true);

      // A restart of the host: the page registers the keyed providers with the core again, and
      // the thread reopens on its provider and model and answers.
      const registrations = () =>
        (
          readFileSync(join(data, 'logs', 'app.log'), 'utf8').match(
            /Registered provider config: loopback-test\n/g,
          ) ?? []
        ).length;
      expect(registrations()).toBe(1);
      await host.stop();
      host = await suite.start(home);
      await page.goto(`${host.origin}/#token=${host.token}`);
      await page.waitForFunction(() => !document.getElementById('initial-loader'));
      await expect.poll(registrations, { timeout: SLOW_STEP_MS }).toBe(2);
      await page.getByRole('link', { name: 'hello' }).click();
      await page.waitForURL((u) => u.pathname.endsWith(encodeURIComponent(threadId)));
      await expect
        .poll(() => page.getByLabel('Model', { exact: true }).inputValue())
        .toBe('loopback-test::tiny.gguf');
      const told = await provider.metric('llamacpp:tokens_predicted_total');
      await say(page, 'again after the restart');
      await expect.poll(() => replies(page).count(), { timeout: SLOW_STEP_MS }).toBe(2);
      expect(await page.locator('.message-assistant .message-error').count()).toBe(0);
      expect(await provider.metric('llamacpp:tokens_predicted_total')).toBeGreaterThan(told);
      expect(
        filesHolding(home, KEY, (p) => p === keys || p.startsWith(join(home, 'provider'))),
      ).toEqual([]);
      expect(errors).toEqual([]);
    },
    10 * SLOW_STEP_MS,
  );
});
