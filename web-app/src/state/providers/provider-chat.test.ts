import { describe, expect, it } from 'vitest';
import type { MessageRecord } from '../../protocol/records';
import type { MessagesService } from '../services/types';
import { HttpStatusError, StreamCutError, type ChatMessage } from '../chat/chat-completion';
import type { LocalSessionResolver } from '../chat/session-resolver';
import { sendChatMessage } from '../chat/thread-chat';
import {
  anthropicBody,
  providerErrorText,
  providerTarget,
  retryAfterSeconds,
  streamAnthropicMessage,
} from './provider-chat';

const OPENAI = {
  name: 'openai',
  label: 'OpenAI',
  baseUrl: 'https://api.openai.com/v1/',
  headers: [],
};
const ANTHROPIC = {
  name: 'anthropic',
  label: 'Anthropic',
  baseUrl: 'https://api.anthropic.com/v1',
  headers: [{ header: 'X-Team', value: 'blue' }],
  format: 'anthropic' as const,
};

/** A response whose body arrives in the given pieces, then ends (or breaks with `cut`). */
function streamed(pieces: string[], cut?: Error, init: ResponseInit = { status: 200 }): Response {
  const encoder = new TextEncoder();
  const queue = [...pieces];
  return new Response(
    new ReadableStream({
      pull(controller) {
        const next = queue.shift();
        if (next !== undefined) controller.enqueue(encoder.encode(next));
        else if (cut) controller.error(cut);
        else controller.close();
      },
    }),
    init,
  );
}

const event = (data: object) => `data: ${JSON.stringify(data)}\n\n`;

describe('the chat endpoint of a provider', () => {
  it('is its documented path with its own key header', () => {
    const openai = providerTarget(OPENAI, 'sk-1', 'gpt-x');
    expect(openai.url).toBe('https://api.openai.com/v1/chat/completions');
    expect(openai.headers).toEqual({
      'Content-Type': 'application/json',
      Authorization: 'Bearer sk-1',
    });
    const anthropic = providerTarget(ANTHROPIC, 'sk-ant', 'claude-x');
    expect(anthropic.url).toBe('https://api.anthropic.com/v1/messages');
    expect(anthropic.headers).toEqual({
      'Content-Type': 'application/json',
      'anthropic-version': '2023-06-01',
      'x-api-key': 'sk-ant',
      'X-Team': 'blue',
    });
    expect(providerTarget(OPENAI, '', 'm').headers.Authorization).toBeUndefined();
  });
});

