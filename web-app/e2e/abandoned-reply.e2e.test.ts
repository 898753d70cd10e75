/**
 * A page that goes away during a reply stops the reply: in Chromium against the real headless
 * host, its core process and the shipped llama-server, a reload or a closed tab during a long
 * reply leaves the engine's slot idle (/slots), and the reply stored as the page left says it was
 * cut off. Before, the host kept reading the stream for the gone page and the engine went on
 * decoding for as long as the context allowed, and the reply was stored with "Failed to fetch".
 */
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { BINARY, SLOW_STEP_MS, Suite, installBackend, writeTinyModel } from './core-host';

/** What scripts/build.sh installs beside the host: llama.cpp's llama-server, CPU only. */
const SHIPPED = BINARY
  ? join(dirname(BINARY), 'resources', 'llamacpp-backend', 'build', 'bin', 'llama-server')
  : '';
// A context this large keeps the tiny model decoding for far longer than any bound below: the
// slot goes idle only when the reply is abandoned.
const CONTEXT = 262_144;

let browser: Browser;
const suite = new Suite();

beforeAll(async () => {
  if (BINARY) browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

interface Session {
  port: number;
  api_key: string | null;
}

async function busySlots(session: Session): Promise<number> {
  const res = await fetch(`http://127.0.0.1:${session.port}/slots`, {
    headers: session.api_key ? { Authorization: `Bearer ${session.api_key}` } : {},
  });
  expect(res.status).toBe(200);
  const slots = (await res.json()) as { is_processing: boolean }[];
  return slots.filter((s) => s.is_processing).length;
}

function storedReplies(data: string, threadId: string) {
  return readFileSync(join(data, 'threads', threadId, 'messages.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map(
      (l) =>
        JSON.parse(l) as {
          role: string;
          status: string;
          metadata?: { stop_reason?: string; error?: string };
          content: { text?: { value: string } }[];
        },
    )
    .filter((m) => m.role === 'assistant');
}

/** Sends a message and waits until the reply streams into the page and the engine decodes it. */
async function replyStreaming(page: Page, session: Session, text: string): Promise<void> {
  await page.getByPlaceholder(/message/i).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
  // Text of the reply itself, past the role's name and the "…" shown before the first chunk.
  await expect
    .poll(
      async () => {
        const shown = (await page.locator('.message-pending').textContent()) ?? '';
        return shown.replace('Assistant', '').replace('…', '').trim().length;
      },
      { timeout: SLOW_STEP_MS },
    )
    .toBeGreaterThan(20);
  expect(await busySlots(session)).toBe(1);
}

describe.skipIf(!BINARY)('a reply whose page goes away', () => {
  it(
    'stops the engine on a reload and on a closed tab, and is stored as cut off',
    async () => {
      if (!existsSync(SHIPPED)) throw new Error(`build the shipped llama-server first: ${SHIPPED}`);
      const { home, data } = suite.hostFolder('qc-abandoned-');
      const model = join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf');
      writeTinyModel(model, CONTEXT);
      installBackend(data, 'b1', SHIPPED);
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/settings/providers/llamacpp');
      const backend = page.getByLabel('Backend in use');
      await backend.waitFor({ timeout: SLOW_STEP_MS });
      await backend.selectOption('b1/linux-cpu');

      // The model runs with its whole context, through the host's core call that the page makes.
      const loaded = await fetch(`${host.origin}/__ipc/quorix_core_call`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({
          method: 'POST',
          path: '/models/tiny/load',
          body: {
            model_path: model,
            backend_path: join(data, 'llamacpp', 'backends', 'b1', 'linux-cpu'),
            provider: 'llamacpp',
            ctx_size: CONTEXT,
          },
        }),
      });
      expect(loaded.status).toBe(200);
      const session = (await loaded.json()) as Session;
      expect(session.port).toBeGreaterThan(0);

      await page.getByRole('link', { name: 'New chat' }).click();
      const picker = page.getByLabel('Model');
      await expect.poll(() => picker.locator('option[value="llamacpp::tiny"]').count()).toBe(1);
      await picker.selectOption('llamacpp::tiny');
      await replyStreaming(page, session, 'Tell me everything');
      await page.waitForURL(/\/threads\//);
      const threadId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);

      // A reload: the new page is another load; the old one's stream is dropped.
      await page.reload();
      await expect.poll(() => busySlots(session), { timeout: SLOW_STEP_MS }).toBe(0);
      await expect.poll(() => storedReplies(data, threadId).length).toBe(1);
      const [cut] = storedReplies(data, threadId);
      expect(cut!.status, JSON.stringify(cut!.metadata)).toBe('stopped');
      expect(cut!.metadata?.stop_reason).toBe('page_left');
      expect(cut!.metadata?.error).toBeUndefined();
      expect(cut!.content[0]!.text!.value.length).toBeGreaterThan(0);
      // The reloaded page shows it so.
      await page
        .getByText('Cut off: the page was reloaded or closed before the reply ended.')
        .waitFor({ timeout: SLOW_STEP_MS });

      // A closed tab.
      await replyStreaming(page, session, 'And then?');
      await page.close();
      await expect.poll(() => busySlots(session), { timeout: SLOW_STEP_MS }).toBe(0);
      await expect.poll(() => storedReplies(data, threadId).length).toBe(2);
      expect(storedReplies(data, threadId)[1]!.metadata?.stop_reason).toBe('page_left');
    },
    6 * SLOW_STEP_MS,
  );
});
