/**
 * A chat with a remote provider: where its chat endpoint is, how it takes the conversation (its
 * own wire format), and what its refusals mean in plain words. The requests go through the
 * shell's HTTP client.
 */
import {
  HttpStatusError,
  StreamCutError,
  sseData,
  streamChatCompletion,
  openCompletionStream,
  type ChatMessage,
  type CompletionRequest,
  type CompletionResult,
  type ToolCallRequest,
} from '../chat/chat-completion';
import type { FunctionTool } from '../mcp/tool-calls';

/** How a provider's chat endpoint reads a conversation. */
export type WireFormat = 'openai' | 'anthropic';

/** The version of Anthropic's Messages API that the page speaks. */
export const ANTHROPIC_VERSION = '2023-06-01';
/** Anthropic requires a bound on the answer's length. */
export const ANTHROPIC_MAX_TOKENS = 8192;
/** How long a connection to a provider may take before it counts as not answering. */
export const PROVIDER_CONNECT_TIMEOUT_MS = 30_000;

export interface ProviderTarget {
  /** The provider's id and its label for the user. */
  provider: string;
  label: string;
  format: WireFormat;
  url: string;
  headers: Record<string, string>;
  model: string;
}

function joinUrl(base: string, path: string): string {
  return `${base.trim().replace(/\/+$/, '')}${path}`;
}

/** The chat request's address and headers for a provider's model. */
export function providerTarget(
  provider: {
    name: string;
    label: string;
    baseUrl: string;
    headers: { header: string; value: string }[];
    format?: WireFormat;
  },
  apiKey: string,
  model: string,
): ProviderTarget {
  const format = provider.format ?? 'openai';
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (format === 'anthropic') {
    headers['anthropic-version'] = ANTHROPIC_VERSION;
    if (apiKey) headers['x-api-key'] = apiKey;
  } else if (apiKey) {
    headers.Authorization = `Bearer ${apiKey}`;
  }
  for (const h of provider.headers) if (h.header.trim()) headers[h.header.trim()] = h.value;
  return {
    provider: provider.name,
    label: provider.label,
    format,
    url: joinUrl(provider.baseUrl, format === 'anthropic' ? '/messages' : '/chat/completions'),
    headers,
    model,
  };
}

type AnthropicBlock =
  | { type: 'text'; text: string }
  | { type: 'image'; source: { type: 'base64'; media_type: string; data: string } }
  | { type: 'tool_use'; id: string; name: string; input: unknown }
  | { type: 'tool_result'; tool_use_id: string; content: string };

interface AnthropicMessage {
  role: 'user' | 'assistant';
  content: AnthropicBlock[];
}

function imageBlock(url: string): AnthropicBlock | null {
  const m = /^data:([^;,]+);base64,(.*)$/s.exec(url);
  if (!m) return null;
  return { type: 'image', source: { type: 'base64', media_type: m[1]!, data: m[2]! } };
}

function parsedArguments(text: string): unknown {
  try {
    const value: unknown = JSON.parse(text || '{}');
    return typeof value === 'object' && value !== null ? value : {};
  } catch {
    return {};
  }
}

/**
 * The conversation as Anthropic's Messages API takes it: the system text apart, tool calls as
 * tool_use blocks of the assistant, their results as tool_result blocks of the next user turn,
 * consecutive turns of one role joined (the API wants them alternating).
 * https://docs.anthropic.com/en/api/messages
 */
