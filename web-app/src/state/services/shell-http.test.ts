import { describe, expect, it } from 'vitest';
import type { PageCommand } from '../../protocol/command-names';
import { BridgeError } from '../../protocol/errors';
import { LOCAL_HTTP_TIMEOUT_SECS, shellFetch } from './shell-http';

interface Call {
  cmd: PageCommand;
  args: Record<string, unknown>;
}

/** A host that records every command and answers each by a function of its name. */
function fakeHost(answer: (cmd: PageCommand, args: Record<string, unknown>) => Promise<unknown>) {
  const calls: Call[] = [];
  const invoke = <T>(cmd: PageCommand, args?: object): Promise<T> => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args: a });
    return answer(cmd, a) as Promise<T>;
  };
  return { calls, invoke };
}

/** Answers the shell's HTTP client with a 200 "remote" and the local commands with `local`. */
function bothRoutes(local: () => Promise<unknown> = () => Promise.resolve('{"data":[]}')) {
  let read = false;
  return fakeHost((cmd) => {
    switch (cmd) {
      case 'get_local_http':
      case 'post_local_http':
        return local();
      case 'plugin:http|fetch':
        return Promise.resolve(7);
      case 'plugin:http|fetch_send':
        return Promise.resolve({ status: 200, statusText: 'OK', url: '', headers: [], rid: 7 });
      case 'plugin:http|fetch_read_body': {
        const piece = read ? [] : [...new TextEncoder().encode('remote')];
        read = true;
        return Promise.resolve(piece);
      }
      default:
        return Promise.reject(new Error(`unexpected ${cmd}`));
    }
  });
}

describe('the route of a request over the host', () => {
  it.each([
    ['http://127.0.0.1:8080/v1/models', 'GET', 'get_local_http'],
    ['http://localhost:11434/v1/models', undefined, 'get_local_http'],
    ['http://127.0.0.1:39291/health', 'get', 'get_local_http'],
    ['http://127.0.0.1:8080/v1/embeddings', 'POST', 'post_local_http'],
    ['http://localhost:8080/models/compatibility', 'post', 'post_local_http'],
    // Not a local server: other schemes and hosts, and a name that only starts like loopback.
    ['https://api.openai.com/v1/models', 'GET', 'plugin:http|fetch'],
    ['https://localhost:8080/v1/models', 'GET', 'plugin:http|fetch'],
    ['http://127.0.0.1.example.org/v1/models', 'GET', 'plugin:http|fetch'],
    ['http://localhost/v1/models', 'GET', 'plugin:http|fetch'],
    // The host's local commands read and write only; other methods keep the shell's client.
    ['http://127.0.0.1:8080/v1/models/x', 'DELETE', 'plugin:http|fetch'],
  ])('%s %s goes through %s', async (url, method, command) => {
    const host = bothRoutes();
    const response = await shellFetch(host.invoke, url, method ? { method } : undefined);
    expect(response.status).toBe(200);
    expect(host.calls[0]?.cmd).toBe(command);
    const local = host.calls.filter((c) => c.cmd.endsWith('_local_http'));
    const remote = host.calls.filter((c) => c.cmd.startsWith('plugin:http|'));
    expect(command.endsWith('_local_http') ? remote : local).toEqual([]);
  });

  it('sends a local read with its url, flat headers and time limit, and no body', async () => {
    const host = bothRoutes();
    await shellFetch(host.invoke, 'http://127.0.0.1:8080/v1/models', {
      headers: new Headers({ Authorization: 'Bearer sk-1', Accept: 'application/json' }),
    });
    expect(host.calls).toEqual([
      {
        cmd: 'get_local_http',
        args: {
          url: 'http://127.0.0.1:8080/v1/models',
          headers: { authorization: 'Bearer sk-1', accept: 'application/json' },
          timeoutSecs: LOCAL_HTTP_TIMEOUT_SECS,
        },
      },
    ]);
  });

  it('sends a local write with its body as text, whatever form the body had', async () => {
    const host = bothRoutes();
    for (const body of ['{"input":"a"}', new TextEncoder().encode('{"input":"a"}')]) {
      await shellFetch(host.invoke, 'http://localhost:8080/v1/embeddings', {
        method: 'POST',
        headers: [['Content-Type', 'application/json']],
        body,
      });
    }
    expect(host.calls.map((c) => c.args)).toEqual(
      Array(2).fill({
        url: 'http://localhost:8080/v1/embeddings',
        headers: { 'Content-Type': 'application/json' },
        body: '{"input":"a"}',
        timeoutSecs: LOCAL_HTTP_TIMEOUT_SECS,
      }),
    );
    expect(host.calls.every((c) => c.cmd === 'post_local_http')).toBe(true);
  });
});