describe("Anthropic's wire format", () => {
  it('takes the system text apart, images as base64 blocks and tool calls as blocks', () => {
    const conversation: ChatMessage[] = [
      { role: 'system', content: 'Be brief.' },
      {
        role: 'user',
        content: [
          { type: 'text', text: 'What is this?' },
          { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0' } },
        ],
      },
      {
        role: 'assistant',
        content: null,
        tool_calls: [
          { id: 'c1', type: 'function', function: { name: 'look', arguments: '{"q":"cat"}' } },
        ],
      },
      { role: 'tool', tool_call_id: 'c1', content: 'a cat' },
      { role: 'user', content: 'And now?' },
    ];
    expect(anthropicBody(conversation, 'claude-x')).toEqual({
      model: 'claude-x',
      max_tokens: 8192,
      system: 'Be brief.',
      messages: [
        {
          role: 'user',
          content: [
            { type: 'text', text: 'What is this?' },
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0' } },
          ],
        },
        {
          role: 'assistant',
          content: [{ type: 'tool_use', id: 'c1', name: 'look', input: { q: 'cat' } }],
        },
        // The tool's result and the next question are one user turn: the API wants them alternating.
        {
          role: 'user',
          content: [
            { type: 'tool_result', tool_use_id: 'c1', content: 'a cat' },
            { type: 'text', text: 'And now?' },
          ],
        },
      ],
    });
  });

  it('streams text, thinking, a tool call and the usage from its events', async () => {
    const body = [
      'event: message_start\n' +
        event({
          type: 'message_start',
          message: { usage: { input_tokens: 12, output_tokens: 1 } },
        }),
      event({
        type: 'content_block_start',
        index: 0,
        content_block: { type: 'thinking', thinking: '' },
      }),
      event({
        type: 'content_block_delta',
        index: 0,
        delta: { type: 'thinking_delta', thinking: 'Hmm.' },
      }),
      event({ type: 'content_block_start', index: 1, content_block: { type: 'text', text: '' } }),
      event({ type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: 'Hel' } }),
      event({ type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: 'lo' } }),
      event({
        type: 'content_block_start',
        index: 2,
        content_block: { type: 'tool_use', id: 'tu1', name: 'look' },
      }),
      event({
        type: 'content_block_delta',
        index: 2,
        delta: { type: 'input_json_delta', partial_json: '{"q":' },
      }),
      event({
        type: 'content_block_delta',
        index: 2,
        delta: { type: 'input_json_delta', partial_json: '"x"}' },
      }),
      event({
        type: 'message_delta',
        delta: { stop_reason: 'tool_use' },
        usage: { output_tokens: 30 },
      }),
      event({ type: 'message_stop' }),
    ].join('');
    const seen: string[] = [];
    const result = await streamAnthropicMessage({
      fetch: async () => streamed([body.slice(0, 50), body.slice(50)]),
      url: 'https://api.anthropic.com/v1/messages',
      headers: {},
      body: {},
      onDelta: (t) => seen.push(t),
    });
    expect(seen).toEqual(['Hel', 'lo']);
    expect(result).toMatchObject({
      content: 'Hello',
      reasoning: 'Hmm.',
      finishReason: 'tool_calls',
      usage: { inputTokens: 12, outputTokens: 30 },
      toolCalls: [
        { id: 'tu1', type: 'function', function: { name: 'look', arguments: '{"q":"x"}' } },
      ],
    });
  });

  it('says a stream was cut when it ends before message_stop', async () => {
    const body = event({
      type: 'content_block_delta',
      index: 0,
      delta: { type: 'text_delta', text: 'Par' },
    });
    await expect(
      streamAnthropicMessage({
        fetch: async () => streamed([body]),
        url: 'u',
        headers: {},
        body: {},
      }),
    ).rejects.toBeInstanceOf(StreamCutError);
  });
});

