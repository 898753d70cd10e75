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
  onReasoning?: (text: string) => void;
}

/** Tokens of one answer, where the server counts them. */
export interface CompletionUsage {
  inputTokens: number;
  outputTokens: number;
}

export interface CompletionResult {
  content: string;
  reasoning: string;
  finishReason: string | null;
  /** The function calls of the answer, their streamed pieces joined; empty when none. */
  toolCalls: ToolCallRequest[];
  usage?: CompletionUsage;
}

/** A server's refusal: its status, its own message and the headers that say when to retry. */
export class HttpStatusError extends Error {
  readonly status: number;
  readonly serverMessage: string;
  readonly headers: Headers;

  constructor(status: number, serverMessage: string, headers: Headers = new Headers()) {
    super(`HTTP ${status}: ${serverMessage}`);
    this.name = 'HttpStatusError';
    this.status = status;
    this.serverMessage = serverMessage;
    this.headers = headers;
  }
}

/** The stream of an answer ended before its end: what arrived until then is kept. */
export class StreamCutError extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = 'StreamCutError';
  }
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
      reasoning?: string | null;
      tool_calls?: ToolCallDelta[] | null;
    };
    finish_reason?: string | null;
  }[];
  usage?: { prompt_tokens?: number; completion_tokens?: number } | null;
  error?: { message?: string };
}

/** A server's own message in an error body (OpenAI's, Anthropic's and llama.cpp's shapes). */
export function serverMessageOf(body: string): string {
  try {
    const parsed = JSON.parse(body) as { error?: { message?: string } | string; message?: string };
    const message =
      typeof parsed.error === 'string' ? parsed.error : (parsed.error?.message ?? parsed.message);
    if (message) return message;
  } catch {
    // Not JSON: the body text is the message.
  }
  return body;
}

/** Throws the server's refusal as an HttpStatusError. */
export async function throwUnlessOk(response: Response): Promise<void> {
  if (response.ok) return;
  throw new HttpStatusError(
    response.status,
    serverMessageOf(await response.text().catch(() => '')),
    response.headers,
  );
}

/**
 * The server-sent events of a response body, one `data:` text at a time; a body that fails
 * in the middle throws StreamCutError with the reason.
 */
export async function* sseData(body: ReadableStream<BufferSource>): AsyncGenerator<string> {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  try {
    for (;;) {
      let chunk: ReadableStreamReadResult<string>;
      try {
        chunk = await reader.read();
      } catch (error) {
        if (error instanceof DOMException && error.name === 'AbortError') throw error;
        throw new StreamCutError(error instanceof Error ? error.message : String(error));
      }
      if (chunk.done) break;
      buffer += chunk.value;
      let newline = buffer.indexOf('\n');
      while (newline >= 0) {
        const line = buffer.slice(0, newline).replace(/\r$/, '');
        buffer = buffer.slice(newline + 1);
        if (line.startsWith('data:')) yield line.slice(5).trim();
        newline = buffer.indexOf('\n');
      }
    }
    const last = buffer.replace(/\r$/, '');
    if (last.startsWith('data:')) yield last.slice(5).trim();
  } finally {
    await reader.cancel().catch(() => {});
  }
}

/**
 * Sends a streamed request and answers its body with an empty result to fill; an error status
 * throws. The body is null when the server sent none.
 */
export async function openCompletionStream(
  request: CompletionRequest,
): Promise<{ body: Response['body']; result: CompletionResult }> {
  const response = await request.fetch(request.url, {
    method: 'POST',
    headers: request.headers,
    body: JSON.stringify({ ...request.body, stream: true }),
    signal: request.signal,
  });
  await throwUnlessOk(response);
  const result: CompletionResult = {
    content: '',
    reasoning: '',
    finishReason: null,
    toolCalls: [],
  };
  return { body: response.body, result };
}

export async function streamChatCompletion(request: CompletionRequest): Promise<CompletionResult> {
  const { body, result } = await openCompletionStream(request);
  if (!body) return result;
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
  let done = false;
  for await (const data of sseData(body)) {
    if (data === '[DONE]') {
      done = true;
      break;
    }
    if (!data) continue;
    let event: Delta;
    try {
      event = JSON.parse(data) as Delta;
    } catch {
      continue;
    }
    if (event.error?.message) throw new Error(event.error.message);
    const choice = event.choices?.[0];
    const content = choice?.delta?.content ?? '';
    if (content) {
      result.content += content;
      request.onDelta?.(content);
    }
    const reasoning = choice?.delta?.reasoning_content || choice?.delta?.reasoning || '';
    if (reasoning) {
      result.reasoning += reasoning;
      request.onReasoning?.(reasoning);
    }
    for (const piece of choice?.delta?.tool_calls ?? []) addToolCall(piece);
    if (choice?.finish_reason) result.finishReason = choice.finish_reason;
    if (event.usage && typeof event.usage.prompt_tokens === 'number') {
      result.usage = {
        inputTokens: event.usage.prompt_tokens,
        outputTokens: event.usage.completion_tokens ?? 0,
      };
    }
  }
  // A stream that ends without its last mark, after text had come, was cut on the way.
  if (!done && !result.finishReason && (result.content || result.reasoning)) {
    throw new StreamCutError('the stream ended before the answer was complete');
  }
  return finished(result);
}

/** Drops holes left by indexes the server skipped and names calls that came without an id. */
function finished(result: CompletionResult): CompletionResult {
  result.toolCalls = result.toolCalls
    .filter((c) => c !== undefined && c.function.name !== '')
    .map((c) => (c.id ? c : { ...c, id: `call_${crypto.randomUUID()}` }));
  return result;
}