describe('the answer of a local request', () => {
  it('is the body the host read, as a 200 response', async () => {
    const host = bothRoutes(() => Promise.resolve('{"data":[{"id":"tiny"}]}'));
    const response = await shellFetch(host.invoke, 'http://127.0.0.1:1/v1/models');
    expect(response.ok).toBe(true);
    expect(response.headers.get('content-type')).toBe('application/json');
    expect(await response.json()).toEqual({ data: [{ id: 'tiny' }] });
  });

  it.each([
    ['HTTP 404: {"error":"no such model"}', 404, '{"error":"no such model"}'],
    ['HTTP 503: Loading model', 503, 'Loading model'],
    ['HTTP 401: ', 401, ''],
    ['HTTP 500: line one\nline two', 500, 'line one\nline two'],
  ])('an error status (%j) becomes a response of that status', async (message, status, body) => {
    const host = bothRoutes(() => Promise.reject(new BridgeError('COMMAND_FAILED', message)));
    const response = await shellFetch(host.invoke, 'http://127.0.0.1:1/health');
    expect(response.status).toBe(status);
    expect(await response.text()).toBe(body);
  });

  it('rejects with the host error when no answer came, as fetch does', async () => {
    const failure = new BridgeError(
      'COMMAND_FAILED',
      'Request failed: Connection refused',
      undefined,
    );
    const host = bothRoutes(() => Promise.reject(failure));
    await expect(shellFetch(host.invoke, 'http://127.0.0.1:1/health')).rejects.toBe(failure);
  });

  it('is dropped when the caller aborts, before or while the host works', async () => {
    let answer: (text: string) => void = () => {};
    const host = bothRoutes(() => new Promise((resolve) => (answer = resolve)));
    const controller = new AbortController();
    const pending = shellFetch(host.invoke, 'http://127.0.0.1:1/v1/models', {
      signal: controller.signal,
    });
    await expect.poll(() => host.calls.length).toBe(1);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    answer('{"late":true}');

    await expect(
      shellFetch(host.invoke, 'http://127.0.0.1:1/v1/models', { signal: controller.signal }),
    ).rejects.toMatchObject({ name: 'AbortError' });
    // An aborted signal sends nothing.
    expect(host.calls).toHaveLength(1);
  });
});

/** A shell HTTP client whose body pieces the test hands out one by one. */
function streamingHost(status = 200) {
  const pieces: ((piece: number[] | Error) => void)[] = [];
  const host = fakeHost((cmd) => {
    switch (cmd) {
      case 'plugin:http|fetch':
        return Promise.resolve(3);
      case 'plugin:http|fetch_send':
        return Promise.resolve({ status, statusText: '', url: '', headers: [], rid: 3 });
      case 'plugin:http|fetch_read_body':
        return new Promise((resolve, reject) =>
          pieces.push((p) => (p instanceof Error ? reject(p) : resolve(p))),
        );
      case 'plugin:http|fetch_cancel':
      case 'plugin:http|fetch_cancel_body':
        return Promise.resolve(null);
      default:
        return Promise.reject(new Error(`unexpected ${cmd}`));
    }
  });
  const next = async (piece: string | Error) => {
    await expect.poll(() => pieces.length).toBeGreaterThan(0);
    pieces.shift()!(piece instanceof Error ? piece : [...new TextEncoder().encode(piece)]);
  };
  return { ...host, next };
}

describe('the body of a request through the shell client', () => {
  it('reaches the reader piece by piece, before the server has sent all of it', async () => {
    const host = streamingHost();
    const response = await shellFetch(host.invoke, 'https://api.example.org/v1/chat', {
      method: 'POST',
      body: '{}',
    });
    const reader = response.body!.pipeThrough(new TextDecoderStream()).getReader();
    const first = reader.read();
    await host.next('data: one\n\n');
    expect((await first).value).toBe('data: one\n\n');
    const second = reader.read();
    await host.next('data: two\n\n');
    expect((await second).value).toBe('data: two\n\n');
    const end = reader.read();
    await host.next('');
    expect((await end).done).toBe(true);
    expect(host.calls.some((c) => c.cmd.startsWith('plugin:http|fetch_cancel'))).toBe(false);
  });

  it('ends the request at the host when the caller aborts while it streams', async () => {
    const host = streamingHost();
    const abort = new AbortController();
    const response = await shellFetch(host.invoke, 'https://api.example.org/v1/chat', {
      method: 'POST',
      signal: abort.signal,
    });
    const reader = response.body!.getReader();
    const first = reader.read();
    await host.next('data: one');
    await first;
    const pending = reader.read();
    abort.abort();
    await host.next(new Error('the request was cancelled'));
    await expect(pending).rejects.toThrow(/abort/i);
    expect(host.calls.filter((c) => c.cmd === 'plugin:http|fetch_cancel_body')).toEqual([
      { cmd: 'plugin:http|fetch_cancel_body', args: { rid: 3 } },
    ]);
  });

  it('passes a failure in the middle of the body to the reader', async () => {
    const host = streamingHost();
    const response = await shellFetch(host.invoke, 'https://api.example.org/v1/chat');
    const reader = response.body!.getReader();
    const first = reader.read();
    await host.next('part');
    await first;
    const cut = reader.read();
    await host.next(new Error('error sending request: Connection reset by peer'));
    await expect(cut).rejects.toThrow('Connection reset by peer');
  });
});
