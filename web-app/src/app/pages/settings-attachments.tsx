import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import { createPersistedStore } from '../../state/stores/store';
import { Button, ErrorNotice, Field, Section, Toggle } from '../../ui/components';
import { CoreAnswer, useCoreCall } from '../../ui/core-offer';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

export interface AttachmentSettings {
  enabled: boolean;
  /** The largest document a message may carry. */
  maxFileSizeMb: number;
  /** Retrieval: characters per chunk, characters shared by neighbours, chunks per question. */
  chunkSize: number;
  chunkOverlap: number;
  topK: number;
}

export const ATTACHMENT_DEFAULTS: AttachmentSettings = {
  enabled: true,
  maxFileSizeMb: 20,
  chunkSize: 1024,
  chunkOverlap: 128,
  topK: 3,
};

interface Actions {
  set<K extends keyof AttachmentSettings>(key: K, value: AttachmentSettings[K]): void;
}

export const useAttachmentSettings = createPersistedStore<AttachmentSettings & Actions>(
  { name: 'setting-attachments', version: 0 },
  (set) => ({
    ...ATTACHMENT_DEFAULTS,
    set: (key, value) => set({ [key]: value } as Partial<AttachmentSettings>),
  }),
);

/** Why a number field's text is refused, or null: whole numbers within [min, max]. */
export function wholeNumberError(text: string, min: number, max: number): string | null {
  if (!/^\d+$/.test(text.trim())) return `Enter a whole number from ${min} to ${max}.`;
  const n = Number(text);
  return n < min || n > max ? `Enter a whole number from ${min} to ${max}.` : null;
}

function NumberSetting({
  label,
  name,
  min,
  max,
}: {
  label: string;
  name: 'maxFileSizeMb' | 'chunkSize' | 'chunkOverlap' | 'topK';
  min: number;
  max: number;
}) {
  const value = useAttachmentSettings((s) => s[name]);
  const set = useAttachmentSettings((s) => s.set);
  const [text, setText] = useState(String(value));
  const error = wholeNumberError(text, min, max);
  return (
    <Field label={label} error={error ?? undefined}>
      <input
        inputMode="numeric"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          if (!wholeNumberError(e.target.value, min, max)) set(name, Number(e.target.value));
        }}
      />
    </Field>
  );
}

/** Reads a document through the host's document reader, as an attachment would be read. */
function TryDocument() {
  const t = useT();
  const [path, setPath] = useState('');
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = async () => {
    setError(null);
    setResult(null);
    try {
      setResult(await service('rag').parseDocument(path.trim()));
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <>
      <Field label={t('settings:attachmentsPage.documentPath')}>
        <input value={path} onChange={(e) => setPath(e.target.value)} />
      </Field>
      <Button disabled={!path.trim()} onClick={() => void read()}>
        {t('settings:attachmentsPage.read')}
      </Button>
      <ErrorNotice error={error} />
      {result !== null && (
        <>
          <p className="muted">
            {t('settings:attachmentsPage.readChars', { count: result.length })}
          </p>
          <pre className="document-text">{result.slice(0, 2000)}</pre>
        </>
      )}
    </>
  );
}

export default function AttachmentSettingsPage() {
  const t = useT();
  const enabled = useAttachmentSettings((s) => s.enabled);
  const set = useAttachmentSettings((s) => s.set);
  const embedding = useCoreCall<Record<string, unknown>>('GET', '/embedding/status');
  return (
    <SettingsLayout title={t('settings:attachments')}>
      <Section title={t('settings:attachmentsPage.documents')}>
        <Toggle
          label={t('settings:attachmentsPage.enabled')}
          checked={enabled}
          onChange={(v) => set('enabled', v)}
        />
        <NumberSetting
          label={t('settings:attachmentsPage.maxFileSize')}
          name="maxFileSizeMb"
          min={1}
          max={512}
        />
        <TryDocument />
      </Section>
      <Section title={t('settings:attachmentsPage.retrieval')}>
        <NumberSetting
          label={t('settings:attachmentsPage.chunkSize')}
          name="chunkSize"
          min={64}
          max={16384}
        />
        <NumberSetting
          label={t('settings:attachmentsPage.chunkOverlap')}
          name="chunkOverlap"
          min={0}
          max={4096}
        />
        <NumberSetting label={t('settings:attachmentsPage.topK')} name="topK" min={1} max={50} />
        <h3>{t('settings:attachmentsPage.embedding')}</h3>
        <CoreAnswer state={embedding} what={t('settings:attachmentsPage.embedding')}>
          {(data) => <pre className="mono">{JSON.stringify(data, null, 2)}</pre>}
        </CoreAnswer>
      </Section>
    </SettingsLayout>
  );
}