export function anthropicBody(
  conversation: ChatMessage[],
  model: string,
  tools?: FunctionTool[],
): Record<string, unknown> {
  const system: string[] = [];
  const messages: AnthropicMessage[] = [];
  const push = (role: 'user' | 'assistant', blocks: AnthropicBlock[]) => {
    if (blocks.length === 0) return;
    const last = messages[messages.length - 1];
    if (last?.role === role) last.content.push(...blocks);
    else messages.push({ role, content: blocks });
  };
  for (const m of conversation) {
    if (m.role === 'system') {
      system.push(m.content);
    } else if (m.role === 'user') {
      if (typeof m.content === 'string') {
        push('user', m.content ? [{ type: 'text', text: m.content }] : []);
      } else {
        push(
          'user',
          m.content.flatMap((part): AnthropicBlock[] => {
            if (part.type === 'text') return part.text ? [{ type: 'text', text: part.text }] : [];
            const image = imageBlock(part.image_url.url);
            return image ? [image] : [];
          }),
        );
      }
    } else if (m.role === 'assistant') {
      push('assistant', [
        ...(m.content ? [{ type: 'text' as const, text: m.content }] : []),
        ...(m.tool_calls ?? []).map((c): AnthropicBlock => ({
          type: 'tool_use',
          id: c.id,
          name: c.function.name,
          input: parsedArguments(c.function.arguments),
        })),
      ]);
    } else {
      push('user', [{ type: 'tool_result', tool_use_id: m.tool_call_id, content: m.content }]);
    }
  }
  return {
    model,
    max_tokens: ANTHROPIC_MAX_TOKENS,
    ...(system.length ? { system: system.join('\n\n') } : {}),
    messages,
    ...(tools?.length
      ? {
          tools: tools.map((t) => ({
            name: t.function.name,
            description: t.function.description,
            input_schema: t.function.parameters ?? { type: 'object', properties: {} },
          })),
        }
      : {}),
  };
}

interface AnthropicEvent {
  type?: string;
  index?: number;
  message?: { usage?: { input_tokens?: number; output_tokens?: number } };
  content_block?: { type?: string; id?: string; name?: string; text?: string; thinking?: string };
  delta?: {
    type?: string;
    text?: string;
    thinking?: string;
    partial_json?: string;
    stop_reason?: string | null;
  };
  usage?: { input_tokens?: number; output_tokens?: number };
  error?: { type?: string; message?: string };
}

/** One streamed answer of Anthropic's Messages API, read from its server-sent events. */
export async function streamAnthropicMessage(
  request: CompletionRequest,
): Promise<CompletionResult> {
  const { body, result } = await openCompletionStream(request);
  if (!body) return result;
  const calls = new Map<number, ToolCallRequest>();
  let input = 0;
  let output = 0;
  let stopped = false;
  for await (const data of sseData(body)) {
    let event: AnthropicEvent;
    try {
      event = JSON.parse(data) as AnthropicEvent;
    } catch {
      continue;
    }
    switch (event.type) {
      case 'message_start':
        input = event.message?.usage?.input_tokens ?? input;
        output = event.message?.usage?.output_tokens ?? output;
        break;
      case 'content_block_start':
        if (event.content_block?.type === 'tool_use' && typeof event.index === 'number') {
          calls.set(event.index, {
            id: event.content_block.id ?? '',
            type: 'function',
            function: { name: event.content_block.name ?? '', arguments: '' },
          });
        }
        break;
      case 'content_block_delta': {
        const d = event.delta;
        if (d?.type === 'text_delta' && d.text) {
          result.content += d.text;
          request.onDelta?.(d.text);
        } else if (d?.type === 'thinking_delta' && d.thinking) {
          result.reasoning += d.thinking;
          request.onReasoning?.(d.thinking);
        } else if (d?.type === 'input_json_delta' && typeof event.index === 'number') {
          const call = calls.get(event.index);
          if (call) call.function.arguments += d.partial_json ?? '';
        }
        break;
      }
      case 'message_delta':
        if (event.delta?.stop_reason) result.finishReason = event.delta.stop_reason;
        output = event.usage?.output_tokens ?? output;
        break;
      case 'message_stop':
        stopped = true;
        break;
      case 'error':
        throw new Error(event.error?.message ?? 'The provider sent an error.');
    }
    if (stopped) break;
  }
  if (!stopped && (result.content || result.reasoning || calls.size)) {
    throw new StreamCutError('the stream ended before the answer was complete');
  }
  result.usage = { inputTokens: input, outputTokens: output };
  result.toolCalls = [...calls.entries()]
    .sort(([a], [b]) => a - b)
    .map(([, c]) => c)
    .filter((c) => c.function.name !== '');
  if (result.finishReason === 'tool_use') result.finishReason = 'tool_calls';
  return result;
}

