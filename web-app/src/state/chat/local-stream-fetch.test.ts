import { afterEach, describe, expect, it, vi } from 'vitest';
import type { HttpStreamChunk } from '../../protocol/records';
import { createLocalStreamFetch, type LocalStreamDeps } from './local-stream-fetch';

/** A host whose stream_local_http is driven by the test. */
function fakeHost() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let onChunk: ((m: HttpStreamChunk) => void) | undefined;
  let settle: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | undefined;
  let closed = 0;
  const httpFetch = vi.fn(async () => new Response('remote'));
  const deps: LocalStreamDeps = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      if (cmd === 'stream_local_http') {
        return new Promise((resolve, reject) => {
          settle = { resolve, reject };
        });
      }
      return Promise.resolve(null);
    },
    createChannel: (handler) => {
      onChunk = handler;
      return { toJSON: () => '__CHANNEL__:1', close: () => void closed++ };
    },
    httpFetch,
    randomUUID: () => 'req-1',
  };
  return {
    deps,
    calls,
    httpFetch,
    chunk: (m: HttpStreamChunk) => onChunk?.(m),
    resolve: (status = 200) => settle?.resolve(status),
    reject: (message: string) => settle?.reject(message),
    closed: () => closed,
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe('local stream: errors before the first chunk', () => {
  interface Case {
    name: string;
    message: string;
    status: number;
    body: string;
  }
  const cases: Case[] = [
    {
      name: 'an HTTP error keeps its status and body',
      message: 'HTTP 404: not here',
      status: 404,
      body: 'not here',
    },
    {
      name: 'an HTTP error with a JSON body',
      message: 'HTTP 401: {"error":"bad key"}',
      status: 401,
      body: '{"error":"bad key"}',
    },
    {
      name: 'any other message becomes 502 with a JSON error',
      message: '[transport:connect_refused] Request failed: refused',
      status: 502,
      body: JSON.stringify({
        error: { message: '[transport:connect_refused] Request failed: refused' },
      }),
    },
    {
      name: 'a 5xx saying the context was exceeded becomes 400',
      message:
        'HTTP 500: {"error":{"type":"exceed_context_size_error","message":"the request exceeds the available context size"}}',
      status: 400,
      body: '{"error":{"type":"exceed_context_size_error","message":"the request exceeds the available context size"}}',
    },
    {
      name: 'a 4xx about the context stays as it is',
      message: 'HTTP 413: the request exceeds the available context size',
      status: 413,
      body: 'the request exceeds the available context size',
    },
    {
      name: 'a 5xx without the context text stays',
      message: 'HTTP 503: loading model',
      status: 503,
      body: 'loading model',
    },
  ];
  it.each(cases)('$name', async ({ message, status, body }) => {
    const host = fakeHost();
    const fetch = createLocalStreamFetch(host.deps);
    const pending = fetch('http://127.0.0.1:5555/v1/chat/completions', {
      method: 'POST',
      body: '{}',
    });
    await flush();
    host.reject(message);
    const response = await pending;
    expect(response.status).toBe(status);
    expect(await response.text()).toBe(body);
  });
});

describe('local stream: streaming', () => {
  it('sends one stream_local_http with the merged body, flat headers and a channel', async () => {
    const host = fakeHost();
    const fetch = createLocalStreamFetch({
      ...host.deps,
      extraBody: { temperature: 0.1, stream: true },
      transformBody: (b) => ({ ...b, transformed: true }),
    });
    const pending = fetch('http://localhost:8080/v1/chat/completions', {
      method: 'POST',
      headers: new Headers({ Authorization: 'Bearer k', 'X-A': 'b' }),
      body: JSON.stringify({ model: 'm', temperature: 1 }),
    });
    await flush();
    host.chunk({ data: 'data: 1\n\n' });
    await pending;
    expect(host.calls).toHaveLength(1);
    const args = host.calls[0]!.args;
    expect(args).toMatchObject({
      url: 'http://localhost:8080/v1/chat/completions',
      headers: { authorization: 'Bearer k', 'x-a': 'b' },
      timeoutSecs: 1800,
      requestId: 'req-1',
    });
    expect(JSON.parse(args.body as string)).toEqual({
      model: 'm',
      temperature: 0.1,
      stream: true,
      transformed: true,
    });
    expect(JSON.stringify(args.onChunk)).toBe('"__CHANNEL__:1"');
  });

  it('yields the chunks in order as an event stream and ends on done', async () => {
    const host = fakeHost();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/v1/chat/completions', {
      body: 'not json',
    });
    await flush();
    expect(host.calls[0]!.args.body).toBe('not json');
    host.chunk({ data: 'a' });
    const response = await pending;
    expect(response.status).toBe(200);
    expect(response.headers.get('content-type')).toBe('text/event-stream');
    host.chunk({ data: 'b' });
    host.chunk({ data: 'ü', done: true });
    host.chunk({ data: 'late' });
    expect(await response.text()).toBe('abü');
    expect(host.closed()).toBe(1);
  });

  it('a failure after the first chunk ends the body with that error', async () => {
    const host = fakeHost();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', { body: '{}' });
    await flush();
    host.chunk({ data: 'partial' });
    const response = await pending;
    host.reject('[transport:connection_reset] Stream error: reset');
    await expect(response.text()).rejects.toThrow('Stream error: reset');
  });

  it('ends the stream 2,000 ms after the command resolves when no final chunk came', async () => {
    vi.useFakeTimers();
    const host = fakeHost();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', { body: '{}' });
    await vi.advanceTimersByTimeAsync(0);
    host.chunk({ data: 'one' });
    const response = await pending;
    const reader = response.body!.getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('one');
    host.resolve(200);
    let finished = false;
    const end = reader.read().then((r) => {
      finished = r.done;
    });
    await vi.advanceTimersByTimeAsync(1_999);
    expect(finished).toBe(false);
    host.chunk({ data: 'two' });
    await vi.advanceTimersByTimeAsync(0);
    await end;
    expect(finished).toBe(false);
    const last = reader.read();
    await vi.advanceTimersByTimeAsync(1);
    expect((await last).done).toBe(true);
  });

  it('an empty answer ends at once when the final chunk is empty', async () => {
    const host = fakeHost();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', { body: '{}' });
    await flush();
    host.chunk({ data: '', done: true });
    const response = await pending;
    expect(response.status).toBe(200);
    expect(await response.text()).toBe('');
  });
});

