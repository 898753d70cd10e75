/**
 * A remote model provider for the Chromium tests: the shipped llama-server on a loopback port of
 * its own, with an API key, serving the tiny model under the name "tiny.gguf".
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, lstatSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { BINARY } from './core-host';

/** The llama-server that the build installs as the shipped backend. */
export function shippedLlamaServer(): string {
  const path = join(
    dirname(BINARY!),
    'resources',
    'llamacpp-backend',
    'build',
    'bin',
    'llama-server',
  );
  if (!existsSync(path))
    throw new Error(`install the shipped backend first (scripts/build.sh): ${path}`);
  return path;
}

/** A loopback port that nothing listens on now. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => resolve(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

export interface Provider {
  port: number;
  /** The provider's API base, as a user types it. */
  baseUrl: string;
  /** What the server wrote (its warnings name refused keys). */
  log(): string;
  /** A Prometheus counter of /metrics. */
  metric(name: string): Promise<number>;
  /** Whether a slot is working on a request (/slots). */
  busy(): Promise<boolean>;
  stop(): Promise<void>;
}

export interface ProviderOptions {
  model: string;
  apiKey: string;
  port?: number;
  context: number;
  /** Tokens of one answer at most (none: until the context is full). */
  predict?: number;
  /** More llama-server options (a benchmark's `--ignore-eos`, `--no-cache-prompt`). */
  extraArgs?: string[];
}

export async function startProvider(options: ProviderOptions): Promise<Provider> {
  const port = options.port ?? (await freePort());
  const args = [
    ['-m', options.model],
    ['--alias', 'tiny.gguf'],
    ['--host', '127.0.0.1'],
    ['--port', String(port)],
    ['--api-key', options.apiKey],
    ['-c', String(options.context)],
    ['-np', '1'],
    ['-t', '2'],
    ['--slots'],
    ['--metrics'],
    ...(options.predict ? [['-n', String(options.predict)]] : []),
    ...(options.extraArgs ?? []),
  ].flat();
  const child: ChildProcess = spawn(shippedLlamaServer(), args, {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout!.on('data', (c: Buffer) => (output += c.toString('utf8')));
  child.stderr!.on('data', (c: Buffer) => (output += c.toString('utf8')));
  const base = `http://127.0.0.1:${port}`;
  const auth = { Authorization: `Bearer ${options.apiKey}` };
  // Ready once /health says so; a server that ended is an error at once.
  for (;;) {
    if (child.exitCode !== null) throw new Error(`llama-server ended: ${output.slice(-2000)}`);
    const ok = await fetch(`${base}/health`)
      .then((r) => r.ok)
      .catch(() => false);
    if (ok) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    baseUrl: `${base}/v1`,
    log: () => output,
    async metric(name) {
      const text = await (await fetch(`${base}/metrics`, { headers: auth })).text();
      const line = text.split('\n').find((l) => l.startsWith(`${name} `));
      return line ? Number(line.split(' ')[1]) : NaN;
    },
    async busy() {
      const slots = (await (await fetch(`${base}/slots`, { headers: auth })).json()) as {
        is_processing?: boolean;
      }[];
      return slots.some((s) => s.is_processing === true);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise<void>((r) => child.once('exit', () => r()));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

/** Every file below `folder` whose bytes hold `needle`, as paths. */
export function filesHolding(
  folder: string,
  needle: string,
  skip: (path: string) => boolean,
): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    let names: string[] = [];
    try {
      names = readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      const path = join(dir, name);
      const stat = lstatSync(path);
      if (stat.isDirectory()) walk(path);
      else if (stat.isFile() && !skip(path) && readFileSync(path).includes(needle))
        found.push(path);
    }
  };
  walk(folder);
  return found;
}
