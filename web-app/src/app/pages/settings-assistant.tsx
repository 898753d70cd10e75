import { useEffect, useState } from 'react';
import { errorText } from '../../protocol/errors';
import type { AssistantRecord } from '../../protocol/records';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Field, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { useThreadList } from '../frame';
import { SettingsLayout } from './layouts';

/** The assistant of one thread: its name and the instructions sent before every message. */
function AssistantForm({ threadId }: { threadId: string }) {
  const t = useT();
  const current = useAsync<AssistantRecord | null>(
    () => service('assistants').getThreadAssistant(threadId),
    [threadId],
  );
  const [name, setName] = useState('');
  const [instructions, setInstructions] = useState('');
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    setName(current.data?.name ?? '');
    setInstructions(current.data?.instructions ?? '');
  }, [current.data]);
  const save = async () => {
    const record: AssistantRecord = {
      ...(current.data ?? { id: crypto.randomUUID() }),
      name: name.trim(),
      instructions,
    };
    try {
      if (current.data) await service('assistants').modifyThreadAssistant(threadId, record);
      else await service('assistants').createThreadAssistant(threadId, record);
      setStatus({ ok: true, text: t('settings:saved') });
      current.reload();
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    }
  };
  if (current.loading && current.data === undefined) return <Loading />;
  return (
    <div className="form">
      <ErrorNotice error={current.error} onRetry={current.reload} />
      <Field
        label={t('assistants:name')}
        error={name.trim() ? undefined : t('assistants:nameNeeded')}
      >
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label={t('assistants:instructions')} hint={t('assistants:instructionsHint')}>
        <textarea rows={6} value={instructions} onChange={(e) => setInstructions(e.target.value)} />
      </Field>
      <div className="row">
        <Button variant="primary" disabled={!name.trim()} onClick={() => void save()}>
          {t('save')}
        </Button>
        {status?.ok && <span className="muted">{status.text}</span>}
      </div>
      {status && !status.ok && <ErrorNotice error={status.text} />}
    </div>
  );
}

export default function AssistantSettingsPage() {
  const t = useT();
  const threads = useThreadList((s) => s.threads);
  const [threadId, setThreadId] = useState<string>('');
  const chosen = threads.some((th) => th.id === threadId) ? threadId : (threads[0]?.id ?? '');
  return (
    <SettingsLayout title={t('settings:assistant')}>
      <Section title={t('assistants:threadAssistant')}>
        {threads.length === 0 ? (
          <Empty text={t('assistants:noThreads')} />
        ) : (
          <>
            <Field label={t('assistants:thread')}>
              <select
                aria-label={t('assistants:thread')}
                value={chosen}
                onChange={(e) => setThreadId(e.target.value)}
              >
                {threads.map((th) => (
                  <option key={th.id} value={th.id}>
                    {th.title || t('chat:untitled')}
                  </option>
                ))}
              </select>
            </Field>
            {chosen && <AssistantForm key={chosen} threadId={chosen} />}
          </>
        )}
      </Section>
    </SettingsLayout>
  );
}
