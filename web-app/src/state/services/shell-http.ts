/**
 * fetch() over the host, for requests the page cannot make itself: plain GETs and POSTs to a
 * local model server go through the host's local HTTP commands, everything else through the
 * shell's HTTP client (plugin http).
 */

import type { PageCommand } from '../../protocol/command-names';
import { errorText } from '../../protocol/errors';
import { flattenHeaders, isLocalServerUrl } from '../chat/local-stream-fetch';

type Invoke = <T>(cmd: PageCommand, args?: object) => Promise<T>;

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  return [...new Headers(headers ?? {}).entries()];
}

async function bodyBytes(body: BodyInit | null | undefined): Promise<number[] | null> {
  if (body === undefined || body === null) return null;
  return [...new Uint8Array(await new Response(body).arrayBuffer())];
}

/** Time limit of one plain request to a local server. */
export const LOCAL_HTTP_TIMEOUT_SECS = 30;

async function bodyString(body: BodyInit | null | undefined): Promise<string> {
  if (body === undefined || body === null) return '';
  if (typeof body === 'string') return body;
  return new Response(body).text();
}

function contentTypeOf(text: string): string {
  const start = text.trimStart();
  return start.startsWith('{') || start.startsWith('[')
    ? 'application/json'
    : 'text/plain; charset=utf-8';
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason instanceof Error
    ? signal.reason
    : new DOMException('The request was aborted.', 'AbortError');
}

/**
 * One GET or POST to a local server through get_local_http / post_local_http. The host answers
 * the body as text (so these are for the servers' JSON and text answers, not binary files), or
 * rejects with "HTTP <status>: <body>" for an error status, which becomes a response of that
 * status; a request that got no answer rejects, as fetch() does.
 */
export async function localHttpFetch(
  invoke: Invoke,
  url: string,
  init?: RequestInit,
  timeoutSecs = LOCAL_HTTP_TIMEOUT_SECS,
): Promise<Response> {
  const post = (init?.method ?? 'GET').toUpperCase() === 'POST';
  const headers = flattenHeaders(init?.headers);
  const signal = init?.signal;
  if (signal?.aborted) throw abortError(signal);
  const sent = post
    ? invoke<string>('post_local_http', {
        url,
        headers,
        body: await bodyString(init?.body),
        timeoutSecs,
      })
    : invoke<string>('get_local_http', { url, headers, timeoutSecs });
  // The host has no cancel for these: an abort settles the caller's promise and the late answer
  // is dropped.
  let onAbort = () => {};
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => reject(abortError(signal!));
  });
  signal?.addEventListener('abort', onAbort, { once: true });
  let text: string;
  try {
    text = await Promise.race([sent, aborted]);
  } catch (error) {
    if (signal?.aborted) throw abortError(signal);
    const match = /^HTTP (\d{3}): ([\s\S]*)$/.exec(errorText(error));
    const status = Number(match?.[1]);
    if (!match || status < 200 || status > 599) throw error;
    const body = match[2] ?? '';
    return new Response(body, { status, headers: { 'content-type': contentTypeOf(body) } });
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  return new Response(text, { status: 200, headers: { 'content-type': contentTypeOf(text) } });
}

function bytesOf(raw: ArrayBuffer | number[] | null | undefined): Uint8Array {
  return raw instanceof ArrayBuffer ? new Uint8Array(raw) : Uint8Array.from(raw ?? []);
}

/**
 * A request through the shell's HTTP client. The body streams: each read of the response takes
 * the piece that has arrived since the last one (`fetch_read_body` answers no bytes at the end),
 * so a streamed answer reaches the caller as the server sends it. Aborting the caller's signal,
 * or cancelling the body, ends the request at the host, which closes the connection.
 */
export async function shellHttpFetch(
  invoke: Invoke,
  url: string,
  init?: RequestInit,
  options: { connectTimeoutMs?: number } = {},
): Promise<Response> {
  const method = (init?.method ?? 'GET').toUpperCase();
  const signal = init?.signal;
  if (signal?.aborted) throw abortError(signal);
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method,
      url,
      headers: headerPairs(init?.headers),
      data: await bodyBytes(init?.body),
      ...(options.connectTimeoutMs ? { connectTimeout: options.connectTimeoutMs } : {}),
    },
  });
  let ended = false;
  let cancelled = false;
  const cancel = (command: 'plugin:http|fetch_cancel' | 'plugin:http|fetch_cancel_body') => {
    if (ended || cancelled) return;
    cancelled = true;
    invoke(command, { rid }).catch(() => {});
  };
  const beforeHead = () => cancel('plugin:http|fetch_cancel');
  signal?.addEventListener('abort', beforeHead, { once: true });
  let answer: FetchSendAnswer;
  try {
    answer = await invoke<FetchSendAnswer>('plugin:http|fetch_send', { rid });
  } catch (error) {
    if (signal?.aborted) throw abortError(signal);
    throw error;
  } finally {
    signal?.removeEventListener('abort', beforeHead);
  }
  if (signal?.aborted) {
    cancel('plugin:http|fetch_cancel_body');
    throw abortError(signal);
  }
  const bodyRid = answer.rid;
  const stop = () => {
    if (ended || cancelled) return;
    cancelled = true;
    invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
  };
  const nullBody = answer.status === 204 || answer.status === 304 || method === 'HEAD';
  let body: ReadableStream<Uint8Array> | null = null;
  if (nullBody) {
    // Nothing to read: the end is taken at once so that the host forgets the request.
    void invoke('plugin:http|fetch_read_body', { rid: bodyRid }).catch(() => {});
  } else {
    const onAbort = () => stop();
    signal?.addEventListener('abort', onAbort, { once: true });
    body = new ReadableStream<Uint8Array>({
      async pull(controller) {
        try {
          const piece = bytesOf(
            await invoke<ArrayBuffer | number[]>('plugin:http|fetch_read_body', { rid: bodyRid }),
          );
          if (piece.length === 0) {
            ended = true;
            signal?.removeEventListener('abort', onAbort);
            controller.close();
          } else {
            controller.enqueue(piece);
          }
        } catch (error) {
          ended = true;
          signal?.removeEventListener('abort', onAbort);
          controller.error(signal?.aborted ? abortError(signal) : error);
        }
      },
      cancel() {
        signal?.removeEventListener('abort', onAbort);
        stop();
      },
    });
  }
  return new Response(body as BodyInit | null, {
    status: answer.status,
    statusText: answer.statusText,
    headers: answer.headers,
  });
}

/** fetch() for the page's requests that go over the host (see the head of this file). */
export async function shellFetch(
  invoke: Invoke,
  url: string,
  init?: RequestInit,
): Promise<Response> {
  const method = (init?.method ?? 'GET').toUpperCase();
  if (isLocalServerUrl(url) && (method === 'GET' || method === 'POST')) {
    return localHttpFetch(invoke, url, init);
  }
  return shellHttpFetch(invoke, url, init);
}
