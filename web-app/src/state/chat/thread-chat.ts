import { errorText } from '../../protocol/errors';
import type { MessageRecord, MessageRole } from '../../protocol/records';
import type { MessagesService } from '../services/types';
import { streamChatCompletion, type ChatMessage } from './chat-completion';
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
): MessageRecord {
  const now = Date.now();
  return {
    id: crypto.randomUUID(),
    thread_id: threadId,
    object: 'thread.message',
    role,
    content: [{ type: 'text', text: { value: text } }],
    status,
    created_at: now,
    completed_at: now,
  };
}

export function messageText(message: MessageRecord): string {
  return (message.content ?? [])
    .map((part) => (part?.type === 'text' ? (part.text?.value ?? '') : ''))
    .join('');
}

function toChat(message: MessageRecord): ChatMessage {
  return { role: message.role, content: messageText(message) };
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
  signal?: AbortSignal;
  onUserMessage?: (message: MessageRecord) => void;
  onDelta?: (textSoFar: string) => void;
  /** Why the page's own chat transport sends this message. */
  engineReason?: string;
  /** The thread assistant's instructions, sent first as the system message. */
  instructions?: string;
}

/**
 * Stores the user's message, streams the local model's answer through the host and stores the
 * reply; a failure is stored with the reply, a stop keeps what had arrived.
 */
export async function sendChatMessage(
  input: SendInput,
  deps: SendDeps,
): Promise<{ user: MessageRecord; reply: MessageRecord }> {
  const user = await deps.messages.create(newMessage(input.threadId, 'user', input.text, 'ready'));
  input.onUserMessage?.(user);
  let partial = '';
  let reply: MessageRecord;
  try {
    const session = await deps.resolver.sessionFor(input.model.provider, input.model.id);
    const result = await streamChatCompletion({
      fetch: deps.fetch,
      url: `http://127.0.0.1:${session.port}/v1/chat/completions`,
      headers: sessionHeaders(session, { 'Content-Type': 'application/json' }),
      body: {
        model: session.model_id,
        messages: [
          ...(input.instructions?.trim()
            ? [{ role: 'system' as const, content: input.instructions.trim() }]
            : []),
          ...[...input.history, user].map(toChat),
        ],
      },
      signal: input.signal,
      onDelta: (text) => {
        partial += text;
        input.onDelta?.(partial);
      },
    });
    reply = newMessage(input.threadId, 'assistant', result.content, 'ready');
  } catch (error) {
    if (input.signal?.aborted) {
      reply = newMessage(input.threadId, 'assistant', partial, 'stopped');
    } else {
      reply = newMessage(input.threadId, 'assistant', partial, 'error');
      reply.metadata = { error: errorText(error) };
    }
  }
  reply.metadata = { ...reply.metadata, model: input.model };
  if (input.engineReason) reply.metadata.engine = input.engineReason;
  return { user, reply: await deps.messages.create(reply) };
}
