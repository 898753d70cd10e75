import { useState } from 'react';
import { errorText } from '../protocol/errors';
import {
  remoteAddresses,
  sendSupportMessage,
  type SupportTurn,
} from '../state/remote/remote-services';
import { createPersistedStore } from '../state/stores/store';
import { Button, ErrorNotice, Field, Section } from './components';
import { useT } from './i18n';

interface SupportChatState {
  conversationId: string;
  turns: SupportTurn[];
}

/** The conversation with support, kept across reloads so that it can go on. */
export const useSupportChat = createPersistedStore<SupportChatState>(
  { name: 'quorix-support-chat', version: 0 },
  () => ({ conversationId: crypto.randomUUID(), turns: [] }),
);

/** A chat with the maker's support; offered only by a build that names the service. */
export function SupportChat() {
  const t = useT();
  const turns = useSupportChat((s) => s.turns);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!remoteAddresses().services) return null;
  const send = async () => {
    setBusy(true);
    setError(null);
    const message = text.trim();
    try {
      const reply = await sendSupportMessage(useSupportChat.getState().conversationId, message);
      useSupportChat.setState((s) => ({
        turns: [...s.turns, { role: 'user', text: message }, { role: 'support', text: reply }],
      }));
      setText('');
    } catch (e) {
      // The message stays in the box, so that nothing typed is lost.
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title={t('settings:support.title')}>
      <ol className="plain-list support-turns">
        {turns.map((turn, i) => (
          <li key={i} className={`support-${turn.role}`}>
            <strong>{t(`settings:support.${turn.role}`)}</strong> {turn.text}
          </li>
        ))}
      </ol>
      <Field label={t('settings:support.message')}>
        <textarea value={text} onChange={(e) => setText(e.target.value)} />
      </Field>
      <Button variant="primary" disabled={busy || !text.trim()} onClick={() => void send()}>
        {t('settings:support.send')}
      </Button>
      <ErrorNotice error={error} />
    </Section>
  );
}
