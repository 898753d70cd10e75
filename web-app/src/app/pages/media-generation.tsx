import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Field, PageHeader, Section } from '../../ui/components';
import { CoreAnswer, isNotOffered, NotOffered, useCoreCall } from '../../ui/core-offer';
import { useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { useParams, useSearch } from '../router';

export interface MediaKind {
  /** The namespace of the page's texts. */
  ns: 'images' | 'videos' | 'audios';
  capabilities: string;
  jobs: string;
  gallery: string;
  /** Core events that report a job's progress or end. */
  events: string[];
}

export const MEDIA_KINDS: Record<'images' | 'videos' | 'audios', MediaKind> = {
  images: {
    ns: 'images',
    capabilities: '/diffusion/capabilities',
    jobs: '/diffusion/jobs',
    gallery: '/diffusion/gallery?offset=0&limit=24',
    events: ['quorix-core://diffusion:job', 'quorix-core://diffusion:progress'],
  },
  videos: {
    ns: 'videos',
    capabilities: '/diffusion/video/capabilities',
    jobs: '/diffusion/video/jobs',
    gallery: '/diffusion/video/gallery?offset=0&limit=24',
    events: ['quorix-core://diffusion:video-job', 'quorix-core://diffusion:video-progress'],
  },
  audios: {
    ns: 'audios',
    capabilities: '/audio/capabilities',
    jobs: '/audio/jobs',
    gallery: '/audio/gallery?offset=0&limit=24',
    events: ['quorix-core://audio:job'],
  },
};

interface Job {
  id?: string;
  job_id?: string;
  status?: string;
  progress?: number;
  error?: string;
  [key: string]: unknown;
}

interface GalleryItem {
  id?: string;
  prompt?: string;
  path?: string;
  created_at?: string | number;
  [key: string]: unknown;
}

function galleryItems(data: unknown): GalleryItem[] {
  if (Array.isArray(data)) return data as GalleryItem[];
  const items = (data as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? (items as GalleryItem[]) : [];
}

/** A generation page over the core's media routes: what the core offers, a prompt, a gallery. */
export function MediaGenerationPage({ kind }: { kind: MediaKind }) {
  const t = useT();
  const search = useSearch();
  const { workflow } = useParams();
  const what = t(`${kind.ns}:title`);
  const capabilities = useCoreCall<Record<string, unknown>>('GET', kind.capabilities);
  const gallery = useCoreCall<unknown>('GET', capabilities.data ? kind.gallery : null);
  const [prompt, setPrompt] = useState('');
  const [job, setJob] = useState<Job | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const jobId = job ? String(job.id ?? job.job_id ?? '') : '';
  const follow = (payload: unknown) => {
    const p = (payload ?? {}) as Job;
    const id = String(p.id ?? p.job_id ?? '');
    if (!jobId || id !== jobId) return;
    setJob((j) => ({ ...j, ...p }));
    if (p.status === 'completed' || p.status === 'done') gallery.reload();
  };
  for (const event of kind.events) {
    // The list of events is fixed per kind, so the hooks keep their order.
    // eslint-disable-next-line react-hooks/rules-of-hooks
    useHostEvent(event, follow);
  }

  const generate = async () => {
    setBusy(true);
    setError(null);
    try {
      const body: Record<string, unknown> = { prompt: prompt.trim() };
      const model = search.get('model');
      const quant = search.get('quant');
      if (model) body.model = model;
      if (quant) body.quant = quant;
      if (workflow) body.workflow = workflow;
      setJob(await service('core').call<Job>('POST', kind.jobs, body));
    } catch (e) {
      setError(isNotOffered(e) ? t('notOffered', { what }) : errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = async () => {
    if (!jobId) return;
    try {
      await service('core').call('POST', `${kind.jobs}/${encodeURIComponent(jobId)}/cancel`);
      setJob((j) => (j ? { ...j, status: 'cancelled' } : j));
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="page media-page">
      <PageHeader title={workflow ? `${what} · ${workflow}` : what} />
      <CoreAnswer state={capabilities} what={what}>
        {(caps) => (
          <>
            <Section title={t('mediaPrompt')}>
              {Object.keys(caps).length > 0 && <p className="muted mono">{JSON.stringify(caps)}</p>}
              <Field label={t('mediaPrompt')}>
                <textarea rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
              </Field>
              <div className="row">
                <Button
                  variant="primary"
                  disabled={!prompt.trim() || busy}
                  onClick={() => void generate()}
                >
                  {t('mediaGenerate')}
                </Button>
                {jobId && job?.status !== 'completed' && job?.status !== 'cancelled' && (
                  <Button onClick={() => void cancel()}>{t('cancel')}</Button>
                )}
              </div>
              <ErrorNotice error={error} />
              {job && (
                <p className="job-status" data-job={jobId}>
                  {job.status ?? t('mediaQueued')}
                  {typeof job.progress === 'number' && ` · ${Math.round(job.progress * 100)}%`}
                  {job.error && <span className="field-error"> {job.error}</span>}
                </p>
              )}
            </Section>
            <Section title={t('mediaGallery')}>
              <CoreAnswer state={gallery} what={t('mediaGallery')}>
                {(data) =>
                  galleryItems(data).length === 0 ? (
                    <Empty />
                  ) : (
                    <ul className="plain-list">
                      {galleryItems(data).map((item, i) => (
                        <li key={String(item.id ?? i)}>
                          {item.prompt ?? item.id} <span className="muted mono">{item.path}</span>
                        </li>
                      ))}
                    </ul>
                  )
                }
              </CoreAnswer>
            </Section>
          </>
        )}
      </CoreAnswer>
    </div>
  );
}

export { NotOffered };
