/**
 * The chat in Chromium against the real headless host and core process: a stopped model starts
 * when a message is sent, and a model that cannot start says why; replies render as Markdown with
 * highlighted code, the view follows a stream until the user scrolls up, Esc stops, a model
 * server error ends the pending reply, an HTML block previews in the artifact frame, and threads
 * and messages are renamed, edited and deleted in the thread files.
 */
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import {
  BINARY,
  ENGINE,
  ROOT,
  SCRIPTED_ENGINE,
  SLOW_STEP_MS,
  Suite,
  installBackend,
  writeTinyModel,
} from './core-host';

let browser: Browser;
const suite = new Suite();

beforeAll(async () => {
  if (BINARY) browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

/** Picks the test's backend on the provider page, as a user does once. */
async function chooseBackend(page: Page): Promise<void> {
  const backend = page.getByLabel('Backend in use');
  await backend.waitFor({ timeout: SLOW_STEP_MS });
  await backend.selectOption('b1/linux-cpu');
  await expect.poll(() => backend.inputValue()).toBe('b1/linux-cpu');
}

async function newChat(page: Page, model: string, text: string): Promise<string> {
  await page.getByRole('link', { name: 'New chat' }).click();
  const picker = page.getByLabel('Model');
  await expect.poll(() => picker.locator(`option[value="${model}"]`).count()).toBe(1);
  // Listed although it is not running: it starts on send.
  expect(await picker.locator(`option[value="${model}"]`).textContent()).not.toMatch(/running/);
  await picker.selectOption(model);
  await page.getByPlaceholder(/message/i).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
  await page.waitForURL(/\/threads\//);
  return decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);
}

async function say(page: Page, text: string): Promise<void> {
  await page.getByPlaceholder(/message/i).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
}

const replies = (page: Page) => page.locator('.message-assistant:not(.message-pending)');

function storedMessages(data: string, threadId: string) {
  return readFileSync(join(data, 'threads', threadId, 'messages.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map(
      (l) => JSON.parse(l) as { id: string; role: string; content: { text: { value: string } }[] },
    );
}

describe.skipIf(!BINARY)('the chat against the real host', () => {
  it(
    'renders Markdown, follows the stream, stops on Esc, shows a server error, previews HTML',
    async () => {
      const { home, data } = suite.hostFolder('qc-chat-');
      writeTinyModel(join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf'));
      installBackend(data, 'b1', SCRIPTED_ENGINE);
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/settings/providers/llamacpp');
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {
        origin: host.origin,
      });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await chooseBackend(page);

      // Markdown with a table, a link and highlighted code, from a model started on send.
      const threadId = await newChat(page, 'llamacpp::tiny', 'markdown please');
      const first = replies(page).first();
      await first.getByRole('heading', { name: 'Results' }).waitFor({ timeout: SLOW_STEP_MS });
      expect(await first.locator('table td').first().textContent()).toBe('alpha');
      expect(await first.getByRole('link', { name: 'the guide' }).getAttribute('href')).toBe(
        'https://example.org/guide',
      );
      const code = first.locator('code.language-typescript');
      expect(await code.locator('.hljs-keyword').first().textContent()).toBe('const');
      expect(await code.locator('.hljs-number').first().textContent()).toBe('42');
      await first.getByRole('button', { name: 'Copy code' }).click();
      await first.getByRole('button', { name: 'Copied' }).waitFor();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toContain(
        'const answer: number = 42;',
      );
      const shot = await page.screenshot({ path: join(__dirname, '.results', 'chat.png') });
      expect(shot.length).toBeGreaterThan(10_000);

      // A long reply is followed to its end while it streams...
      const scroller = page.getByTestId('messages');
      const gap = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      await say(page, 'long');
      await page.getByText('Line 30 of the stream.').waitFor({ timeout: SLOW_STEP_MS });
      expect(await gap()).toBeLessThanOrEqual(48);
      // ...until the user scrolls up: then the view stays where the user put it.
      await scroller.evaluate((el) => {
        el.scrollTop = 0;
        el.dispatchEvent(new Event('scroll'));
      });
      await page.getByText('Line 80 of the stream.').waitFor({ timeout: SLOW_STEP_MS });
      await page.locator('.message-pending').waitFor({ state: 'detached' });
      expect(await scroller.evaluate((el) => el.scrollTop)).toBeLessThan(200);
      expect(await gap()).toBeGreaterThan(200);

      // Esc stops an endless reply and keeps what came.
      await scroller.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
        el.dispatchEvent(new Event('scroll'));
      });
      await say(page, 'endless');
      await page.locator('.message-pending').getByText('Line 3 of').waitFor();
      await page.keyboard.press('Escape');
      await page.getByText('Stopped before the end.').waitFor();
      await page.getByRole('button', { name: 'Send' }).waitFor();

      // A 400 from the model server ends the pending reply with its text.
      await say(page, 'overflow');
      const alert = page.locator('.message-assistant .message-error');
      await alert.waitFor();
      expect(await alert.textContent()).toBe(
        'HTTP 400: the request exceeds the available context size (9000 >= 256), try increasing it',
      );
      // The pending reply goes with the same answer; an endless "…" would stay until the bound.
      await page.locator('.message-pending').waitFor({ state: 'detached' });

      // An HTML block previews in a frame of the artifact scheme.
      await say(page, 'artifact');
      const withHtml = replies(page).filter({ hasText: 'Here is a page' });
      await withHtml.getByRole('button', { name: 'Preview' }).click();
      const frame = page.locator('iframe.artifact-frame');
      expect(await frame.getAttribute('src')).toMatch(
        /^artifact:\/\/localhost\/artifact-[0-9a-f-]{36}\?v=1$/,
      );
      expect(await frame.getAttribute('sandbox')).toBe('allow-scripts');
      await page.getByRole('button', { name: 'Close preview' }).click();
      expect(await frame.count()).toBe(0);

      // Editing and deleting messages reach the thread's files.
      const user = page.locator('.message-user').first();
      await user.getByRole('button', { name: 'Edit' }).click();
      await user.getByLabel('Message text').fill('markdown, edited');
      await user.getByRole('button', { name: 'Save' }).click();
      await user.getByText('markdown, edited').waitFor();
      await expect
        .poll(() => storedMessages(data, threadId)[0]!.content[0]!.text.value)
        .toBe('markdown, edited');
      const count = storedMessages(data, threadId).length;
      await replies(page).first().getByRole('button', { name: 'Delete', exact: true }).click();
      await expect.poll(() => storedMessages(data, threadId).length).toBe(count - 1);

      // Rename, then delete after the confirmation.
      await page.getByRole('button', { name: 'Rename' }).click();
      await page.getByLabel('Thread name').fill('Scripted talk');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByRole('link', { name: 'Scripted talk' }).waitFor();
      const threadFile = join(data, 'threads', threadId, 'thread.json');
      expect((JSON.parse(readFileSync(threadFile, 'utf8')) as { title: string }).title).toBe(
        'Scripted talk',
      );
      await page.getByRole('button', { name: 'Delete thread' }).click();
      expect(existsSync(threadFile)).toBe(true);
      await page
        .getByRole('group', { name: /Delete this thread/ })
        .getByRole('button', { name: 'Delete' })
        .click();
      await page.waitForURL((u) => u.pathname === '/');
      await expect.poll(() => existsSync(join(data, 'threads', threadId))).toBe(false);
      expect(errors).toEqual([]);
    },
    6 * SLOW_STEP_MS,
  );

  it(
    'with the real engine: a model that cannot start says why, one that can starts on send',
    async () => {
      if (!existsSync(join(ROOT, 'testing', 'llama-engine', 'node_modules', 'node-llama-cpp'))) {
        throw new Error('install the engine first: npm ci --omit=optional in testing/llama-engine');
      }
      const { home, data } = suite.hostFolder('qc-chat-engine-');
      writeTinyModel(join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf'));
      const broken = join(data, 'llamacpp', 'models', 'broken', 'broken.gguf');
      mkdirSync(join(broken, '..'), { recursive: true });
      writeFileSync(broken, 'GGUF but not really a model file');
      installBackend(data, 'b1', ENGINE);
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/settings/providers/llamacpp');
      await chooseBackend(page);

      await newChat(page, 'llamacpp::broken', 'hello');
      const failure = page.locator('.message-assistant .message-error');
      await failure.waitFor({ timeout: SLOW_STEP_MS });
      const text = (await failure.textContent()) ?? '';
      expect(text).toMatch(/^Failed to start model: The model server did not start\.\n\S/);
      // The reason goes on with the core's detail: how the server ended and its last lines.
      expect(text.split('\n').length).toBeGreaterThan(2);

      await newChat(page, 'llamacpp::tiny', 'Hello tiny model');
      await replies(page).locator('.message-text').first().waitFor({ timeout: SLOW_STEP_MS });
      expect(await page.locator('.message-assistant .message-error').count()).toBe(0);
      // More than the model's 256 tokens of context: the engine answers 400 at once.
      await say(page, 'word '.repeat(600));
      const overflow = page.locator('.message-assistant .message-error');
      await overflow.waitFor({ timeout: SLOW_STEP_MS });
      expect(await overflow.textContent()).toMatch(
        /^HTTP 400: .*exceeds the available context size/,
      );
      expect(await page.locator('.message-pending').count()).toBe(0);
    },
    6 * SLOW_STEP_MS,
  );
});
