/**
 * The /launch/ page against the real headless host, with a temporary home and a PATH that starts
 * with the shared fake programs (testing/agent-fakes: npm installs a script into its prefix and
 * prints its log; x-terminal-emulator records its arguments and runs what it was given) and a
 * fake goose that prints what it got. Claude Code is connected and disconnected in the temporary
 * home's ~/.claude/settings.json, whose bytes must come back; a broken one is refused and left
 * as it was.
 */
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const FAKES = join(__dirname, '..', '..', 'testing', 'agent-fakes');

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let bin: string;
let npmPrefix: string;
let records: string;

const settingsPath = () => join(dataDir, '.claude', 'settings.json');
// In the host's own layout (two-space indent, keys in order), so the bytes can come back as
// they were; a user's own layout is not kept by the host's JSON writer.
const ORIGINAL_SETTINGS = '{\n  "env": {\n    "EDITOR": "vi"\n  },\n  "theme": "dark"\n}\n';

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  dataDir = mkdtempSync(join(tmpdir(), 'qc-launch-'));
  bin = join(dataDir, 'fake-bin');
  npmPrefix = join(dataDir, 'npm-global');
  records = join(dataDir, 'records');
  for (const dir of [bin, join(npmPrefix, 'bin'), records, join(dataDir, '.claude')]) {
    mkdirSync(dir, { recursive: true });
  }
  writeFileSync(settingsPath(), ORIGINAL_SETTINGS);
  for (const name of ['npm', 'node', 'x-terminal-emulator']) {
    symlinkSync(join(FAKES, name), join(bin, name));
  }
  writeFileSync(
    join(bin, 'goose'),
    '#!/bin/sh\necho "goose $* url=$OPENAI_BASE_URL model=$GOOSE_MODEL key=$OPENAI_API_KEY"\n',
  );
  chmodSync(join(bin, 'goose'), 0o755);
  host = await startHeadlessHost({
    binary,
    dataDir,
    env: {
      PATH: `${bin}:${join(npmPrefix, 'bin')}:/usr/bin:/bin`,
      QC_FAKE_NPM_PREFIX: npmPrefix,
      QC_FAKE_RECORD_DIR: records,
      QC_FAKE_TERMINAL_RUN: '1',
    },
  });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}, 60_000);

async function openLaunch(): Promise<{ page: Page; errors: string[] }> {
  const recording = await newRecordingPage(browser, () => false);
  // The page would start the local API server, which takes the next port when 1337 is busy
  // (another program of the machine), and the agents would be pointed at that one; the cards
  // are checked against the configured address, so the server stays off.
  await recording.context.addInitScript(() =>
    localStorage.setItem(
      'setting-local-api-server',
      JSON.stringify({ state: { enableOnStartup: false }, version: 4 }),
    ),
  );
  await recording.page.goto(`${host.origin}/launch/#token=${host.token}`);
  await recording.page.waitForFunction(() => !document.getElementById('initial-loader'));
  await recording.page.getByRole('heading', { name: 'Launch coding agents' }).waitFor();
  return recording;
}

const card = (page: Page, name: string) => page.getByRole('article', { name, exact: true });
const toast = (page: Page, text: string) => page.locator('.toaster').getByText(text).waitFor();

describe('/launch/ on the real host', () => {
  it('installs Codex through npm with its live log', async () => {
    const { page, errors } = await openLaunch();
    const codex = card(page, 'Codex');
    await codex.getByText('Not installed').waitFor();
    await codex.getByRole('button', { name: 'Install' }).click();
    const log = page.getByLabel('Install log of Codex');
    await log.getByText(/added 1 package in 1s/).waitFor();
    expect(await log.textContent()).toContain('npm install @openai/codex');
    await codex.getByText('Installed', { exact: true }).waitFor();
    await toast(page, 'Codex is installed.');
    expect(existsSync(join(npmPrefix, 'bin', 'codex'))).toBe(true);
    expect(await codex.getByRole('button', { name: 'Open terminal' }).isEnabled()).toBe(true);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('connects Claude Code, shows it connected, and disconnects to the original bytes', async () => {
    const { page, errors } = await openLaunch();
    const claude = card(page, 'Claude Code');
    await claude.getByText('Not connected').waitFor();
    await claude.getByRole('button', { name: 'Connect' }).click();
    await toast(page, 'Claude Code now uses the local API server.');
    await claude.getByText('Connected', { exact: true }).waitFor();
    mkdirSync(join(__dirname, '.results'), { recursive: true });
    const shot = await page.screenshot({ path: join(__dirname, '.results', 'launch.png') });
    expect(shot.length).toBeGreaterThan(15_000);
    const written = JSON.parse(readFileSync(settingsPath(), 'utf8')) as {
      theme: string;
      env: Record<string, string>;
    };
    expect(written.theme).toBe('dark');
    expect(written.env.EDITOR).toBe('vi');
    expect(written.env.ANTHROPIC_BASE_URL).toBe('http://127.0.0.1:1337');

    // A fresh page finds it connected through the host's detection alone.
    await page.reload();
    await card(page, 'Claude Code').getByText('Connected', { exact: true }).waitFor();

    await card(page, 'Claude Code').getByRole('button', { name: 'Disconnect' }).click();
    await toast(page, 'Claude Code no longer uses the local API server.');
    await card(page, 'Claude Code').getByText('Not connected').waitFor();
    expect(readFileSync(settingsPath(), 'utf8')).toBe(ORIGINAL_SETTINGS);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('opens a terminal that runs Goose with its endpoint in the environment', async () => {
    const { page, errors } = await openLaunch();
    await page.getByRole('combobox', { name: /^Model/ }).fill('e2e-model');
    const goose = card(page, 'Goose');
    await goose.getByText('Installed', { exact: true }).waitFor();
    await goose.getByRole('button', { name: 'Open terminal' }).click();
    await toast(page, 'Opened a terminal for Goose.');
    const out = join(records, 'terminal.out');
    await expect.poll(() => existsSync(out)).toBe(true);
    expect(readFileSync(out, 'utf8')).toContain(
      'goose session url=http://127.0.0.1:1337/v1 model=e2e-model key=quorix',
    );
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("shows the host's error for a broken settings file and leaves it unchanged", async () => {
    const broken = '{"theme": "dark",\n';
    writeFileSync(settingsPath(), broken);
    const { page, errors } = await openLaunch();
    const claude = card(page, 'Claude Code');
    await claude.getByText('Not connected').waitFor();
    await claude.getByRole('button', { name: 'Connect' }).click();
    await toast(page, `Could not parse ${settingsPath()}`);
    await claude.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await claude.getByText('Not connected').count()).toBe(1);
    expect(readFileSync(settingsPath(), 'utf8')).toBe(broken);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
