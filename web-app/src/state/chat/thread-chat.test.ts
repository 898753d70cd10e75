import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../../tests/helpers/fake-bridge';
import { installFakeBridge, removeFakeBridge } from '../../../tests/helpers/fake-bridge';
import { Channel, invoke } from '../../bridge/bridge';
import type { HttpStreamChunk, MessageRecord } from '../../protocol/records';
import { createLegacyRouteTable } from '../legacy/routes';
import { pageServices } from '../services/page/page-services';
import type { Services } from '../services/types';
import { createLocalStreamFetch } from './local-stream-fetch';
import { LocalSessionResolver } from './session-resolver';
import type { ToolCallRequest } from './chat-completion';
import { MAX_TOOL_ROUNDS, messageText, sendChatMessage } from './thread-chat';

const SESSION = {
  pid: 7,
  port: 41234,
  model_id: 'corvid-4b',
  model_path: '/models/corvid.gguf',
  is_embedding: false,
  api_key: 'session-key',
  mmproj_path: null,
  provider: 'llamacpp',
};

function setup(
  stream: (bridge: FakeBridge, args: Record<string, unknown>) => Promise<unknown> | unknown,
) {
  const bridge = installFakeBridge();
  const stored: MessageRecord[] = [];
  bridge.on('create_message', (args) => {
    stored.push(args.message as MessageRecord);
    return args.message;
  });
  bridge.on('resolve_local_session', () => SESSION);
  bridge.on('plugin:event|emit', () => null);
  bridge.on('stream_local_http', (args) => stream(bridge, args));
  bridge.on('cancel_local_stream', () => null);
  const routes = createLegacyRouteTable();
  const events = { listen: async () => () => {}, emit: async () => {} };
  const services = { events } as unknown as Services;
  const page = pageServices(
    routes,
    () => services,
    () => undefined,
  );
  const resolver = new LocalSessionResolver({
    resolve: (provider, modelId) => invoke('resolve_local_session', { provider, modelId }),
    startModel: async () => {},
  });
  const fetch = createLocalStreamFetch({
    invoke: (cmd, args) => invoke(cmd, args),
    createChannel: (onMessage) => new Channel<HttpStreamChunk>(onMessage),
    httpFetch: () => Promise.reject(new Error('no remote requests here')),
  });
  return { bridge, stored, deps: { messages: page.messages, resolver, fetch } };
}

const sse = (text: string) =>
  `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`;

afterEach(() => removeFakeBridge());

