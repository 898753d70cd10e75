import { errorText } from '../../protocol/errors';
import type { MessageContentPart, MessageRecord, MessageRole } from '../../protocol/records';
import type { FunctionTool, ToolCallRecord } from '../mcp/tool-calls';
import { notifyReplyFinished } from '../notifications/thread-notifications';
import type { MessagesService } from '../services/types';
import { streamChatCompletion, type ChatMessage, type ToolCallRequest } from './chat-completion';
import { sessionHeaders, type LocalSessionResolver } from './session-resolver';

export interface ModelChoice {
  id: string;
  provider: string;
}

export function newMessage(
  threadId: string,
  role: MessageRole,
  text: string,
  status: MessageRecord['status'],
  images: { name: string; dataUrl: string }[] = [],
): MessageRecord {
  const now = Date.now();
  return {
    id: crypto.randomUUID(),
    thread_id: threadId,
    object: 'thread.message',
    role,
    content: [
      { type: 'text', text: { value: text } },
      ...images.map((image): MessageContentPart => ({
        type: 'image_url',
        image_url: { url: image.dataUrl, name: image.name },
      })),
    ],
    status,
    created_at: now,
    completed_at: now,
  };
}

/** The images a message carries. */
export function messageImages(message: MessageRecord): { url: string; name?: string }[] {
  return (message.content ?? []).flatMap((part) =>
    part?.type === 'image_url' && typeof part.image_url?.url === 'string' ? [part.image_url] : [],
  );
}

/** The message with its text replaced and its images kept. */
export function withText(message: MessageRecord, text: string): MessageRecord {
  return {
    ...message,
    content: [
      { type: 'text', text: { value: text } },
      ...(message.content ?? []).filter((part) => part?.type !== 'text'),
    ],
  };
}

export function messageText(message: MessageRecord): string {
  return (message.content ?? [])
    .map((part) => (part?.type === 'text' ? (part.text?.value ?? '') : ''))
    .join('');
}

/** `stop_reason` of a reply cut off because its page went away. */
export const PAGE_LEFT = 'page_left';

/** Rounds of tool calls one reply may take before its answer must stand as it is. */
export const MAX_TOOL_ROUNDS = 8;

export function toolCallsOf(message: MessageRecord): ToolCallRecord[] {
  const calls = message.metadata?.tool_calls;
  return Array.isArray(calls)
    ? (calls as ToolCallRecord[]).filter(
        (c) => typeof c?.id === 'string' && typeof c?.name === 'string',
      )
    : [];
}

/** A stored message as the model reads it again; a reply's tool calls go before its text. */
function toChat(message: MessageRecord): ChatMessage[] {
  const text = messageText(message);
  if (message.role === 'user') {
    const images = messageImages(message);
    if (images.length === 0) return [{ role: 'user', content: text }];
    return [
      {
        role: 'user',
        content: [
          { type: 'text', text },
          ...images.map((image) => ({ type: 'image_url' as const, image_url: { url: image.url } })),
        ],
      },
    ];
  }
  if (message.role !== 'assistant') return [{ role: message.role, content: text }];
  const calls = toolCallsOf(message);
  if (calls.length === 0) return [{ role: 'assistant', content: text }];
  return [
    {
      role: 'assistant',
      content: null,
      tool_calls: calls.map((c) => ({
        id: c.id,
        type: 'function' as const,
        function: { name: c.name, arguments: c.arguments },
      })),
    },
    ...calls.map((c) => ({ role: 'tool' as const, tool_call_id: c.id, content: c.result ?? '' })),
    ...(text ? [{ role: 'assistant' as const, content: text }] : []),
  ];
}

/** Models whose server refused tools in this window; they are sent none again. */
const modelsWithoutTools = new Set<string>();

function refusesTools(error: unknown): boolean {
  return /^HTTP (400|500|501): .*\btools?\b/is.test(errorText(error));
}

/** The tools offered with a message, and who runs the model's calls of them. */
export interface ChatTools {
  definitions: FunctionTool[];
  /** Runs one call; never fails: a refusal or an error is the call's result. */
  run(call: ToolCallRequest, signal?: AbortSignal): Promise<ToolCallRecord>;
}

export interface SendDeps {
  messages: MessagesService;
  resolver: LocalSessionResolver;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
}

export interface SendInput {
  threadId: string;
  model: ModelChoice;
  history: MessageRecord[];
  text: string;
  /** Images the user attached to this message. */
  images?: { name: string; dataUrl: string }[];
  signal?: AbortSignal;
  onUserMessage?: (message: MessageRecord) => void;
  onDelta?: (textSoFar: string) => void;
  /** Why the page's own chat transport sends this message. */
  engineReason?: string;
  /** The thread assistant's instructions, sent first as the system message. */
  instructions?: string;
  tools?: ChatTools;
  /** The reply's tool calls so far, each time one starts or ends. */
  onToolCalls?: (calls: ToolCallRecord[]) => void;
}

