/**
 * The main road in Chromium against the real headless host and core process: a local llama.cpp
 * model is listed, started and chatted with, and the thread survives a restart of the host; a
 * model file is downloaded from a loopback server through the hub, cancelled, resumed, verified
 * and then listed as a local model. The host program comes from QC_HOST_BINARY; the helper
 * programs (GGUF writer, file server) from the same build folder, and the llama-server stand-in
 * with a real engine from testing/llama-engine.
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import {
  BINARY,
  ENGINE,
  ROOT,
  SLOW_STEP_MS,
  Suite,
  buildTool,
  endCoreOf,
  installBackend,
  writeTinyModel,
} from './core-host';
import type { HeadlessHost } from './headless-host';
import { keepCatalog } from './catalog-cache';

function sha256(path: string): string {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

let browser: Browser;
const suite = new Suite();
const cleanups = suite.cleanups;

beforeAll(async () => {
  if (!BINARY) return;
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

const hostFolder = () => suite.hostFolder('qc-main-road-');
const start = (home: string): Promise<HeadlessHost> => suite.start(home);
const open = (host: HeadlessHost, path: string): Promise<Page> => suite.open(browser, host, path);

function readJsonLines(path: string): { role: string; content: { text: { value: string } }[] }[] {
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line) as { role: string; content: { text: { value: string } }[] });
}

describe.skipIf(!BINARY)('the main road against the real host', () => {
  it(
    'lists a local model, starts it, chats with it, and keeps the thread across a restart',
    async () => {
      if (!existsSync(join(ROOT, 'testing', 'llama-engine', 'node_modules', 'node-llama-cpp'))) {
        throw new Error('install the engine first: npm ci --omit=optional in testing/llama-engine');
      }
      const { home, data } = hostFolder();
      writeTinyModel(join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf'));
      installBackend(data, 'b1', ENGINE);

      let host = await start(home);
      let page = await open(host, '/settings/providers/llamacpp');

      // The model folder's model, read through the host, on the installed backend.
      const row = page.locator('tr[data-model="tiny"]');
      await row.waitFor();
      await expect.poll(() => row.locator('.gguf-summary').textContent()).toMatch(/llama.*256/);
      expect(await row.textContent()).toContain(
        join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf'),
      );
      // The shipped backend is installed beside the test's own: the test's engine is chosen.
      await page.getByLabel('Backend in use').selectOption('b1/linux-cpu');
      await expect.poll(() => page.getByLabel('Backend in use').inputValue()).toBe('b1/linux-cpu');

      await row.getByRole('button', { name: 'Start' }).click();
      await row.getByText(/Running on port \d+/).waitFor({ timeout: SLOW_STEP_MS });
      const errors = await row.locator('.field-error').count();
      expect(errors).toBe(0);

      // A chat with it.
      await page.getByRole('link', { name: 'New chat' }).click();
      const picker = page.getByLabel('Model');
      await expect.poll(() => picker.locator('option[value="llamacpp::tiny"]').count()).toBe(1);
      await picker.selectOption('llamacpp::tiny');
      const question = 'Hello tiny model';
      await page.getByPlaceholder(/message/i).fill(question);
      await page.getByRole('button', { name: 'Send' }).click();
      await page.waitForURL(/\/threads\//);
      const threadId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);
      const reply = page.locator('.message-assistant.message-ready .message-text');
      await reply.waitFor({ timeout: SLOW_STEP_MS });
      // Shown as Markdown: the stored text is the model's own, the shown one its rendering.
      const replyText = (await reply.textContent()) ?? '';
      expect(replyText.trim().length).toBeGreaterThan(0);
      expect(await page.locator('.message-user .message-text').textContent()).toBe(question);

      // The exchange is in the thread's files.
      const lines = readJsonLines(join(data, 'threads', threadId, 'messages.jsonl'));
      expect(lines.map((l) => l.role)).toEqual(['user', 'assistant']);
      expect(lines[0]!.content[0]!.text.value).toBe(question);
      expect(lines[1]!.content[0]!.text.value.trim().length).toBeGreaterThan(0);
      const thread = JSON.parse(
        readFileSync(join(data, 'threads', threadId, 'thread.json'), 'utf8'),
      ) as { title: string };

      // Stopped and started again, the host lists the thread and opens it with its messages.
      await page.context().close();
      await host.stop();
      endCoreOf(data);
      host = await start(home);
      page = await open(host, '/');
      await page.getByRole('link', { name: thread.title }).click();
      await page.waitForURL(new RegExp(`/threads/${encodeURIComponent(threadId)}`));
      await expect
        .poll(() => page.locator('.message-user .message-text').textContent())
        .toBe(question);
      expect(await page.locator('.message-assistant .message-text').textContent()).toBe(replyText);
    },
    4 * SLOW_STEP_MS,
  );

  it(
    'downloads a model through the hub: progress, cancel, resume, verify, listed as local',
    async () => {
      const { home, data } = hostFolder();
      const source = join(home, 'served', 'tiny.gguf');
      writeTinyModel(source);
      const digest = sha256(source);

      // The first request of the file trickles, so that the download can be cancelled half-way;
      // the resumed request is served at full speed.
      const server: ChildProcess = spawn(
        buildTool('file-server', 'qc-file-server'),
        [
          '--serve',
          `/files/tiny.gguf=${source}`,
          '--fault',
          `/files/tiny.gguf=${JSON.stringify({ match: 'get', times: 1, pace_bytes: 16_384, pace_ms: 500 })}`,
        ],
        { stdio: ['pipe', 'pipe', 'inherit'] },
      );
      cleanups.push(() => {
        server.kill('SIGTERM');
      });
      const base = await new Promise<string>((ok, fail) => {
        let out = '';
        server.stdout!.on('data', (c: Buffer) => {
          out += c.toString();
          const m = /http:\/\/127\.0\.0\.1:\d+/.exec(out);
          if (m) ok(m[0]);
        });
        server.once('exit', (code) => fail(new Error(`qc-file-server ended (${code})`)));
      });

      const host = await start(home);
      cleanups.push(() => endCoreOf(data));
      const page = await open(host, '/hub/');

      // The catalogue the page has kept names the loopback file, once with its true digest
      // and once with a wrong one.
      const catalog = {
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
            model_name: 'e2e/Tiny-Llama-GGUF',
            revision: '0'.repeat(40),
            developer: 'e2e',
            downloads: 10,
            likes: 1,
            description: '**Tags**: gguf',
            num_quants: 2,
            quants: [
              {
                model_id: 'e2e/Tiny-Llama-F32',
                path: `${base}/files/tiny.gguf`,
                file_size: '0.5 MB',
                sha256: digest,
              },
              {
                model_id: 'e2e/Tiny-Llama-Broken',
                path: `${base}/files/tiny.gguf`,
                file_size: '0.5 MB',
                sha256: 'f'.repeat(64),
              },
            ],
            num_mmproj: 0,
            mmproj_models: [],
            num_safetensors: 0,
            safetensors_files: [],
            is_mlx: false,
            tags_normalized: ['gguf'],
            readme: `${base}/README.md`,
            created_at: '2026-01-01T00:00:00.000Z',
            last_modified: '2026-01-01T00:00:00.000Z',
          },
        ],
      };
      await keepCatalog(page, catalog);
      await page.goto(`${host.origin}/hub/e2e%2FTiny-Llama-GGUF#token=${host.token}`);
      await page.waitForURL(/\/hub\/\?model=e2e%2FTiny-Llama-GGUF/);

      const good = page.locator('tr[data-file="e2e/Tiny-Llama-F32"]');
      await good.getByRole('button', { name: 'Download' }).click();
      await page.getByRole('link', { name: 'See downloads' }).first().click();
      await page.waitForURL(/\/downloads$/);

      // Progress arrives, then the transfer stops at the server's stall; the user cancels.
      const task = page.locator('li[data-task="model-e2e_Tiny-Llama-F32"]');
      const bytes = task.locator('.download-bytes');
      await expect
        .poll(() => bytes.textContent(), { timeout: SLOW_STEP_MS })
        .toMatch(/^\d+\.\d KB \/ \d+\.\d KB \(([1-9]|[1-9]\d)%\)$/);
      expect(await task.locator('progress').getAttribute('value')).toMatch(/^\d+$/);
      await task.getByRole('button', { name: 'Cancel' }).click();
      await task.locator('.download-status', { hasText: 'Cancelled' }).waitFor();
      const partial = join(data, 'llamacpp', 'models', 'e2e_Tiny-Llama-F32');
      expect(existsSync(join(partial, 'tiny.gguf'))).toBe(false);

      // Resumed, it finishes, passes the host's digest check and is the served file.
      await task.getByRole('button', { name: 'Resume' }).click();
      await task
        .locator('.download-status', { hasText: 'Downloaded' })
        .waitFor({ timeout: SLOW_STEP_MS });
      expect(await bytes.textContent()).toMatch(/\(100%\)$/);
      expect(sha256(join(partial, 'tiny.gguf'))).toBe(digest);
      // No partial file is left; the page's record of the download lies beside the model.
      expect(readdirSync(partial).sort()).toEqual(['model.yml', 'tiny.gguf']);

      // A file whose digest does not match is refused and removed; the page says why.
      await page.goto(`${host.origin}/hub/?model=e2e%2FTiny-Llama-GGUF#token=${host.token}`);
      await page
        .locator('tr[data-file="e2e/Tiny-Llama-Broken"]')
        .getByRole('button', { name: 'Download' })
        .click();
      await page.getByRole('link', { name: 'Downloads', exact: true }).click();
      const broken = page.locator('li[data-task="model-e2e_Tiny-Llama-Broken"]');
      await broken.getByRole('button', { name: 'Resume' }).waitFor({ timeout: SLOW_STEP_MS });
      expect(await broken.locator('.download-status').textContent()).toBe('Failed');
      expect(await broken.getByRole('alert').textContent()).toContain(
        'Hash verification failed. The downloaded file is corrupted or has been tampered with.',
      );
      expect(
        existsSync(join(data, 'llamacpp', 'models', 'e2e_Tiny-Llama-Broken', 'tiny.gguf')),
      ).toBe(false);

      // The downloaded model is now a local model of the llama.cpp engine.
      await page.goto(`${host.origin}/settings/providers/llamacpp#token=${host.token}`);
      const row = page.locator('tr[data-model="e2e_Tiny-Llama-F32"]');
      await row.waitFor();
      await expect.poll(() => row.locator('.gguf-summary').textContent()).toMatch(/llama/);
      expect(await page.locator('tr[data-model="e2e_Tiny-Llama-Broken"]').count()).toBe(0);
    },
    4 * SLOW_STEP_MS,
  );
});