describe('sending a chat message to a local model', () => {
  it('stores both messages and streams the reply through stream_local_http', async () => {
    const { bridge, stored, deps } = setup((b, args) => {
      queueMicrotask(() => {
        b.send(args.onChunk, { data: sse('Hello') });
        b.send(args.onChunk, { data: sse(' there') + 'data: [DONE]\n\n', done: true });
      });
      return 200;
    });
    const seen: string[] = [];
    const { user, reply } = await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'Hi',
        onDelta: (t) => seen.push(t),
      },
      deps,
    );
    expect(messageText(user)).toBe('Hi');
    expect(messageText(reply)).toBe('Hello there');
    expect(reply.status).toBe('ready');
    expect(stored.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(seen).toEqual(['Hello', 'Hello there']);
    const call = bridge.callsOf('stream_local_http')[0]!.args;
    expect(call.url).toBe('http://127.0.0.1:41234/v1/chat/completions');
    expect(call.headers).toEqual({
      'Content-Type': 'application/json',
      Authorization: 'Bearer session-key',
    });
    expect(JSON.parse(call.body as string)).toEqual({
      model: 'corvid-4b',
      messages: [{ role: 'user', content: 'Hi' }],
      stream: true,
    });
  });

  it('stores the host error with the reply when the stream fails before any chunk', async () => {
    const { stored, deps } = setup(() =>
      Promise.reject(
        'HTTP 500: {"error":{"message":"the request exceeds the available context size"}}',
      ),
    );
    const { reply } = await sendChatMessage(
      { threadId: 't1', model: { id: 'corvid-4b', provider: 'llamacpp' }, history: [], text: 'Hi' },
      deps,
    );
    expect(reply.status).toBe('error');
    expect(reply.metadata?.error).toBe('HTTP 400: the request exceeds the available context size');
    expect(stored).toHaveLength(2);
  });

  it('a stop keeps what had arrived and cancels the host stream once', async () => {
    const abort = new AbortController();
    const { bridge, deps } = setup((b, args) => {
      queueMicrotask(() => b.send(args.onChunk, { data: sse('Par') }));
      return new Promise(() => {});
    });
    const { reply } = await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'Hi',
        signal: abort.signal,
        onDelta: () => abort.abort(),
      },
      deps,
    );
    expect(reply.status).toBe('stopped');
    expect(messageText(reply)).toBe('Par');
    await vi.waitFor(() => expect(bridge.callsOf('cancel_local_stream')).toHaveLength(1));
  });

  it.each([
    ['hides, then its call fails', ['pagehide']],
    // Chromium fails the pending call once the leave has begun, before the page hides.
    ['starts to leave, then its call fails', ['beforeunload']],
  ])('a page that goes away mid-reply (%s) stores what came as cut off', async (_, steps) => {
    let fail: (reason: unknown) => void = () => {};
    const { stored, deps } = setup((b, args) => {
      queueMicrotask(() => b.send(args.onChunk, { data: sse('Half a') }));
      return new Promise((_, reject) => (fail = reject));
    });
    const sent = sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'Hi',
        onDelta: () => {
          // The reload, in the order the browser gives: its pending call fails as it drops it.
          for (const step of steps) window.dispatchEvent(new Event(step));
          fail(new TypeError('Failed to fetch'));
        },
      },
      deps,
    );
    const { reply } = await sent;
    expect(reply.status).toBe('stopped');
    expect(reply.metadata?.stop_reason).toBe('page_left');
    expect(reply.metadata?.error).toBeUndefined();
    expect(messageText(reply)).toBe('Half a');
    // One reply, stored as the page left.
    expect(stored.map((m) => [m.role, m.status])).toEqual([
      ['user', 'ready'],
      ['assistant', 'stopped'],
    ]);
    // A later page hide belongs to no reply.
    window.dispatchEvent(new Event('pagehide'));
    expect(stored).toHaveLength(2);
  });

  it('runs the model’s tool calls and sends their results back until the answer comes', async () => {
    const toolCall = `data: ${JSON.stringify({
      choices: [
        {
          delta: {
            content: 'Let me check.',
            tool_calls: [
              { index: 0, id: 'c1', function: { name: 'echo', arguments: '{"message":"hi"}' } },
            ],
          },
          finish_reason: 'tool_calls',
        },
      ],
    })}\n\ndata: [DONE]\n\n`;
    let round = 0;
    const { bridge, deps } = setup((b, args) => {
      const data = round++ === 0 ? toolCall : sse('It said hi.') + 'data: [DONE]\n\n';
      queueMicrotask(() => b.send(args.onChunk, { data, done: true }));
      return 200;
    });
    const definitions = [
      { type: 'function' as const, function: { name: 'echo', parameters: { type: 'object' } } },
    ];
    const run = vi.fn(async (call: ToolCallRequest) => ({
      id: call.id,
      name: call.function.name,
      server: 'everything',
      arguments: call.function.arguments,
      state: 'done' as const,
      result: 'Echo: hi',
    }));
    const shown: string[][] = [];
    const { reply } = await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'Echo hi',
        tools: { definitions, run },
        onToolCalls: (calls) => shown.push(calls.map((c) => c.state)),
      },
      deps,
    );
    expect(shown).toEqual([['running'], ['done']]);
    expect(messageText(reply)).toBe('Let me check.\n\nIt said hi.');
    expect(reply.metadata?.tool_calls).toEqual([
      {
        id: 'c1',
        name: 'echo',
        server: 'everything',
        arguments: '{"message":"hi"}',
        state: 'done',
        result: 'Echo: hi',
      },
    ]);
    const bodies = bridge
      .callsOf('stream_local_http')
      .map((c) => JSON.parse(c.args.body as string) as Record<string, unknown>);
    expect(bodies).toHaveLength(2);
    expect(bodies[0]!.tools).toEqual(definitions);
    expect(bodies[1]!.messages).toEqual([
      { role: 'user', content: 'Echo hi' },
      {
        role: 'assistant',
        content: 'Let me check.',
        tool_calls: [
          { id: 'c1', type: 'function', function: { name: 'echo', arguments: '{"message":"hi"}' } },
        ],
      },
      { role: 'tool', tool_call_id: 'c1', content: 'Echo: hi' },
    ]);

    // The stored reply goes with the next message as the calls, their results and its text.
    round = 1;
    await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [reply],
        text: 'Thanks',
      },
      deps,
    );
    const last = JSON.parse(bridge.callsOf('stream_local_http')[2]!.args.body as string) as {
      messages: unknown[];
      tools?: unknown;
    };
    expect(last.tools).toBeUndefined();
    expect(last.messages).toEqual([
      {
        role: 'assistant',
        content: null,
        tool_calls: [
          { id: 'c1', type: 'function', function: { name: 'echo', arguments: '{"message":"hi"}' } },
        ],
      },
      { role: 'tool', tool_call_id: 'c1', content: 'Echo: hi' },
      { role: 'assistant', content: 'Let me check.\n\nIt said hi.' },
      { role: 'user', content: 'Thanks' },
    ]);
  });

  it('stops asking for tools after the last allowed round', async () => {
    const toolCall = `data: ${JSON.stringify({
      choices: [
        {
          delta: {
            tool_calls: [{ index: 0, id: 'c', function: { name: 'echo', arguments: '{}' } }],
          },
        },
      ],
    })}\n\ndata: [DONE]\n\n`;
    const { bridge, deps } = setup((b, args) => {
      queueMicrotask(() => b.send(args.onChunk, { data: toolCall, done: true }));
      return 200;
    });
    const run = vi.fn(async (call: ToolCallRequest) => ({
      id: call.id,
      name: 'echo',
      server: 's',
      arguments: '{}',
      state: 'done' as const,
      result: 'again',
    }));
    const { reply } = await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'loop',
        tools: {
          definitions: [{ type: 'function', function: { name: 'echo', parameters: {} } }],
          run,
        },
      },
      deps,
    );
    expect(run).toHaveBeenCalledTimes(MAX_TOOL_ROUNDS);
    expect(bridge.callsOf('stream_local_http')).toHaveLength(MAX_TOOL_ROUNDS + 1);
    expect(reply.status).toBe('ready');
  });

  it('sends again without tools when the model server refuses them, and then never offers them', async () => {
    const { bridge, deps } = setup((b, args) => {
      const body = JSON.parse(args.body as string) as { tools?: unknown[] };
      if (body.tools) {
        return Promise.reject(
          'HTTP 400: {"error":{"code":400,"message":"tools are not supported by this test engine"}}',
        );
      }
      queueMicrotask(() =>
        b.send(args.onChunk, { data: sse('plain') + 'data: [DONE]\n\n', done: true }),
      );
      return 200;
    });
    const run = vi.fn();
    const send = (text: string) =>
      sendChatMessage(
        {
          threadId: 't1',
          model: { id: 'no-tools-model', provider: 'llamacpp' },
          history: [],
          text,
          tools: {
            definitions: [{ type: 'function', function: { name: 'echo', parameters: {} } }],
            run,
          },
        },
        deps,
      );
    const { reply } = await send('Hi');
    expect(reply.status).toBe('ready');
    expect(messageText(reply)).toBe('plain');
    await send('Again');
    const offered = bridge
      .callsOf('stream_local_http')
      .map((c) => 'tools' in (JSON.parse(c.args.body as string) as object));
    expect(offered).toEqual([true, false, false]);
    expect(run).not.toHaveBeenCalled();
  });

  it('an error that is not about tools is not sent again', async () => {
    const { bridge, deps } = setup(() =>
      Promise.reject(
        'HTTP 400: {"error":{"message":"the request exceeds the available context size"}}',
      ),
    );
    const { reply } = await sendChatMessage(
      {
        threadId: 't1',
        model: { id: 'corvid-4b', provider: 'llamacpp' },
        history: [],
        text: 'Hi',
        tools: {
          definitions: [{ type: 'function', function: { name: 'echo', parameters: {} } }],
          run: vi.fn(),
        },
      },
      deps,
    );
    expect(reply.metadata?.error).toBe('HTTP 400: the request exceeds the available context size');
    expect(bridge.callsOf('stream_local_http')).toHaveLength(1);
  });
});
