import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { PageEvents, type ThreadMessagesChanged } from '../../protocol/events';
import { errorText } from '../../protocol/errors';
import type { MessageRecord, ThreadRecord } from '../../protocol/records';
import { chooseChatEngine } from '../../state/chat/engine-choice';
import {
  IMAGE_EXTENSIONS,
  readImageAttachment,
  type ImageAttachment,
} from '../../state/chat/image-attachments';
import {
  messageImages,
  messageText,
  sendChatMessage,
  PAGE_LEFT,
  toolCallsOf,
  withText,
  type ChatTools,
  type ModelChoice,
} from '../../state/chat/thread-chat';
import { toolApprovals } from '../../state/mcp/tool-approval';
import { createToolRunner, offerTools, type ToolCallRecord } from '../../state/mcp/tool-calls';
import { getRuntime } from '../../state/runtime';
import { service, serviceHub } from '../../state/services/hub';
import { WINDOW_ORIGIN } from '../../state/services/page/page-services';
import { composerDraftKey } from '../../state/storage/keys';
import { useGeneralSettings } from '../../state/stores/general-settings';
import { AgentConsentPrompts } from '../../ui/agent-consent/agent-consent-prompts';
import { CodeRuns } from '../../ui/code-run';
import { ArtifactPreview } from '../../ui/chat/artifact-preview';
import { htmlArtifacts } from '../../ui/chat/markdown';
import { copyText, MarkdownReply } from '../../ui/chat/markdown-reply';
import { Button, ErrorNotice, Loading } from '../../ui/components';
import { useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { Microphone } from '../../ui/microphone';
import { ToolApprovalPrompts, ToolCallList } from '../../ui/tool-approval/tool-calls';
import { reloadThreads, useThreadList } from '../frame';
import { navigate, useParams } from '../router';
import { useAttachmentSettings } from './settings-attachments';
import { ModelPicker, useLastUsedModel } from './model-picker';

/** The first message of a thread that the new-chat page just created. */
export const pendingFirstMessages = new Map<string, string>();

/** How many of the latest messages a thread shows at first, and how many more each step. */
export const MESSAGE_WINDOW = 60;
/** Within this many pixels of the end the view counts as following the stream. */
const FOLLOW_SLACK_PX = 48;

/**
 * The running MCP servers' tools for one message; without any (or without the host) the message
 * goes without tools.
 */
async function chatTools(threadId: string): Promise<ChatTools | undefined> {
  const listed = await service('mcp')
    .getTools()
    .catch(() => null);
  if (!listed || listed.tools.length === 0) return undefined;
  const { definitions, serverOf } = offerTools(listed.tools);
  const routes = serviceHub().routes;
  return {
    definitions,
    run: createToolRunner({
      routes: {
        callTool: (args) => routes.callTool!(args),
        cancelToolCall: (args) => routes.cancelToolCall!(args),
      },
      threadId,
      serverOf,
      autoApprove: getRuntime().switches.mcpAutoApproveTools,
      approvals: toolApprovals,
    }),
  };
}

interface MessageActions {
  onEdit: (message: MessageRecord, text: string) => Promise<void>;
  onDelete: (message: MessageRecord) => Promise<void>;
  onPreview: (messageId: string) => void;
}

function MessageImages({ images }: { images: { url: string; name?: string }[] }) {
  if (images.length === 0) return null;
  return (
    <div className="message-images">
      {images.map((image, i) => (
        <img key={i} src={image.url} alt={image.name ?? ''} className="message-image" />
      ))}
    </div>
  );
}

/** Picks images through the host's dialog and reads them, one error per refused file. */
function AttachImages({
  onAttach,
  onError,
  disabled,
}: {
  onAttach: (images: ImageAttachment[]) => void;
  onError: (error: string | null) => void;
  disabled: boolean;
}) {
  const t = useT();
  const [reading, setReading] = useState(false);
  const pick = async () => {
    onError(null);
    try {
      const picked = await service('dialog').open({
        multiple: true,
        title: t('chat:attachImage'),
        filters: [{ name: t('chat:images'), extensions: IMAGE_EXTENSIONS }],
      });
      const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) return;
      setReading(true);
      const maxMb = useAttachmentSettings.getState().maxFileSizeMb;
      const maxSidePx = useGeneralSettings.getState().maxImageSizePx;
      const read: ImageAttachment[] = [];
      const refused: string[] = [];
      for (const path of paths) {
        try {
          read.push(await readImageAttachment(path, { maxMb, maxSidePx }));
        } catch (e) {
          refused.push(errorText(e));
        }
      }
      if (read.length) onAttach(read);
      if (refused.length) onError(refused.join('\n'));
    } catch (e) {
      onError(errorText(e));
    } finally {
      setReading(false);
    }
  };
  return (
    <Button disabled={disabled || reading} onClick={() => void pick()}>
      {reading ? t('chat:readingImages') : t('chat:attachImage')}
    </Button>
  );
}

