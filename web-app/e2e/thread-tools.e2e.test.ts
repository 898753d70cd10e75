/**
 * The thread's MCP tools in Chromium against the real headless host, its core process and a
 * real server-everything started by the host: a model answer that calls `echo` asks the user,
 * runs on the server and the model's answer quotes the server's result; in a project whose
 * secure environment allows no MCP server, the host's refusal is the tool's result.
 */
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { BINARY, SLOW_STEP_MS, Suite, installBackend, writeTinyModel } from './core-host';

const EVERYTHING = resolve(
  __dirname,
  '../../testing/mcp-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);
/** llama-server whose answers call the offered `echo` (e2e/fixtures/tool-server.mjs). */
const TOOL_ENGINE = join(__dirname, 'fixtures', 'tool-llama-server');
const PROJECT_THREAD = 'secret-thread';
const REFUSAL =
  "Server 'everything' is not available: this chat belongs to a secure environment project, and only the connectors the project allows can be used. Tell the user instead of retrying.";

let browser: Browser;
const suite = new Suite();

beforeAll(async () => {
  if (BINARY) browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, 120_000);

function writeJson(path: string, value: unknown): void {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, JSON.stringify(value));
}

/** A model, the tool engine, server-everything switched on, and a project that allows none. */
function prepare(data: string): void {
  writeTinyModel(join(data, 'llamacpp', 'models', 'tiny', 'tiny.gguf'));
  installBackend(data, 'b1', TOOL_ENGINE);
  // Migrations done, and no hosted default that would reach out to the network.
  writeJson(join(data, 'store.json'), { mcp_version: 4 });
  writeJson(join(data, 'mcp_config.json'), {
    mcpServers: { everything: { command: 'node', args: [EVERYTHING, 'stdio'], active: true } },
  });
  writeJson(join(data, 'secure-environments.json'), {
    version: 1,
    projects: { secret: { folders: [], network: false, allowedMcpServers: [] } },
  });
  writeJson(join(data, 'threads', PROJECT_THREAD, 'thread.json'), {
    id: PROJECT_THREAD,
    object: 'thread',
    title: 'Secret talk',
    created: 1,
    updated: 1,
    assistants: [],
    metadata: { model: { id: 'tiny', provider: 'llamacpp' }, project: { id: 'secret' } },
  });
  writeFileSync(join(data, 'threads', PROJECT_THREAD, 'messages.jsonl'), '');
}

async function chooseBackend(page: Page): Promise<void> {
  const backend = page.getByLabel('Backend in use');
  await backend.waitFor({ timeout: SLOW_STEP_MS });
  await backend.selectOption('b1/linux-cpu');
  await expect.poll(() => backend.inputValue()).toBe('b1/linux-cpu');
}

/**
 * The Connectors page lists server-everything's echo once the server the host started has
 * connected; the page is opened again until it does, since the start may end before it listens.
 */
async function echoListed(page: Page, origin: string, token: string): Promise<void> {
  const echo = page.locator('tr[data-server="everything"] .mcp-tools code', { hasText: /^echo$/ });
  await expect
    .poll(
      async () => {
        await page.goto(`${origin}/connectors/#token=${token}`);
        await page.locator('tr[data-server="everything"]').waitFor();
        await page.locator('tr[data-server="everything"] [data-status]').waitFor();
        return echo.count();
      },
      { timeout: SLOW_STEP_MS },
    )
    .toBe(1);
}

async function say(page: Page, text: string): Promise<void> {
  await page.getByPlaceholder(/message/i).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
}

async function allowOnce(page: Page, shot?: string): Promise<void> {
  const prompt = page.getByRole('dialog', { name: 'Approve tool call' });
  await prompt.waitFor({ timeout: SLOW_STEP_MS });
  expect(await prompt.textContent()).toContain('The model wants to run echo on everything.');
  if (shot) await page.screenshot({ path: join(__dirname, '.results', shot) });
  await prompt.getByRole('button', { name: 'Allow once' }).click();
  await prompt.waitFor({ state: 'detached' });
}

function storedReplies(data: string, threadId: string) {
  return readFileSync(join(data, 'threads', threadId, 'messages.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { role: string; metadata?: { tool_calls?: unknown } })
    .filter((m) => m.role === 'assistant');
}

describe.skipIf(!BINARY)('the thread’s MCP tools against the real host', () => {
  it(
    'a call of echo asks first and shows the server’s result; a project allowing none refuses',
    async () => {
      const { home, data } = suite.hostFolder('qc-thread-tools-');
      prepare(data);
      const host = await suite.start(home);
      const page = await suite.open(browser, host, '/settings/providers/llamacpp');
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await chooseBackend(page);
      await echoListed(page, host.origin, host.token);

      // A new chat: the model calls echo, the user allows it, the server answers.
      await page.getByRole('link', { name: 'New chat' }).click();
      const picker = page.getByLabel('Model');
      await expect.poll(() => picker.locator('option[value="llamacpp::tiny"]').count()).toBe(1);
      await picker.selectOption('llamacpp::tiny');
      await say(page, 'echo hello from the page');
      await page.waitForURL(/\/threads\//);
      const threadId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);
      await allowOnce(page, 'thread-tool-approval.png');
      const reply = page.locator('.message-assistant:not(.message-pending)').last();
      await reply
        .getByText('The tool said: Echo: hello from the page')
        .waitFor({ timeout: SLOW_STEP_MS });
      const call = reply.locator('[data-tool-call="echo"]');
      expect(await call.getAttribute('data-state')).toBe('done');
      expect(await call.locator('.tool-call-result').textContent()).toBe(
        'Echo: hello from the page',
      );
      await expect
        .poll(() => storedReplies(data, threadId).at(-1)?.metadata?.tool_calls)
        .toMatchObject([{ name: 'echo', server: 'everything', state: 'done' }]);

      // The project's thread: the host refuses the server, and the model is told so.
      await page.goto(`${host.origin}/threads/${PROJECT_THREAD}#token=${host.token}`);
      await page.waitForFunction(() => !document.getElementById('initial-loader'));
      await expect.poll(() => page.getByLabel('Model').inputValue()).toBe('llamacpp::tiny');
      await say(page, 'echo the secret');
      await allowOnce(page);
      const refused = page.locator('.message-assistant:not(.message-pending)').last();
      await refused.getByText(`The tool said: ${REFUSAL}`).waitFor({ timeout: SLOW_STEP_MS });
      const refusedCall = refused.locator('[data-tool-call="echo"]');
      expect(await refusedCall.getAttribute('data-state')).toBe('error');
      expect(await refusedCall.locator('.tool-call-result').textContent()).toBe(REFUSAL);
      await page.screenshot({ path: join(__dirname, '.results', 'thread-tool-refusal.png') });
      expect(errors).toEqual([]);
    },
    6 * SLOW_STEP_MS,
  );
});
