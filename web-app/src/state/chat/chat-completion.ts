/** One streamed OpenAI-compatible chat completion, read from its server-sent events. */

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export interface CompletionRequest {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
  signal?: AbortSignal;
  onDelta?: (text: string) => void;
}

export interface CompletionResult {
  content: string;
  reasoning: string;
  finishReason: string | null;
}

interface Delta {
  choices?: {
    delta?: { content?: string | null; reasoning_content?: string | null };
    finish_reason?: string | null;
  }[];
  error?: { message?: string };
}

function errorMessage(status: number, body: string): string {
  try {
    const parsed = JSON.parse(body) as { error?: { message?: string } | string; message?: string };
    const message =
      typeof parsed.error === 'string' ? parsed.error : (parsed.error?.message ?? parsed.message);
    if (message) return `HTTP ${status}: ${message}`;
  } catch {
    // Not JSON: the body text is the message.
  }
  return `HTTP ${status}: ${body}`;
}

export async function streamChatCompletion(request: CompletionRequest): Promise<CompletionResult> {
  const response = await request.fetch(request.url, {
    method: 'POST',
    headers: request.headers,
    body: JSON.stringify({ ...request.body, stream: true }),
    signal: request.signal,
  });
  if (!response.ok) throw new Error(errorMessage(response.status, await response.text()));
  const result: CompletionResult = { content: '', reasoning: '', finishReason: null };
  if (!response.body) return result;
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  const handleLine = (line: string): boolean => {
    if (!line.startsWith('data:')) return false;
    const data = line.slice(5).trim();
    if (data === '[DONE]') return true;
    if (!data) return false;
    let event: Delta;
    try {
      event = JSON.parse(data) as Delta;
    } catch {
      return false;
    }
    if (event.error?.message) throw new Error(event.error.message);
    const choice = event.choices?.[0];
    const content = choice?.delta?.content ?? '';
    if (content) {
      result.content += content;
      request.onDelta?.(content);
    }
    if (choice?.delta?.reasoning_content) result.reasoning += choice.delta.reasoning_content;
    if (choice?.finish_reason) result.finishReason = choice.finish_reason;
    return false;
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
    let newline = buffer.indexOf('\n');
    while (newline >= 0) {
      const line = buffer.slice(0, newline).replace(/\r$/, '');
      buffer = buffer.slice(newline + 1);
      if (handleLine(line)) {
        await reader.cancel().catch(() => {});
        return result;
      }
      newline = buffer.indexOf('\n');
    }
  }
  if (buffer) handleLine(buffer.replace(/\r$/, ''));
  return result;
}