const Message = memo(function Message({
  message,
  actions,
}: {
  message: MessageRecord;
  actions: MessageActions;
}) {
  const t = useT();
  const [editing, setEditing] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const text = messageText(message);
  const failure = message.metadata?.error;
  const hasArtifact = message.role === 'assistant' && htmlArtifacts(text).length > 0;
  const toolCalls = message.role === 'assistant' ? toolCallsOf(message) : [];
  return (
    <div
      className={`message message-${message.role} message-${message.status}`}
      data-message={message.id}
    >
      <div className="message-role">{t(`chat:role.${message.role}`)}</div>
      <ToolCallList calls={toolCalls} />
      {editing !== null ? (
        <div className="message-edit">
          <textarea
            aria-label={t('chat:editMessage')}
            value={editing}
            onChange={(e) => setEditing(e.target.value)}
          />
          <div className="row">
            <Button
              variant="primary"
              onClick={() =>
                actions.onEdit(message, editing).then(
                  () => setEditing(null),
                  (e: unknown) => setError(errorText(e)),
                )
              }
            >
              {t('save')}
            </Button>
            <Button onClick={() => setEditing(null)}>{t('cancel')}</Button>
          </div>
        </div>
      ) : message.role === 'assistant' ? (
        <MarkdownReply source={text} />
      ) : (
        <div className="message-text">{text}</div>
      )}
      <MessageImages images={messageImages(message)} />
      {editing === null && <CodeRuns threadId={message.thread_id} text={text} />}
      {message.status === 'stopped' && (
        <div className="muted">
          {message.metadata?.stop_reason === PAGE_LEFT ? t('chat:cutOff') : t('chat:stopped')}
        </div>
      )}
      {typeof failure === 'string' && (
        <div className="field-error message-error" role="alert">
          {failure}
        </div>
      )}
      <ErrorNotice error={error} />
      {editing === null && (
        <div className="message-actions">
          <Button
            onClick={() =>
              copyText(text).then(
                () => setCopied(true),
                (e: unknown) => setError(errorText(e)),
              )
            }
          >
            {copied ? t('chat:copied') : t('chat:copy')}
          </Button>
          <Button onClick={() => setEditing(text)}>{t('chat:edit')}</Button>
          <Button
            variant="danger"
            onClick={() => actions.onDelete(message).catch((e: unknown) => setError(errorText(e)))}
          >
            {t('delete')}
          </Button>
          {hasArtifact && (
            <Button onClick={() => actions.onPreview(message.id)}>{t('chat:artifact.open')}</Button>
          )}
        </div>
      )}
    </div>
  );
});

function ThreadTitle({ thread }: { thread: ThreadRecord | undefined }) {
  const t = useT();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const title = thread?.title || t('chat:untitled');
  const rename = async (name: string) => {
    if (!thread || !name.trim()) return;
    await service('threads').modify({ ...thread, title: name.trim(), updated: Date.now() });
    setRenaming(null);
    await reloadThreads();
  };
  return (
    <div className="thread-title">
      {renaming !== null ? (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            rename(renaming).catch((err: unknown) => setError(errorText(err)));
          }}
        >
          <input
            aria-label={t('chat:threadName')}
            value={renaming}
            autoFocus
            onChange={(e) => setRenaming(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') setRenaming(null);
            }}
          />
          <Button variant="primary" type="submit" disabled={!renaming.trim()}>
            {t('save')}
          </Button>
          <Button onClick={() => setRenaming(null)}>{t('cancel')}</Button>
        </form>
      ) : (
        <h1>{title}</h1>
      )}
      {thread && renaming === null && (
        <div className="row">
          <Button onClick={() => setRenaming(thread.title ?? '')}>{t('chat:renameThread')}</Button>
          {confirming ? (
            <span className="row confirm" role="group" aria-label={t('chat:confirmDelete')}>
              <span>{t('chat:confirmDelete')}</span>
              <Button
                variant="danger"
                onClick={() =>
                  service('threads')
                    .delete(thread.id)
                    .then(() => {
                      void reloadThreads();
                      navigate('/', { replace: true });
                    })
                    .catch((e: unknown) => setError(errorText(e)))
                }
              >
                {t('delete')}
              </Button>
              <Button onClick={() => setConfirming(false)}>{t('cancel')}</Button>
            </span>
          ) : (
            <Button variant="danger" onClick={() => setConfirming(true)}>
              {t('chat:deleteThread')}
            </Button>
          )}
        </div>
      )}
      <ErrorNotice error={error} />
    </div>
  );
}

