import { useCallback, useEffect, useRef, useState } from 'react';
import { PageEvents, type ThreadMessagesChanged } from '../../protocol/events';
import { errorText } from '../../protocol/errors';
import type { MessageRecord, ThreadRecord } from '../../protocol/records';
import { chooseChatEngine } from '../../state/chat/engine-choice';
import { messageText, sendChatMessage, type ModelChoice } from '../../state/chat/thread-chat';
import { getRuntime } from '../../state/runtime';
import { service } from '../../state/services/hub';
import { WINDOW_ORIGIN } from '../../state/services/page/page-services';
import { composerDraftKey } from '../../state/storage/keys';
import { useGeneralSettings } from '../../state/stores/general-settings';
import { Button, ErrorNotice, Loading } from '../../ui/components';
import { useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { reloadThreads, useThreadList } from '../frame';
import { navigate, useParams } from '../router';
import { ModelPicker, useLastUsedModel } from './model-picker';

/** The first message of a thread that the new-chat page just created. */
export const pendingFirstMessages = new Map<string, string>();

function Message({ message }: { message: MessageRecord }) {
  const t = useT();
  const error = message.metadata?.error;
  return (
    <div className={`message message-${message.role} message-${message.status}`}>
      <div className="message-role">{t(`chat:role.${message.role}`)}</div>
      <div className="message-text">{messageText(message)}</div>
      {message.status === 'stopped' && <div className="muted">{t('chat:stopped')}</div>}
      {typeof error === 'string' && <div className="field-error">{error}</div>}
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
  const [text, setText] = useState(() => localStorage.getItem(composerDraftKey(threadId)) ?? '');
  const [model, setModel] = useState<ModelChoice | null>(null);
  const abortRef = useRef<AbortController | null>(null);
  const messagesRef = useRef<MessageRecord[]>([]);
  messagesRef.current = messages ?? [];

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
    void load();
  }, [load]);

  useEffect(() => {
    setModel((thread?.metadata?.model as ModelChoice | undefined) ?? lastModel);
  }, [thread, lastModel]);

  // Another window wrote to this thread.
  useHostEvent<ThreadMessagesChanged>(PageEvents.threadMessagesChanged, (payload) => {
    if (payload.threadId === threadId && payload.origin !== WINDOW_ORIGIN) void load();
  });

  const send = useCallback(
    async (body: string, chosen: ModelChoice | null) => {
      if (!chosen || !body.trim() || abortRef.current) return;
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
      setStreaming('');
      setText('');
      localStorage.removeItem(composerDraftKey(threadId));
      try {
        const { reply } = await sendChatMessage(
          {
            threadId,
            model: chosen,
            history: messagesRef.current,
            text: body.trim(),
            signal: abort.signal,
            onUserMessage: (user) => setMessages((m) => [...(m ?? []), user]),
            onDelta: setStreaming,
            engineReason: engine.reason,
          },
          {
            messages: service('messages'),
            resolver: getRuntime().resolver,
            fetch: getRuntime().modelFetch,
          },
        );
        setMessages((m) => [...(m ?? []), reply]);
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

  return (
    <div className="page thread">
      <div className="thread-head">
        <h1>{thread?.title || t('chat:untitled')}</h1>
        <div className="row">
          <ModelPicker value={model} onChange={setModel} />
          <Button
            variant="danger"
            onClick={() =>
              service('threads')
                .delete(threadId)
                .then(() => {
                  void reloadThreads();
                  navigate('/', { replace: true });
                })
                .catch((e: unknown) => setLoadError(errorText(e)))
            }
          >
            {t('chat:deleteThread')}
          </Button>
        </div>
      </div>
      <ErrorNotice error={loadError} onRetry={() => void load()} />
      <div className="messages">
        {messages === null && !loadError && <Loading />}
        {(messages ?? []).map((m) => (
          <Message key={m.id} message={m} />
        ))}
        {streaming !== null && (
          <div className="message message-assistant message-pending">
            <div className="message-role">{t('chat:role.assistant')}</div>
            <div className="message-text">{streaming || '…'}</div>
          </div>
        )}
      </div>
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
        {streaming !== null ? (
          <Button variant="danger" onClick={() => abortRef.current?.abort()}>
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
