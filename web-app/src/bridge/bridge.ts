import type { PageCommand } from '../protocol/command-names';
import { BridgeError, isCoreErrorRecord } from '../protocol/errors';

/** The object the host injects into the application's own top-level document. */
export interface QuorixBridge {
  label: string;
  invoke(cmd: string, args?: object): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): HostChannel;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  /** The URL under which this back-end serves a local file (absent in older hosts). */
  assetUrl?(path: string): string;
}

export interface HostChannel {
  id: number;
  toJSON(): string;
  close(): void;
}

declare global {
  interface Window {
    __QUORIX__?: QuorixBridge;
  }
}

export type Unlisten = () => void;

function hostBridge(): QuorixBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUORIX__;
}

/** True when the page runs inside the shell, which is exactly when the bridge object exists. */
export function isInsideShell(): boolean {
  return hostBridge() !== undefined;
}

/** The label of the window this page runs in ("main" outside the shell). */
export function windowLabel(): string {
  return hostBridge()?.label ?? 'main';
}

const NOT_FOUND = [/^command .+ not found$/i, /^plugin .+ not found$/i, /unknown command/i];
const NOT_ALLOWED = /^Command .+ not allowed by ACL$/;

/** Turns whatever the host rejected with into the page's one error type. */
export function toBridgeError(raw: unknown): BridgeError {
  if (raw instanceof BridgeError) return raw;
  if (isCoreErrorRecord(raw)) return new BridgeError(raw.code, raw.message, raw.details);
  const text = raw instanceof Error ? raw.message : typeof raw === 'string' ? raw : String(raw);
  if (NOT_ALLOWED.test(text)) return new BridgeError('NOT_ALLOWED', text);
  if (NOT_FOUND.some((re) => re.test(text))) return new BridgeError('NOT_FOUND', text);
  return new BridgeError('COMMAND_FAILED', text, raw instanceof Error ? undefined : raw);
}

function notInShell(what: string): BridgeError {
  return new BridgeError('NOT_IN_SHELL', `${what} needs the Quorix Chat application`);
}

/**
 * Calls a host command. Always asynchronous: a bridge that throws synchronously still yields a
 * rejected promise, never an exception at the call site. The name is one the host's tables know
 * (protocol/commands.ts is generated from them), so a misspelt command fails the type check.
 */
export function invoke<T = unknown>(cmd: PageCommand, args?: object): Promise<T> {
  return invokeByName<T>(cmd, args);
}

/**
 * Calls a command whose name is computed at run time (a legacy route's, an extension's); the
 * legacy route table's own test checks that its names are commands or known to have none.
 */
export async function invokeByName<T = unknown>(cmd: string, args?: object): Promise<T> {
  const bridge = hostBridge();
  if (!bridge) throw notInShell(cmd);
  try {
    return (await bridge.invoke(cmd, args ?? {})) as T;
  } catch (error) {
    throw toBridgeError(error);
  }
}

/** A channel argument; messages arrive in the order the host sent them. */
export class Channel<T> {
  private readonly inner: HostChannel;

  constructor(onMessage: (message: T) => void) {
    const bridge = hostBridge();
    if (!bridge) throw notInShell('A channel');
    this.inner = bridge.channel((message) => onMessage(message as T));
  }

  get id(): number {
    return this.inner.id;
  }

  toJSON(): string {
    return this.inner.toJSON();
  }

  close(): void {
    this.inner.close();
  }
}

/** Subscribes to a host event; the answer removes the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  const bridge = hostBridge();
  if (!bridge) throw notInShell(`Listening to ${event}`);
  try {
    const unlisten = await bridge.listen(event, (payload) => handler(payload as T));
    let done = false;
    return () => {
      if (done) return;
      done = true;
      unlisten();
    };
  } catch (error) {
    throw toBridgeError(error);
  }
}

/** Sends an event to every window that listens to it. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = hostBridge();
  if (!bridge) throw notInShell(`Sending ${event}`);
  try {
    await bridge.emit(event, payload);
  } catch (error) {
    throw toBridgeError(error);
  }
}

/**
 * The URL under which the page loads a local file through the shell's asset protocol (used for
 * extension modules). Addresses that are already URLs pass unchanged.
 */
export function assetUrl(pathOrUrl: string): string {
  if (/^(https?|asset|blob|data|quorix):/i.test(pathOrUrl)) return pathOrUrl;
  const viaHost = hostBridge()?.assetUrl;
  if (viaHost) return viaHost(pathOrUrl);
  return `asset://localhost/${encodeURIComponent(pathOrUrl)}`;
}