/**
 * Stores the user's message, streams the local model's answer through the host and stores the
 * reply; a failure is stored with the reply, a stop keeps what had arrived.
 */
export async function sendChatMessage(
  input: SendInput,
  deps: SendDeps,
): Promise<{ user: MessageRecord; reply: MessageRecord }> {
  const user = await deps.messages.create(
    newMessage(input.threadId, 'user', input.text, 'ready', input.images),
  );
  input.onUserMessage?.(user);
  let partial = '';
  const calls: ToolCallRecord[] = [];
  const showCalls = () => input.onToolCalls?.([...calls]);
  const finished = (reply: MessageRecord): MessageRecord => {
    if (calls.length > 0) reply.metadata = { ...reply.metadata, tool_calls: calls };
    reply.metadata = { ...reply.metadata, model: input.model };
    if (input.engineReason) reply.metadata.engine = input.engineReason;
    return reply;
  };
  // The page going away (a reload, a navigation, a closed tab) cuts the reply off: what came is
  // stored at once, while the page can still send, and says so; the host stops the model. The
  // browser may fail the pending stream ("Failed to fetch") before the page hides, once the leave
  // has begun: that failure is the cut as well.
  let storing: Promise<MessageRecord> | undefined;
  const store = (reply: MessageRecord) => (storing ??= deps.messages.create(finished(reply)));
  const cutOff = () => ({
    ...newMessage(input.threadId, 'assistant', partial, 'stopped'),
    metadata: { stop_reason: PAGE_LEFT },
  });
  let leaving = false;
  const onLeaving = () => {
    leaving = true;
  };
  const onLeave = () => void store(cutOff());
  globalThis.addEventListener?.('beforeunload', onLeaving);
  globalThis.addEventListener?.('pagehide', onLeave);
  let reply: MessageRecord;
  try {
    const session = await deps.resolver.sessionFor(input.model.provider, input.model.id);
    const conversation: ChatMessage[] = [
      ...(input.instructions?.trim()
        ? [{ role: 'system' as const, content: input.instructions.trim() }]
        : []),
      ...[...input.history, user].flatMap(toChat),
    ];
    const modelKey = `${input.model.provider}::${input.model.id}`;
    let tools =
      input.tools?.definitions.length && !modelsWithoutTools.has(modelKey)
        ? input.tools
        : undefined;
    for (let round = 0; ; round += 1) {
      // Text of an earlier round stays, set apart from the next round's.
      const before = partial && !partial.endsWith('\n') ? `${partial}\n\n` : partial;
      let roundText = '';
      const request = () =>
        streamChatCompletion({
          fetch: deps.fetch,
          url: `http://127.0.0.1:${session.port}/v1/chat/completions`,
          headers: sessionHeaders(session, { 'Content-Type': 'application/json' }),
          body: {
            model: session.model_id,
            messages: conversation,
            ...(tools ? { tools: tools.definitions } : {}),
          },
          signal: input.signal,
          onDelta: (text) => {
            roundText += text;
            partial = before + roundText;
            input.onDelta?.(partial);
          },
        });
      let result;
      try {
        result = await request();
      } catch (error) {
        // A model server without function calling refuses the tools before any text; the
        // message then goes without them, and so do the model's next ones.
        if (!tools || roundText || input.signal?.aborted || !refusesTools(error)) throw error;
        modelsWithoutTools.add(modelKey);
        tools = undefined;
        result = await request();
      }
      if (!tools || result.toolCalls.length === 0 || round >= MAX_TOOL_ROUNDS) break;
      conversation.push({
        role: 'assistant',
        content: result.content || null,
        tool_calls: result.toolCalls,
      });
      for (const call of result.toolCalls) {
        const index = calls.length;
        calls.push({
          id: call.id,
          name: call.function.name,
          server: null,
          arguments: call.function.arguments,
          state: 'running',
        });
        showCalls();
        calls[index] = await tools.run(call, input.signal);
        showCalls();
        conversation.push({
          role: 'tool',
          tool_call_id: call.id,
          content: calls[index].result ?? '',
        });
      }
      if (input.signal?.aborted) throw new DOMException('Request aborted', 'AbortError');
    }
    reply = newMessage(input.threadId, 'assistant', partial, 'ready');
  } catch (error) {
    if (input.signal?.aborted) {
      reply = newMessage(input.threadId, 'assistant', partial, 'stopped');
    } else if (leaving) {
      reply = cutOff();
    } else {
      reply = newMessage(input.threadId, 'assistant', partial, 'error');
      reply.metadata = { error: errorText(error) };
    }
  } finally {
    globalThis.removeEventListener?.('beforeunload', onLeaving);
    globalThis.removeEventListener?.('pagehide', onLeave);
  }
  const stored = await store(reply);
  void notifyReplyFinished(input.threadId, stored);
  return { user, reply: stored };
}
