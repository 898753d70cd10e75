import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { threadTitleOf } from '../../state/chat/thread-title';
import { service } from '../../state/services/hub';
import { Button, ErrorNotice } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { Microphone } from '../../ui/microphone';
import { reloadThreads } from '../frame';
import { navigate, useSearch } from '../router';
import { ModelPicker, useLastUsedModel } from './model-picker';
import { pendingFirstMessages } from './thread';

export default function NewChatPage() {
  const t = useT();
  const search = useSearch();
  const last = useLastUsedModel((s) => s.model);
  const fromSearch = search.get('threadModel');
  const [model, setModel] = useState(() => {
    if (fromSearch) {
      const [provider, ...rest] = fromSearch.split(':');
      if (provider && rest.length) return { provider, id: rest.join(':') };
    }
    return last;
  });
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function start() {
    if (!model || !text.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const now = Date.now();
      const thread = await service('threads').create({
        object: 'thread',
        title: threadTitleOf(text),
        created: now,
        updated: now,
        assistants: [],
        metadata: { model },
      });
      useLastUsedModel.setState({ model });
      pendingFirstMessages.set(thread.id, text.trim());
      void reloadThreads();
      navigate(`/threads/${encodeURIComponent(thread.id)}`);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  }

  return (
    <div className="page new-chat">
      <h1>{t('chat:newChatTitle')}</h1>
      <ModelPicker value={model} onChange={setModel} />
      <textarea
        className="composer-input"
        placeholder={t('chat:placeholder')}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            void start();
          }
        }}
      />
      <div className="row">
        <Microphone text={text} onText={setText} />
        <Button
          variant="primary"
          disabled={!model || !text.trim() || busy}
          onClick={() => void start()}
        >
          {t('send')}
        </Button>
      </div>
      <ErrorNotice error={error} />
    </div>
  );
}
