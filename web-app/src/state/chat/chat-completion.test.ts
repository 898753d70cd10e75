import { describe, expect, it, vi } from 'vitest';
import { streamChatCompletion } from './chat-completion';

function sse(chunks: string[], status = 200): Response {
  const encoder = new TextEncoder();
  return new Response(
    new ReadableStream({
      start(controller) {
        for (const c of chunks) controller.enqueue(encoder.encode(c));
        controller.close();
      },
    }),
    { status },
  );
}

const delta = (content: string, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ delta: { content }, finish_reason: finish }] })}\n\n`;

describe('streamed chat completion', () => {
  it('joins the deltas, also when an event is split across chunks', async () => {
    const whole = delta('Hel') + delta('lo') + delta('!', 'stop') + 'data: [DONE]\n\n';
    const fetch = vi.fn(async () =>
      sse([whole.slice(0, 17), whole.slice(17, 60), whole.slice(60)]),
    );
    const seen: string[] = [];
    const result = await streamChatCompletion({
      fetch,
      url: 'http://127.0.0.1:1/v1/chat/completions',
      headers: {},
      body: { model: 'm', messages: [] },
      onDelta: (t) => seen.push(t),
    });
    expect(result).toEqual({
      content: 'Hello!',
      reasoning: '',
      finishReason: 'stop',
      toolCalls: [],
    });
    expect(seen).toEqual(['Hel', 'lo', '!']);
    const init = fetch.mock.calls[0]! as unknown as [string, RequestInit];
    expect(JSON.parse(init[1].body as string)).toEqual({ model: 'm', messages: [], stream: true });
  });

  it('turns an error status into an error with the server message', async () => {
    const fetch = async () =>
      new Response('{"error":{"message":"model not loaded"}}', { status: 404 });
    await expect(streamChatCompletion({ fetch, url: 'u', headers: {}, body: {} })).rejects.toThrow(
      'HTTP 404: model not loaded',
    );
  });

  it('turns an error event into an error', async () => {
    const fetch = async () => sse([delta('a'), 'data: {"error":{"message":"context full"}}\n\n']);
    await expect(streamChatCompletion({ fetch, url: 'u', headers: {}, body: {} })).rejects.toThrow(
      'context full',
    );
  });

  it('joins the streamed pieces of each tool call by its index', async () => {
    const call = (piece: Record<string, unknown>, finish: string | null = null) =>
      `data: ${JSON.stringify({ choices: [{ delta: { tool_calls: [piece] }, finish_reason: finish }] })}\n\n`;
    const fetch = async () =>
      sse([
        call({ index: 0, id: 'c1', type: 'function', function: { name: 'echo', arguments: '' } }),
        call({ index: 1, id: 'c2', function: { name: 'add', arguments: '{"a":' } }),
        call({ index: 0, function: { arguments: '{"message":' } }),
        call({ index: 0, function: { arguments: '"hi"}' } }),
        call({ index: 1, function: { arguments: '1}' } }, 'tool_calls'),
        // A call without an id still gets one, so that its result can name it.
        call({ index: 2, function: { name: 'now', arguments: '{}' } }),
        'data: [DONE]\n\n',
      ]);
    const result = await streamChatCompletion({ fetch, url: 'u', headers: {}, body: {} });
    expect(result.finishReason).toBe('tool_calls');
    expect(result.toolCalls.slice(0, 2)).toEqual([
      { id: 'c1', type: 'function', function: { name: 'echo', arguments: '{"message":"hi"}' } },
      { id: 'c2', type: 'function', function: { name: 'add', arguments: '{"a":1}' } },
    ]);
    expect(result.toolCalls[2]!.function).toEqual({ name: 'now', arguments: '{}' });
    expect(result.toolCalls[2]!.id).toMatch(/^call_[0-9a-f-]{36}$/);
  });
});
