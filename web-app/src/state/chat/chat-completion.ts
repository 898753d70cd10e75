/** One streamed OpenAI-compatible chat completion, read from its server-sent events. */

/** A function call the model asked for; `arguments` is the JSON text as the model wrote it. */
export interface ToolCallRequest {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

/** The parts of a user message that carries images (OpenAI's content array). */
export type ChatContentPart =
  { type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } };

export type ChatMessage =
  | { role: 'system'; content: string }
  | { role: 'user'; content: string | ChatContentPart[] }
  | { role: 'assistant'; content: string | null; tool_calls?: ToolCallRequest[] }
  | { role: 'tool'; tool_call_id: string; content: string };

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
  /** The function calls of the answer, their streamed pieces joined; empty when none. */
  toolCalls: ToolCallRequest[];
}

interface ToolCallDelta {
  index?: number;
  id?: string;
  function?: { name?: string; arguments?: string };
}

interface Delta {
  choices?: {
    delta?: {
      content?: string | null;
      reasoning_content?: string | null;
      tool_calls?: ToolCallDelta[] | null;
    };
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
  const result: CompletionResult = {
    content: '',
    reasoning: '',
    finishReason: null,
    toolCalls: [],
  };
  if (!response.body) return result;
  // A call arrives in pieces keyed by its index: the first carries id and name, the rest append
  // to the arguments' text.
  const addToolCall = (piece: ToolCallDelta) => {
    const index = typeof piece.index === 'number' ? piece.index : result.toolCalls.length;
    let call = result.toolCalls[index];
    if (!call) {
      call = { id: '', type: 'function', function: { name: '', arguments: '' } };
      result.toolCalls[index] = call;
    }
    if (piece.id) call.id = piece.id;
    if (piece.function?.name) call.function.name += piece.function.name;
    if (piece.function?.arguments) call.function.arguments += piece.function.arguments;
  };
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
    for (const piece of choice?.delta?.tool_calls ?? []) addToolCall(piece);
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
        return finished(result);
      }
      newline = buffer.indexOf('\n');
    }
  }
  if (buffer) handleLine(buffer.replace(/\r$/, ''));
  return finished(result);
}

/** Drops holes left by indexes the server skipped and names calls that came without an id. */
function finished(result: CompletionResult): CompletionResult {
  result.toolCalls = result.toolCalls
    .filter((c) => c !== undefined && c.function.name !== '')
    .map((c) => (c.id ? c : { ...c, id: `call_${crypto.randomUUID()}` }));
  return result;
}