describe('what a failed provider request says', () => {
  const target = providerTarget(OPENAI, 'sk', 'gpt-x');
  const headers = (h: Record<string, string>) => new Headers(h);
  it.each([
    [
      new HttpStatusError(401, 'Incorrect API key'),
      /^The provider refused the API key: OpenAI answered HTTP 401 \(Incorrect API key\)/,
    ],
    [new HttpStatusError(403, ''), /^The provider refused the API key: OpenAI answered HTTP 403\./],
    [
      new HttpStatusError(404, 'no such model'),
      /^OpenAI does not offer the model "gpt-x" at https:\/\/api\.openai\.com\/v1\/chat\/completions/,
    ],
    [
      new HttpStatusError(429, 'slow down', headers({ 'Retry-After': '20' })),
      /limiting requests \(HTTP 429\) \(slow down\)\. Try again in 20 seconds\.$/,
    ],
    [new HttpStatusError(429, ''), /Try again later\.$/],
    [new HttpStatusError(500, 'boom'), /^OpenAI answered HTTP 500 \(boom\)\.$/],
    [
      new Error('error sending request: Could not connect to server (connect)'),
      /^Could not connect to https:\/\/api\.openai\.com\/v1\/chat\/completions: nothing answered there/,
    ],
    // The host's loopback client: its fetch answers an unanswered request as a tagged 502.
    [
      new HttpStatusError(502, '[transport:connect_refused] Request failed: Could not connect'),
      /^Could not connect to https:\/\/api\.openai\.com\/v1\/chat\/completions: nothing answered there \(Request failed: Could not connect\)\.$/,
    ],
    [
      new HttpStatusError(502, '[transport:connect_timeout] Request failed: Timeout'),
      /did not answer in time \(Request failed: Timeout\)\.$/,
    ],
    [
      new Error(
        "Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      ),
      /^Could not connect to https:\/\/api\.openai\.com\/v1\/chat\/completions: nothing answered there \(Request failed: Failed to connect/,
    ],
    [
      new Error('error sending request: Timeout was reached (timeout)'),
      /^https:\/\/api\.openai\.com\/v1\/chat\/completions did not answer in time/,
    ],
    [
      new StreamCutError('the request was cancelled'),
      /^The reply was cut off before its end: the request was cancelled\.$/,
    ],
  ])('%s', (error, text) => {
    expect(providerErrorText(error, target)).toMatch(text);
  });

  it('reads Retry-After as seconds or as a date', () => {
    const now = Date.parse('2025-01-01T00:00:00Z');
    expect(retryAfterSeconds(headers({ 'retry-after': '7' }), now)).toBe(7);
    expect(
      retryAfterSeconds(headers({ 'retry-after': 'Wed, 01 Jan 2025 00:01:00 GMT' }), now),
    ).toBe(60);
    expect(retryAfterSeconds(headers({}), now)).toBeNull();
  });
});

describe('a message to a remote model', () => {
  function deps(fetch: (url: string, init: RequestInit) => Promise<Response>) {
    const stored: MessageRecord[] = [];
    const sent: { url: string; init: RequestInit }[] = [];
    const messages = {
      create: async (m: MessageRecord) => (stored.push(m), m),
    } as unknown as MessagesService;
    const resolver = {
      lookup: () => Promise.reject(new Error('not a local model')),
      sessionFor: () => Promise.reject(new Error('not a local model')),
    } as unknown as LocalSessionResolver;
    return {
      stored,
      sent,
      deps: {
        messages,
        resolver,
        fetch: () => Promise.reject(new Error('the local path is not taken')),
        remoteTarget: (m: { provider: string; id: string }) =>
          m.provider === 'openai' ? providerTarget(OPENAI, 'sk-live', m.id) : null,
        providerFetch: (url: string, init: RequestInit) => {
          sent.push({ url, init });
          return fetch(url, init);
        },
      },
    };
  }
  const input = {
    threadId: 't1',
    model: { id: 'gpt-x', provider: 'openai' },
    history: [],
    text: 'Hi',
  };

  it("goes to the provider's endpoint and keeps its reasoning and usage with the reply", async () => {
    const {
      stored,
      sent,
      deps: d,
    } = deps(async () =>
      streamed([
        event({ choices: [{ delta: { reasoning_content: 'Think.' } }] }),
        event({ choices: [{ delta: { content: 'Hello' } }] }),
        event({ choices: [{ delta: {}, finish_reason: 'stop' }] }),
        event({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 2 } }),
        'data: [DONE]\n\n',
      ]),
    );
    const { reply } = await sendChatMessage(input, d);
    expect(sent[0]!.url).toBe('https://api.openai.com/v1/chat/completions');
    expect((sent[0]!.init.headers as Record<string, string>).Authorization).toBe('Bearer sk-live');
    expect(JSON.parse(sent[0]!.init.body as string)).toMatchObject({
      model: 'gpt-x',
      stream: true,
      messages: [{ role: 'user', content: 'Hi' }],
    });
    expect(reply.status).toBe('ready');
    expect(reply.metadata).toMatchObject({
      reasoning: 'Think.',
      usage: { inputTokens: 5, outputTokens: 2 },
      model: { id: 'gpt-x', provider: 'openai' },
    });
    expect(stored.map((m) => m.role)).toEqual(['user', 'assistant']);
  });

  it('keeps the message and what arrived when the stream is cut, and says so', async () => {
    const { stored, deps: d } = deps(async () =>
      streamed(
        [event({ choices: [{ delta: { content: 'Half an ans' } }] })],
        new Error('error sending request: Connection reset by peer (other)'),
      ),
    );
    const { reply } = await sendChatMessage(input, d);
    expect(reply.status).toBe('error');
    expect(reply.content[0]).toEqual({ type: 'text', text: { value: 'Half an ans' } });
    expect(reply.metadata?.error).toMatch(
      /^The reply was cut off before its end: .*Connection reset by peer/,
    );
    expect(stored[0]!.role).toBe('user');
  });

  it('answers a stored message again on a retry, storing nothing new for the user', async () => {
    const { stored, deps: d } = deps(async () =>
      streamed([
        event({ choices: [{ delta: { content: 'Again' }, finish_reason: 'stop' }] }),
        'data: [DONE]\n\n',
      ]),
    );
    const user = { ...(await d.messages.create({ id: 'u1', role: 'user' } as MessageRecord)) };
    stored.length = 0;
    const { reply } = await sendChatMessage({ ...input, retryOf: user }, d);
    expect(reply.status).toBe('ready');
    expect(stored.map((m) => m.role)).toEqual(['assistant']);
  });
});
