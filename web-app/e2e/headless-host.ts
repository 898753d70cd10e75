/**
 * Starts the real host program with the headless back-end, the way a user runs it from a
 * terminal, and hands back the address it prints. Every host gets its own home, runtime and
 * profile folders (a temporary folder unless `dataDir` is given), so hosts never meet through the
 * single-instance socket or a shared data folder.
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export interface HeadlessHostOptions {
  /** The host program (…/src/main/quorix-chat). */
  binary: string;
  /** Home of the host: run/ holds the single-instance socket, profile/ the settings and data. */
  dataDir?: string;
  /** Added to (and overriding) the environment the host gets. */
  env?: Record<string, string>;
  /** Added after --headless. */
  args?: string[];
}

export interface HeadlessHost {
  /** The page address the host printed, with its #token= fragment. */
  url: string;
  /** http://127.0.0.1:<port> */
  origin: string;
  token: string;
  dataDir: string;
  /** Sends SIGTERM and waits until the host has exited; removes a temporary data folder. */
  stop(): Promise<void>;
}

const ADDRESS_LINE =
  /Quorix Chat is running headless at (http:\/\/127\.0\.0\.1:\d+)\/#token=([A-Za-z0-9]+)/;
// Generous bounds for a loaded CI machine; they only turn a hung host into an error.
const START_LIMIT_MS = 90_000;
const STOP_LIMIT_MS = 30_000;

/**
 * The host program of this build: $QC_HOST_BINARY, else quorix-chat under $QC_BUILD_DIR, else
 * the default build folder of the checkout. Undefined when none of them exists.
 */
/**
 * A fresh home for a host whose data folder needs no migration and names no MCP server, so that
 * nothing starts or reaches out unless the test adds it. Answers the home (for `dataDir`).
 */
export function bareHostHome(prefix: string): string {
  const dataDir = mkdtempSync(join(tmpdir(), prefix));
  const data = join(dataDir, 'profile', 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'store.json'), '{"mcp_version":4}');
  writeFileSync(join(data, 'mcp_config.json'), '{"mcpServers":{}}');
  return dataDir;
}

export function findHostBinary(): string | undefined {
  const candidates = [
    process.env.QC_HOST_BINARY,
    process.env.QC_BUILD_DIR && join(process.env.QC_BUILD_DIR, 'src', 'main', 'quorix-chat'),
    resolve(__dirname, '..', '..', 'build', 'src', 'main', 'quorix-chat'),
  ];
  return candidates.find((c): c is string => !!c && existsSync(c));
}

function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => child.once('exit', () => done()));
}

export async function startHeadlessHost(opts: HeadlessHostOptions): Promise<HeadlessHost> {
  const temporary = opts.dataDir === undefined;
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), 'qc-headless-'));
  const runDir = join(dataDir, 'run');
  mkdirSync(runDir, { recursive: true, mode: 0o700 });

  const env: Record<string, string> = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: dataDir,
    XDG_RUNTIME_DIR: runDir,
    XDG_CONFIG_HOME: join(dataDir, 'config'),
    XDG_DATA_HOME: join(dataDir, 'share'),
    QUORIX_CHAT_PROFILE_DIR: join(dataDir, 'profile'),
    // The host starts the default MCP configuration, whose web-tools entry names a hosted
    // endpoint: a closed loopback port takes its place, so nothing leaves the machine.
    QC_MCP_WEB_TOOLS_URL: process.env.QC_MCP_WEB_TOOLS_URL ?? 'http://127.0.0.1:9/mcp',
    ...opts.env,
  };
  const child = spawn(opts.binary, ['--headless', ...(opts.args ?? [])], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });

  let output = '';
  let token = '';
  // What the host said, for the error of a failed start; the token never goes into it.
  const said = () => (token ? output.split(token).join('<token>') : output).slice(-4000);

  const address = await new Promise<{ origin: string; token: string }>((resolveStart, reject) => {
    const limit = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the headless host printed no address in time:\n${said()}`));
    }, START_LIMIT_MS);
    const onData = (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const m = ADDRESS_LINE.exec(output);
      if (m) {
        clearTimeout(limit);
        token = m[2]!;
        resolveStart({ origin: m[1]!, token: m[2]! });
      }
    };
    child.stdout!.on('data', onData);
    child.stderr!.on('data', onData);
    child.once('error', (e) => {
      clearTimeout(limit);
      reject(new Error(`the headless host did not start: ${e.message}`));
    });
    child.once('exit', (code, signal) => {
      clearTimeout(limit);
      reject(new Error(`the headless host ended (${signal ?? code}) before serving:\n${said()}`));
    });
  }).catch((e: unknown) => {
    if (temporary) rmSync(dataDir, { recursive: true, force: true });
    throw e;
  });
  // Keep reading so that a chatty host never blocks on a full pipe.
  child.stdout!.removeAllListeners('data').on('data', () => {});
  child.stderr!.removeAllListeners('data').on('data', () => {});

  let stopping: Promise<void> | undefined;
  const stop = () => {
    stopping ??= (async () => {
      const gone = exited(child);
      child.kill('SIGTERM');
      const late = setTimeout(() => child.kill('SIGKILL'), STOP_LIMIT_MS);
      await gone;
      clearTimeout(late);
      if (temporary) rmSync(dataDir, { recursive: true, force: true });
    })();
    return stopping;
  };

  return {
    url: `${address.origin}/#token=${address.token}`,
    origin: address.origin,
    token: address.token,
    dataDir,
    stop,
  };
}