describe('local stream: cancel', () => {
  it('aborting twice invokes cancel_local_stream once', async () => {
    const host = fakeHost();
    const abort = new AbortController();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', {
      body: '{}',
      signal: abort.signal,
    });
    await flush();
    host.chunk({ data: 'x' });
    const response = await pending;
    abort.abort();
    abort.abort();
    await response.body!.cancel();
    await flush();
    expect(host.calls.filter((c) => c.cmd === 'cancel_local_stream')).toEqual([
      { cmd: 'cancel_local_stream', args: { requestId: 'req-1' } },
    ]);
  });

  it('an abort before the first chunk answers with "Request aborted"', async () => {
    const host = fakeHost();
    const abort = new AbortController();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', {
      body: '{}',
      signal: abort.signal,
    });
    await flush();
    abort.abort();
    const response = await pending;
    expect(response.status).toBe(502);
    expect(await response.json()).toEqual({ error: { message: 'Request aborted' } });
    expect(host.calls.filter((c) => c.cmd === 'cancel_local_stream')).toHaveLength(1);
  });

  it('cancelling the body after the stream ended sends no cancel', async () => {
    const host = fakeHost();
    const pending = createLocalStreamFetch(host.deps)('http://127.0.0.1:1/x', { body: '{}' });
    await flush();
    host.chunk({ data: 'x', done: true });
    const response = await pending;
    await response.body!.cancel();
    expect(host.calls.map((c) => c.cmd)).toEqual(['stream_local_http']);
  });
});

describe('local stream: other requests', () => {
  interface Case {
    name: string;
    url: string;
    method?: string;
  }
  const cases: Case[] = [
    { name: 'a remote POST', url: 'https://api.example.com/v1/chat/completions', method: 'POST' },
    { name: 'a local GET', url: 'http://127.0.0.1:1/v1/models', method: 'GET' },
    { name: 'a non-loopback http host', url: 'http://127.0.0.2:1/v1/chat', method: 'POST' },
    { name: 'localhost without a port', url: 'http://localhost/v1/chat' },
  ];
  it.each(cases)('$name goes to the shell HTTP client', async ({ url, method }) => {
    const host = fakeHost();
    const response = await createLocalStreamFetch(host.deps)(url, { method, body: '{"a":1}' });
    expect(await response.text()).toBe('remote');
    expect(host.httpFetch).toHaveBeenCalledTimes(1);
    expect(host.calls).toEqual([]);
  });

  it('merges the extra body fields into a remote POST', async () => {
    const host = fakeHost();
    await createLocalStreamFetch({ ...host.deps, extraBody: { x: 2 } })('https://r.example/v1', {
      method: 'POST',
      body: '{"a":1}',
    });
    const init = host.httpFetch.mock.calls[0]! as unknown as [string, RequestInit];
    expect(JSON.parse(init[1].body as string)).toEqual({ a: 1, x: 2 });
  });
});
