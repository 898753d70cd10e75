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
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method,
      url,
      headers: headerPairs(init?.headers),
      data: await bodyBytes(init?.body),
    },
  });
  const signal = init?.signal;
  const onAbort = () => {
    invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    const answer = await invoke<FetchSendAnswer>('plugin:http|fetch_send', { rid });
    const raw = await invoke<ArrayBuffer | number[]>('plugin:http|fetch_read_body', {
      rid: answer.rid,
    });
    const bytes = raw instanceof ArrayBuffer ? new Uint8Array(raw) : Uint8Array.from(raw ?? []);
    const nullBody = answer.status === 204 || answer.status === 304;
    return new Response(nullBody ? null : (bytes as BodyInit), {
      status: answer.status,
      statusText: answer.statusText,
      headers: answer.headers,
    });
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
}
