/**
 * A thread's code blocks run against the real headless host: a shell block shows its output, a
 * long one is cancelled, and in a project thread with a secure environment the run goes through
 * the sandbox helper, which refuses a write to the project's read-only folder.
 */
import { existsSync, mkdirSync, rmSync } from 'node:fs';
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

interface QuorixBridge {
  invoke(name: string, args: unknown): Promise<unknown>;
}

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let readonlyFolder: string;

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = bareHostHome('qc-code-run-');
  readonlyFolder = join(dataDir, 'work', 'reference');
  mkdirSync(readonlyFolder, { recursive: true });
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

function invoke(page: Page, name: string, args: unknown): Promise<unknown> {
  return page.evaluate(
    ([n, a]) =>
      (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!.invoke(n as string, a),
    [name, args] as const,
  );
}

/** A thread holding one assistant message with `text`, opened on its page. */
async function openThreadWith(page: Page, text: string, projectId?: string) {
  await page.goto(`${host.origin}/#token=${host.token}`);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  const thread = (await invoke(page, 'create_thread', {
    thread: { title: 'Code', ...(projectId ? { metadata: { project: { id: projectId } } } : {}) },
  })) as { id: string };
  await invoke(page, 'create_message', {
    message: {
      thread_id: thread.id,
      object: 'thread.message',
      role: 'assistant',
      content: [{ type: 'text', text: { value: text } }],
      status: 'ready',
      created_at: Date.now(),
    },
  });
  await page.goto(`${host.origin}/threads/${thread.id}`);
  await page.locator('.message').first().waitFor();
  return thread.id;
}

describe('code blocks of a thread on the real host', () => {
  it('runs a shell block and cancels a long one', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await openThreadWith(page, 'Try these:\n```sh\necho hi\n```\nand\n```bash\nsleep 60\n```\n');
    const runs = page.locator('.code-run');
    await expect.poll(() => runs.count()).toBe(2);

    await runs.nth(0).getByRole('button', { name: 'Run code' }).click();
    const first = runs.nth(0).getByRole('region', { name: 'Run result' });
    await first.waitFor();
    expect(await first.locator('.code-run-stdout').textContent()).toBe('hi\n');
    expect(await first.locator('.code-run-exit').textContent()).toBe('Exit code 0');
    expect(await first.locator('.code-run-sandbox').count()).toBe(0);

    await runs.nth(1).getByRole('button', { name: 'Run code' }).click();
    await runs.nth(1).getByRole('button', { name: 'Cancel run' }).click();
    const second = runs.nth(1).getByRole('region', { name: 'Run result' });
    await second.waitFor();
    expect(await second.getByText('Cancelled').count()).toBe(1);
    expect(await second.locator('.code-run-exit').textContent()).toBe('No exit code');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('runs a project thread’s block in the sandbox, which refuses a read-only folder', async () => {
    const { page, errors } = await newRecordingPage(browser, () => false);
    await page.goto(`${host.origin}/#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    await invoke(page, 'secure_env_set', {
      projectId: 'reference-project',
      environment: { folders: [{ path: readonlyFolder, canEdit: false }], network: false },
    });
    const target = join(readonlyFolder, 'new.txt');
    await openThreadWith(page, '```sh\necho data > ' + target + '\n```', 'reference-project');
    const run = page.locator('.code-run');
    await run.getByRole('button', { name: 'Run code' }).click();
    const result = run.getByRole('region', { name: 'Run result' });
    await result.waitFor();
    expect(await result.locator('.code-run-sandbox').textContent()).toBe('Sandboxed');
    expect(await result.locator('.code-run-stderr').textContent()).toContain(
      'Read-only file system',
    );
    expect(await result.locator('.code-run-hint').textContent()).toContain(
      'This chat belongs to a secure environment project',
    );
    expect(existsSync(target)).toBe(false);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