export default function ThreadPage() {
  const t = useT();
  const { threadId = '' } = useParams();
  const thread = useThreadList((s) => s.threads.find((th) => th.id === threadId));
  const lastModel = useLastUsedModel((s) => s.model);
  const [messages, setMessages] = useState<MessageRecord[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [streaming, setStreaming] = useState<string | null>(null);
  const [liveCalls, setLiveCalls] = useState<ToolCallRecord[]>([]);
  const [text, setText] = useState(() => localStorage.getItem(composerDraftKey(threadId)) ?? '');
  const [model, setModel] = useState<ModelChoice | null>(null);
  const [shown, setShown] = useState(MESSAGE_WINDOW);
  const [preview, setPreview] = useState<string | null>(null);
  const [images, setImages] = useState<ImageAttachment[]>([]);
  const [attachError, setAttachError] = useState<string | null>(null);
  const imagesRef = useRef<ImageAttachment[]>([]);
  imagesRef.current = images;
  const abortRef = useRef<AbortController | null>(null);
  const messagesRef = useRef<MessageRecord[]>([]);
  messagesRef.current = messages ?? [];
  const scroller = useRef<HTMLDivElement | null>(null);
  const following = useRef(true);
  const keepFromBottom = useRef<number | null>(null);

  const load = useCallback(async () => {
    try {
      setMessages(await service('messages').list(threadId));
      setLoadError(null);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [threadId]);

  useEffect(() => {
    setMessages(null);
    setShown(MESSAGE_WINDOW);
    setPreview(null);
    following.current = true;
    void load();
  }, [load]);

  useEffect(() => {
    setModel((thread?.metadata?.model as ModelChoice | undefined) ?? lastModel);
  }, [thread, lastModel]);

  // Another window wrote to this thread.
  useHostEvent<ThreadMessagesChanged>(PageEvents.threadMessagesChanged, (payload) => {
    if (payload.threadId === threadId && payload.origin !== WINDOW_ORIGIN) void load();
  });

  // The view follows new text unless the user scrolled away from the end; showing earlier
  // messages keeps the part in view where it was.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (keepFromBottom.current !== null) {
      el.scrollTop = el.scrollHeight - keepFromBottom.current;
      keepFromBottom.current = null;
    } else if (following.current) {
      el.scrollTop = el.scrollHeight;
    }
  }, [messages, streaming, shown]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
    if (el.scrollTop < 200 && shown < (messagesRef.current.length ?? 0)) showEarlier();
  };

  const showEarlier = () => {
    const el = scroller.current;
    if (el) keepFromBottom.current = el.scrollHeight - el.scrollTop;
    setShown((n) => n + MESSAGE_WINDOW);
  };

  const stop = useCallback(() => abortRef.current?.abort(), []);

  // Esc stops a reply wherever the focus is.
  useEffect(() => {
    if (streaming === null) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        stop();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [streaming, stop]);

  const send = useCallback(
    async (body: string, chosen: ModelChoice | null) => {
      if (!chosen || !body.trim() || abortRef.current) return;
      const attached = imagesRef.current;
      const general = useGeneralSettings.getState();
      // This build has no agent route (its switch is fixed off), so every message takes the
      // page's chat transport; the choice is kept with the reply.
      const engine = chooseChatEngine({
        legacyChatEngine: general.legacyChatEngine,
        agentModeSwitch: getRuntime().switches.agentMode,
        agentModeEnabled: general.agentModeEnabled,
        providerSupported: true,
        hasApiKey: true,
        modelHasTools: false,
        hasAudioAttachment: false,
        dflashEnabled: false,
      });
      const abort = new AbortController();
      abortRef.current = abort;
      following.current = true;
      setStreaming('');
      setText('');
      setImages([]);
      setAttachError(null);
      localStorage.removeItem(composerDraftKey(threadId));
      try {
        const [assistant, tools] = await Promise.all([
          service('assistants')
            .getThreadAssistant(threadId)
            .catch(() => null),
          chatTools(threadId),
        ]);
        const { reply } = await sendChatMessage(
          {
            threadId,
            model: chosen,
            history: messagesRef.current,
            text: body.trim(),
            images: attached.map(({ name, dataUrl }) => ({ name, dataUrl })),
            signal: abort.signal,
            onUserMessage: (user) => setMessages((m) => [...(m ?? []), user]),
            onDelta: setStreaming,
            engineReason: engine.reason,
            instructions: assistant?.instructions,
            tools,
            onToolCalls: setLiveCalls,
          },
          {
            messages: service('messages'),
            resolver: getRuntime().resolver,
            fetch: getRuntime().modelFetch,
          },
        );
        setMessages((m) => [...(m ?? []), reply]);
        setPreview((p) => (p === 'pending' ? reply.id : p));
        if (thread) {
          const updated: ThreadRecord = {
            ...thread,
            updated: Date.now(),
            metadata: { ...thread.metadata, model: chosen },
          };
          await service('threads')
            .modify(updated)
            .catch(() => {});
          void reloadThreads();
        }
      } catch (e) {
        setLoadError(errorText(e));
      } finally {
        abortRef.current = null;
        setStreaming(null);
        setLiveCalls([]);
      }
    },
    [threadId, thread],
  );

  useEffect(() => {
    const first = pendingFirstMessages.get(threadId);
    if (first && messages && model) {
      pendingFirstMessages.delete(threadId);
      void send(first, model);
    }
  }, [threadId, messages, model, send]);

  const actions = useMemo<MessageActions>(
    () => ({
      async onEdit(message, edited) {
        const updated = withText(message, edited);
        const saved = await service('messages').modify(updated);
        setMessages((m) => (m ?? []).map((x) => (x.id === message.id ? (saved ?? updated) : x)));
      },
      async onDelete(message) {
        await service('messages').delete(threadId, message.id);
        setMessages((m) => (m ?? []).filter((x) => x.id !== message.id));
      },
      onPreview: setPreview,
    }),
    [threadId],
  );

  const all = useMemo(() => messages ?? [], [messages]);
  const visible = all.length > shown ? all.slice(all.length - shown) : all;
  const previewHtml = useMemo(() => {
    if (preview === null) return null;
    const source =
      preview === 'pending'
        ? (streaming ?? '')
        : messageText(all.find((m) => m.id === preview) ?? ({} as MessageRecord));
    const found = htmlArtifacts(source);
    return found[found.length - 1] ?? null;
  }, [preview, streaming, all]);

  return (
    <div className={`page thread ${previewHtml !== null ? 'thread-with-preview' : ''}`}>
      <div className="thread-head">
        <ThreadTitle thread={thread} />
        <ModelPicker value={model} onChange={setModel} />
      </div>
      <ErrorNotice error={loadError} onRetry={() => void load()} />
      <div className="thread-body">
        <div className="messages" ref={scroller} onScroll={onScroll} data-testid="messages">
          {messages === null && !loadError && <Loading />}
          {all.length > visible.length && (
            <Button className="show-earlier" onClick={showEarlier}>
              {t('chat:showEarlier', { count: all.length - visible.length })}
            </Button>
          )}
          {visible.map((m) => (
            <Message key={m.id} message={m} actions={actions} />
          ))}
          {streaming !== null && (
            <div className="message message-assistant message-pending">
              <div className="message-role">{t('chat:role.assistant')}</div>
              <ToolCallList calls={liveCalls} />
              {streaming ? (
                <MarkdownReply source={streaming} streaming />
              ) : (
                <div className="message-text">…</div>
              )}
              {htmlArtifacts(streaming).length > 0 && (
                <div className="message-actions">
                  <Button onClick={() => setPreview('pending')}>{t('chat:artifact.open')}</Button>
                </div>
              )}
            </div>
          )}
        </div>
        {previewHtml !== null && (
          <ArtifactPreview html={previewHtml} onClose={() => setPreview(null)} />
        )}
      </div>
      <ToolApprovalPrompts threadId={threadId} />
      <AgentConsentPrompts />
      {(images.length > 0 || attachError) && (
        <div className="composer-attachments">
          {images.map((image, i) => (
            <figure key={`${image.name}-${i}`} className="composer-image" data-image={image.name}>
              <img src={image.dataUrl} alt={image.name} />
              <figcaption>{image.name}</figcaption>
              <Button
                aria-label={t('chat:removeImage', { name: image.name })}
                onClick={() => setImages((list) => list.filter((_, j) => j !== i))}
              >
                ×
              </Button>
            </figure>
          ))}
          <ErrorNotice error={attachError} />
        </div>
      )}
      <div className="composer">
        <textarea
          className="composer-input"
          placeholder={t('chat:placeholder')}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            localStorage.setItem(composerDraftKey(threadId), e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send(text, model);
            }
          }}
        />
        <AttachImages
          disabled={streaming !== null}
          onAttach={(more) => setImages((list) => [...list, ...more])}
          onError={setAttachError}
        />
        <Microphone text={text} onText={setText} />
        {streaming !== null ? (
          <Button variant="danger" onClick={stop}>
            {t('stop')}
          </Button>
        ) : (
          <Button
            variant="primary"
            disabled={!model || !text.trim()}
            onClick={() => void send(text, model)}
          >
            {t('send')}
          </Button>
        )}
      </div>
    </div>
  );
}
