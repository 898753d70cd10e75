import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { installedModelsOf } from '../../state/local-models/installed-models';
import {
  engineFolderPaths,
  hostFs,
  installedBackends,
  scanLocalModels,
} from '../../state/local-models/local-engine';
import { backendString } from '../../state/local-models/local-models';
import {
  findToolModels,
  hostToolFolders,
  linkToolModel,
  type FoundModel,
} from '../../state/local-models/other-tools';
import { useGeneralSettings } from '../../state/stores/general-settings';
import { remindersAvailable, requestEmailReminder } from '../../state/remote/remote-services';
import { createPersistedStore } from '../../state/stores/store';
import { Button, ErrorNotice, Field, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { useSetupCompleted } from '../first-start';
import { Link, navigate } from '../router';

/** When the last reminder was asked for; the address itself is not kept. */
export const useEmailReminder = createPersistedStore<{ requestedAt: number | null }>(
  { name: 'quorix-email-reminder', version: 0 },
  () => ({ requestedAt: null }),
);

/** An e-mail that reminds the user to finish the setup later; offered only when the build can. */
function ReminderStep() {
  const t = useT();
  const requestedAt = useEmailReminder((s) => s.requestedAt);
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!remindersAvailable()) return null;
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await requestEmailReminder(email);
      useEmailReminder.setState({ requestedAt: Date.now() });
      setEmail('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title={t('onboarding:reminder')}>
      <p className="muted">{t('onboarding:reminderHint')}</p>
      <Field label={t('onboarding:reminderEmail')}>
        <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
      </Field>
      <Button disabled={busy || !email.trim()} onClick={() => void send()}>
        {t('onboarding:reminderSend')}
      </Button>
      <ErrorNotice error={error} />
      {requestedAt !== null && !error && (
        <p className="ok" role="status">
          {t('onboarding:reminderSent', { date: new Date(requestedAt).toLocaleString() })}
        </p>
      )}
    </Section>
  );
}

/** The shipped llama.cpp backend, installed into the data folder on the first visit. */
function BackendStep() {
  const t = useT();
  const state = useAsync(async () => {
    const folders = await engineFolderPaths('llamacpp');
    return installedBackends('llamacpp', folders.backends);
  }, []);
  return (
    <Section title={t('onboarding:backend')}>
      <p className="muted">{t('onboarding:backendHint')}</p>
      <ErrorNotice error={state.error} onRetry={state.reload} />
      {state.loading && !state.data && <Loading />}
      {state.data?.installError && (
        <ErrorNotice error={state.data.installError} onRetry={state.reload} />
      )}
      {state.data && state.data.installed.length > 0 && (
        <p className="ok" data-step="backend">
          {t('onboarding:backendReady', {
            backend: state.data.best ?? backendString(state.data.installed[0]!),
          })}
        </p>
      )}
    </Section>
  );
}

/**
 * GGUF models that other tools on this computer downloaded: each can be linked into the
 * models folder, where the chat's model picker finds it.
 */
function ToolModels() {
  const t = useT();
  const state = useAsync(async () => {
    const folders = await hostToolFolders();
    const [found, models, installed] = await Promise.all([
      findToolModels(hostFs, folders),
      engineFolderPaths('llamacpp').then((f) => f.models),
      installedModelsOf('llamacpp'),
    ]);
    return { found, models, installed: new Set(installed.map((m) => m.id)) };
  }, []);
  const [linking, setLinking] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const link = async (model: FoundModel, modelsFolder: string) => {
    setLinking(model.path);
    setError(null);
    try {
      await linkToolModel(model, modelsFolder);
      state.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLinking(null);
    }
  };
  if (state.loading && !state.data) return <Loading />;
  if (state.error) return <ErrorNotice error={state.error} onRetry={state.reload} />;
  const data = state.data!;
  if (data.found.length === 0) return <p className="muted">{t('onboarding:noToolModels')}</p>;
  return (
    <>
      <p className="muted">{t('onboarding:toolModelsHint')}</p>
      <ul className="plain-list tool-models" aria-label={t('onboarding:toolModels')}>
        {data.found.map((m) => (
          <li key={m.path} className="row" data-tool-model={m.id}>
            <span className="mono">{m.id}</span>
            <span className="muted mono">{m.path}</span>
            {data.installed.has(m.id) ? (
              <span className="ok">{t('onboarding:toolModelAdded')}</span>
            ) : (
              <Button disabled={linking !== null} onClick={() => void link(m, data.models)}>
                {t('onboarding:toolModelAdd')}
              </Button>
            )}
          </li>
        ))}
      </ul>
      <ErrorNotice error={error} />
    </>
  );
}

/** A model from the hub, one other tools keep here, or a folder of GGUF files on disk. */
function ModelStep() {
  const t = useT();
  const addScanFolder = useGeneralSettings((s) => s.addLocalScanFolder);
  const [folder, setFolder] = useState('');
  const [found, setFound] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const chooseFolder = async () => {
    setError(null);
    setFound(null);
    try {
      const path = folder.trim();
      const result = await scanLocalModels(path, { scanLocalModels: false, localScanFolders: [] });
      if (result.models.length === 0) {
        setError(t('onboarding:noModelsIn', { folder: path }));
        return;
      }
      addScanFolder(path);
      setFound(t('onboarding:modelsIn', { count: result.models.length, folder: path }));
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Section title={t('onboarding:model')}>
      <p>
        <Link to="/hub/">{t('onboarding:fromHub')}</Link>
      </p>
      <h3>{t('onboarding:toolModels')}</h3>
      <ToolModels />
      <Field label={t('onboarding:folder')}>
        <input value={folder} onChange={(e) => setFolder(e.target.value)} />
      </Field>
      <Button disabled={!folder.trim()} onClick={() => void chooseFolder()}>
        {t('onboarding:useFolder')}
      </Button>
      <ErrorNotice error={error} />
      {found && <p className="ok">{found}</p>}
    </Section>
  );
}

export default function OnboardingPage() {
  const t = useT();
  return (
    <div className="page onboarding">
      <h1>{t('onboarding:title')}</h1>
      <BackendStep />
      <ModelStep />
      <Section title={t('onboarding:cloud')}>
        <p className="muted">{t('onboarding:cloudHint')}</p>
        <Link to="/cloud/">{t('onboarding:toCloud')}</Link>
      </Section>
      <ReminderStep />
      <Button
        variant="primary"
        onClick={() => {
          useSetupCompleted.setState({ done: true });
          navigate('/', { replace: true });
        }}
      >
        {t('onboarding:finish')}
      </Button>
    </div>
  );
}
