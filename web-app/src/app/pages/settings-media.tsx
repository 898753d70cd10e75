import { useState } from 'react';
import { Button, ErrorNotice, Field, Section } from '../../ui/components';
import { CoreAnswer, coreAction, useCoreCall } from '../../ui/core-offer';
import { useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

const ENGINES: { key: string; status: string; event: string }[] = [
  { key: 'diffusion', status: '/diffusion/status', event: 'quorix-core://diffusion:state' },
  { key: 'audio', status: '/audio/status', event: 'quorix-core://audio:state' },
  { key: 'embedding', status: '/embedding/status', event: 'quorix-core://embedding:state' },
  { key: 'decision', status: '/decision/status', event: 'quorix-core://decision:state' },
];

function EngineStatus({ name, path, event }: { name: string; path: string; event: string }) {
  const state = useCoreCall<Record<string, unknown>>('GET', path);
  useHostEvent(event, state.reload);
  return (
    <div className="engine-status">
      <h3>{name}</h3>
      <CoreAnswer state={state} what={name}>
        {(data) => <pre className="mono">{JSON.stringify(data, null, 2)}</pre>}
      </CoreAnswer>
    </div>
  );
}

export default function MediaSettingsPage() {
  const t = useT();
  const catalog = useCoreCall<unknown>('GET', '/media/catalog');
  const [folder, setFolder] = useState('');
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const what = t('settings:mediaPage.outputDir');
  const save = async () => {
    const failure = await coreAction(
      'PUT',
      '/diffusion/output-dir',
      { path: folder.trim() },
      what,
      t,
    );
    setResult(failure ? { ok: false, text: failure } : { ok: true, text: t('settings:saved') });
  };
  return (
    <SettingsLayout title={t('settings:media')}>
      <Section title={t('settings:mediaPage.status')}>
        {ENGINES.map((e) => (
          <EngineStatus
            key={e.key}
            name={t(`settings:mediaPage.${e.key}`)}
            path={e.status}
            event={e.event}
          />
        ))}
      </Section>
      <Section title={t('settings:mediaPage.outputDir')}>
        <Field label={t('settings:mediaPage.outputDir')}>
          <input value={folder} onChange={(e) => setFolder(e.target.value)} />
        </Field>
        <Button disabled={!folder.trim()} onClick={() => void save()}>
          {t('settings:mediaPage.setOutputDir')}
        </Button>
        {result?.ok && <p className="muted">{result.text}</p>}
        {result && !result.ok && <ErrorNotice error={result.text} />}
      </Section>
      <Section title={t('settings:mediaPage.catalog')}>
        <CoreAnswer state={catalog} what={t('settings:mediaPage.catalog')}>
          {(data) =>
            data === null ? null : <pre className="mono">{JSON.stringify(data, null, 2)}</pre>
          }
        </CoreAnswer>
      </Section>
    </SettingsLayout>
  );
}