/** Streams one answer of a provider's model, in the provider's own wire format. */
export function streamProviderChat(
  target: ProviderTarget,
  conversation: ChatMessage[],
  options: Omit<CompletionRequest, 'url' | 'headers' | 'body'> & { tools?: FunctionTool[] },
): Promise<CompletionResult> {
  const { tools, ...rest } = options;
  if (target.format === 'anthropic') {
    return streamAnthropicMessage({
      ...rest,
      url: target.url,
      headers: target.headers,
      body: anthropicBody(conversation, target.model, tools),
    });
  }
  return streamChatCompletion({
    ...rest,
    url: target.url,
    headers: target.headers,
    body: {
      model: target.model,
      messages: conversation,
      stream_options: { include_usage: true },
      ...(tools?.length ? { tools } : {}),
    },
  });
}

/** Seconds until a refused request may be sent again, from Retry-After (seconds or a date). */
export function retryAfterSeconds(headers: Headers, now = Date.now()): number | null {
  const value = headers.get('retry-after')?.trim();
  if (!value) return null;
  if (/^\d+$/.test(value)) return Number(value);
  const at = Date.parse(value);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

/** The host's words for a request that got no answer, as the shell's HTTP client words them. */
const NETWORK_KIND = /\((connect|timeout|tls|protocol|other)\)\s*$/;
/**
 * The host's loopback client tags a request that got no answer with its kind, and the page's
 * fetch over it answers that as an HTTP 502 whose message is the tagged text.
 */
const LOOPBACK_KIND = /^\[transport:(\w+)\]\s*/;
const LOOPBACK_NETWORK_KIND: Record<string, string> = {
  connect_refused: 'connect',
  connect_timeout: 'timeout',
  idle_timeout: 'timeout',
};

/** The cause of a request that got no answer, with the kind the words above name. */
function unansweredOf(error: unknown): { kind: string; text: string } | null {
  // A stream cut after its start is said as such, whatever the client called the cut.
  if (error instanceof StreamCutError) return null;
  if (error instanceof HttpStatusError) {
    const tag = LOOPBACK_KIND.exec(error.serverMessage);
    if (!tag) return null;
    const text = error.serverMessage.slice(tag[0].length).trim();
    return { kind: LOOPBACK_NETWORK_KIND[tag[1]!] ?? 'other', text };
  }
  const text = error instanceof Error ? error.message : String(error);
  const kind = NETWORK_KIND.exec(text)?.[1];
  if (kind) return { kind, text };
  // The loopback client's untagged rejection carries the connection library's own words.
  if (!text.startsWith('Request failed: ')) return null;
  if (/couldn't connect|connection refused|failed to connect/i.test(text)) {
    return { kind: 'connect', text };
  }
  return { kind: /timed? ?out/i.test(text) ? 'timeout' : 'other', text };
}

/**
 * What went wrong with a request to a provider, in plain words that name the provider, the
 * model or the address; the provider's own message follows where it gave one.
 */
export function providerErrorText(error: unknown, target: ProviderTarget): string {
  const detail = (message: string) => (message.trim() ? ` (${message.trim()})` : '');
  const unanswered = unansweredOf(error);
  if (unanswered) {
    const { kind, text } = unanswered;
    if (kind === 'timeout') return `${target.url} did not answer in time (${text}).`;
    if (kind === 'connect')
      return `Could not connect to ${target.url}: nothing answered there (${text}).`;
    if (kind === 'tls') return `The secure connection to ${target.url} failed (${text}).`;
    return `The request to ${target.url} failed (${text}).`;
  }
  if (error instanceof HttpStatusError) {
    const said = detail(error.serverMessage.slice(0, 500));
    if (error.status === 401 || error.status === 403) {
      return `The provider refused the API key: ${target.label} answered HTTP ${error.status}${said}. Check the key on the provider's page.`;
    }
    if (error.status === 404) {
      return `${target.label} does not offer the model "${target.model}" at ${target.url} (HTTP 404)${said}.`;
    }
    if (error.status === 429) {
      const seconds = retryAfterSeconds(error.headers);
      const when =
        seconds === null
          ? 'Try again later.'
          : `Try again in ${seconds} second${seconds === 1 ? '' : 's'}.`;
      return `${target.label} is limiting requests (HTTP 429)${said}. ${when}`;
    }
    return `${target.label} answered HTTP ${error.status}${said}.`;
  }
  if (error instanceof StreamCutError) {
    return `The reply was cut off before its end: ${error.message}.`;
  }
  return error instanceof Error ? error.message : String(error);
}
