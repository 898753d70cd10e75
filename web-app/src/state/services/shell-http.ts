/** fetch() over the shell's HTTP client (plugin http), for requests the page cannot make itself. */

import type { PageCommand } from '../../protocol/command-names';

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

export async function shellFetch(
  invoke: Invoke,
  url: string,
  init?: RequestInit,
): Promise<Response> {
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: (init?.method ?? 'GET').toUpperCase(),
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
