/**
 * What the suites that run the real host with its core process share: the build's helper
 * programs, a tiny GGUF model, a backend folder whose llama-server is a given program, the host
 * started with the core of the same build, and the end of a core left behind.
 */
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { startHeadlessHost, type HeadlessHost } from './headless-host';

export const BINARY = process.env.QC_HOST_BINARY;
export const ROOT = resolve(__dirname, '..', '..');
/** llama-server with a real engine (random words from the tiny model). */
export const ENGINE = join(ROOT, 'testing', 'llama-engine', 'llama-server');
/** llama-server whose replies the prompt picks (e2e/fixtures/scripted-server.mjs). */
export const SCRIPTED_ENGINE = join(__dirname, 'fixtures', 'scripted-llama-server');
// Bounds that only turn a hung step into a failure; nothing waits for them to pass.
export const SLOW_STEP_MS = 120_000;

/** <build>/src/main/quorix-chat -> <build>/testing/<dir>/<name> */
export function buildTool(dir: string, name: string): string {
  const path = join(dirname(dirname(dirname(BINARY!))), 'testing', dir, name);
  if (!existsSync(path)) throw new Error(`build ${name} first: ${path} is missing`);
  return path;
}

export function writeTinyModel(out: string, context = 256): void {
  mkdirSync(dirname(out), { recursive: true });
  const r = spawnSync(
    buildTool('gguf-writer', 'qc-gguf-writer'),
    ['tiny-llama', '--out', out, '--context', String(context)],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`qc-gguf-writer failed: ${r.stderr}`);
}

/** A llama.cpp backend "<version>/<backend>" whose llama-server is `program`. */
export function installBackend(
  data: string,
  version: string,
  program: string,
  backend = 'linux-cpu',
): void {
  const bin = join(data, 'llamacpp', 'backends', version, backend, 'build', 'bin');
  mkdirSync(bin, { recursive: true });
  symlinkSync(program, join(bin, 'llama-server'));
}

/** The core process of the same build; the host's own look-up expects an installed layout. */
export function coreCommand(): string {
  const path = join(dirname(dirname(dirname(BINARY!))), 'resources', 'bin', 'quorix-chat-app-core');
  if (!existsSync(path)) throw new Error(`build quorix-chat-app-core first: ${path} is missing`);
  return path;
}

/** The core's pid from its lock file, so that a core left behind can be ended. */
function corePid(data: string): number | undefined {
  try {
    const lock = JSON.parse(readFileSync(join(data, 'quorix-core', 'instance.lock'), 'utf8')) as {
      pid?: unknown;
    };
    return typeof lock.pid === 'number' ? lock.pid : undefined;
  } catch {
    return undefined;
  }
}

export function endCoreOf(data: string): void {
  const pid = corePid(data);
  if (!pid) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // Already gone.
  }
}

/** Hosts, folders and contexts of one suite, released in reverse order after it. */
export class Suite {
  readonly cleanups: (() => Promise<void> | void)[] = [];

  /** A folder of its own for one host. */
  hostFolder(prefix = 'qc-core-host-'): { home: string; data: string } {
    const home = mkdtempSync(join(tmpdir(), prefix));
    this.cleanups.push(() => rmSync(home, { recursive: true, force: true }));
    return { home, data: join(home, 'profile', 'data') };
  }

  async start(home: string, env: Record<string, string> = {}): Promise<HeadlessHost> {
    const host = await startHeadlessHost({
      binary: BINARY!,
      dataDir: home,
      env: { QUORIX_CORE_CMD: coreCommand(), ...env },
    });
    // Released in reverse: the host stops first, then a core it left behind is ended.
    this.cleanups.push(() => endCoreOf(join(home, 'profile', 'data')));
    this.cleanups.push(() => host.stop());
    return host;
  }

  async open(browser: Browser, host: HeadlessHost, path: string): Promise<Page> {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    this.cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.goto(`${host.origin}${path}#token=${host.token}`);
    await page.waitForFunction(() => !document.getElementById('initial-loader'));
    return page;
  }

  async release(): Promise<void> {
    for (const c of this.cleanups.reverse()) await c();
    this.cleanups.length = 0;
  }
}
