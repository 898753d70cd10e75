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
    expect(result).toEqual({ content: 'Hello!', reasoning: '', finishReason: 'stop' });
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
});
