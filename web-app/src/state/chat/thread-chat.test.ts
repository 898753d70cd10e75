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
import { messageText, sendChatMessage } from './thread-chat';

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
});
