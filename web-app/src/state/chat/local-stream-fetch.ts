import type { PageCommand } from '../../protocol/command-names';
import { errorText } from '../../protocol/errors';
import type { HttpStreamChunk } from '../../protocol/records';

export const LOCAL_STREAM_TIMEOUT_SECS = 1800;
/** How long after the command resolves the stream is ended when no final chunk came. */
export const LOCAL_STREAM_END_GRACE_MS = 2_000;
export const REQUEST_ABORTED = 'Request aborted';

export interface StreamChannel {
  toJSON(): string;
  close(): void;
}

export interface LocalStreamDeps {
  invoke: (cmd: PageCommand, args: object) => Promise<unknown>;
  createChannel: (onMessage: (message: HttpStreamChunk) => void) => StreamChannel;
  /** The shell's HTTP client, for everything that is not a POST to a local server. */
  httpFetch: (input: string, init?: RequestInit) => Promise<Response>;
  extraBody?: Record<string, unknown>;
  transformBody?: (body: Record<string, unknown>) => Record<string, unknown>;
  randomUUID?: () => string;
}

export function isLocalServerUrl(url: string): boolean {
  return url.startsWith('http://localhost:') || url.startsWith('http://127.0.0.1:');
}

/** Headers of any form as one flat object of strings. */
export function flattenHeaders(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!headers) return out;
  if (headers instanceof Headers) {
    headers.forEach((value, key) => {
      out[key] = value;
    });
  } else if (Array.isArray(headers)) {
    for (const [key, value] of headers) if (key !== undefined) out[key] = String(value);
  } else {
    for (const [key, value] of Object.entries(headers)) out[key] = String(value);
  }
  return out;
}

// Texts a model server uses to say that a request does not fit the model's context.
const CONTEXT_EXCEEDED = [
  'exceed_context_size',
  'exceeds the available context',
  'exceeds the context',
  "exceeds the model's context",
  'context length exceeded',
  'context_length_exceeded',
  'maximum context length',
  'context size has been exceeded',
];

export function reportsContextExceeded(body: string): boolean {
  const text = body.toLowerCase();
  return CONTEXT_EXCEEDED.some((needle) => text.includes(needle));
}

/** The response a model client sees for a stream that failed before its first chunk. */
export function responseFromStreamError(message: string): Response {
  const match = /^HTTP (\d{3}): ([\s\S]*)$/.exec(message);
  let status = 502;
  let body = JSON.stringify({ error: { message } });
  if (match) {
    const code = Number(match[1]);
    if (code >= 200 && code <= 599) {
      status = code;
      body = match[2] ?? '';
    }
  }
  if (status >= 500 && reportsContextExceeded(body)) status = 400;
  const json = body.trimStart().startsWith('{') || body.trimStart().startsWith('[');
  return new Response(body, {
    status,
    headers: { 'content-type': json ? 'application/json' : 'text/plain; charset=utf-8' },
  });
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

async function bodyText(body: BodyInit | null | undefined): Promise<string> {
  if (body === undefined || body === null) return '';
  if (typeof body === 'string') return body;
  return new Response(body).text();
}

function mergeBody(text: string, deps: LocalStreamDeps): string {
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return text;
    let merged = { ...(parsed as Record<string, unknown>), ...deps.extraBody };
    if (deps.transformBody) merged = deps.transformBody(merged);
    return JSON.stringify(merged);
  } catch {
    return text;
  }
}

/**
 * A fetch for the model clients: POSTs to a local model server are streamed through the host's
 * stream_local_http; every other request goes to the shell's HTTP client.
 */
export function createLocalStreamFetch(deps: LocalStreamDeps) {
  return async function localStreamFetch(
    input: RequestInfo | URL,
    init?: RequestInit,
  ): Promise<Response> {
    const url = requestUrl(input);
    const method = (
      init?.method ?? (input instanceof Request ? input.method : undefined)
    )?.toUpperCase();
    const isPost = method === undefined || method === 'POST';

    if (!isLocalServerUrl(url) || !isPost) {
      if (isPost && deps.extraBody && typeof init?.body === 'string') {
        return deps.httpFetch(url, {
          ...init,
          body: mergeBody(init.body, { ...deps, transformBody: undefined }),
        });
      }
      return deps.httpFetch(url, init);
    }

    const body = mergeBody(await bodyText(init?.body), deps);
    const headers = flattenHeaders(init?.headers);
    const requestId = (deps.randomUUID ?? (() => crypto.randomUUID()))();

    const queue: string[] = [];
    let ended = false;
    let failure: Error | undefined;
    let cancelled = false;
    let endTimer: ReturnType<typeof setTimeout> | undefined;
    let waiters: (() => void)[] = [];

    const wake = () => {
      const pending = waiters;
      waiters = [];
      for (const resolve of pending) resolve();
    };
    const activity = () => new Promise<void>((resolve) => waiters.push(resolve));

    const channel = deps.createChannel((message) => {
      if (ended) return;
      if (typeof message.data === 'string' && message.data.length > 0) queue.push(message.data);
      if (message.done) finish();
      else wake();
    });

    function finish(error?: Error) {
      if (ended) return;
      ended = true;
      if (error) failure = error;
      if (endTimer !== undefined) clearTimeout(endTimer);
      channel.close();
      wake();
    }

    function cancel() {
      if (cancelled || ended) return;
      cancelled = true;
      deps.invoke('cancel_local_stream', { requestId }).catch(() => {});
      finish(new Error(REQUEST_ABORTED));
    }

    const signal = init?.signal;
    if (signal) {
      if (signal.aborted) cancel();
      else signal.addEventListener('abort', cancel, { once: true });
    }

    deps
      .invoke('stream_local_http', {
        url,
        headers,
        body,
        timeoutSecs: LOCAL_STREAM_TIMEOUT_SECS,
        requestId,
        onChunk: channel,
      })
      .then(
        () => {
          if (!ended) endTimer = setTimeout(() => finish(), LOCAL_STREAM_END_GRACE_MS);
        },
        (error: unknown) => finish(new Error(errorText(error))),
      );

    while (queue.length === 0 && !ended) await activity();

    if (queue.length === 0 && failure) return responseFromStreamError(failure.message);

    const encoder = new TextEncoder();
    const stream = new ReadableStream<Uint8Array>({
      async pull(controller) {
        for (;;) {
          const next = queue.shift();
          if (next !== undefined) {
            controller.enqueue(encoder.encode(next));
            return;
          }
          if (ended) {
            if (failure) controller.error(failure);
            else controller.close();
            return;
          }
          await activity();
        }
      },
      cancel() {
        cancel();
      },
    });
    return new Response(stream, {
      status: 200,
      headers: { 'content-type': 'text/event-stream' },
    });
  };
}
