import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import type { CoreSession } from '../../protocol/records';
import { reportFacts, useCoreState } from '../../state/core-state/core-state';
import {
  backendString,
  engineFolderPaths,
  installedBackends,
  readGgufMetadata,
  scanLocalModels,
  startLocalModel,
  stopLocalModel,
} from '../../state/local-models/local-engine';
import { startContext } from '../../state/local-models/installed-models';
import {
  backendInUse,
  summariseGguf,
  type GgufSummary,
  type BackendInfo,
  type LocalModel,
} from '../../state/local-models/local-models';
import { readModelManifest } from '../../state/local-models/model-manifest';
import { useModelProvider } from '../../state/local-models/provider-settings';
import { service } from '../../state/services/hub';
import { useGeneralSettings } from '../../state/stores/general-settings';
import { Button, Empty, ErrorNotice, Loading, Section, Toggle } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { useParams } from '../router';
import { SettingsLayout } from './layouts';

const LLAMACPP_PROVIDERS = new Set(['llamacpp', 'llamacpp-upstream']);

function ModelDetails({
  summary,
  error,
}: {
  summary: GgufSummary | undefined;
  error: string | null;
}) {
  const t = useT();
  if (error) return <span className="field-error">{error}</span>;
  if (!summary) return <span className="muted">{t('loading')}</span>;
  const parts = [
    summary.name,
    summary.architecture,
    summary.parameters,
    summary.quantization,
    summary.contextLength
      ? t('providers:contextLength', { count: summary.contextLength })
      : undefined,
  ].filter(Boolean);
  return <span className="muted gguf-summary">{parts.join(' · ')}</span>;
}

function LocalModelRow({
  provider,
  model,
  session,
  backend,
  backendsFolder,
  onChanged,
}: {
  provider: string;
  model: LocalModel;
  session: CoreSession | undefined;
  backend: BackendInfo | undefined;
  backendsFolder: string;
  onChanged: () => void;
}) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const meta = useAsync(() => readGgufMetadata(provider, model.path), [provider, model.path]);
  const summary = meta.data ? summariseGguf(meta.data) : undefined;
  // Only models the page downloaded have a manifest; scan folders are the user's own.
  const modelFolder = model.path.replace(/[/\\][^/\\]*$/, '');
  const manifest = useAsync(
    async () => (model.source === 'models' ? readModelManifest(modelFolder) : null),
    [model.source, modelFolder],
  );
  async function run(action: () => Promise<unknown>) {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      onChanged();
    }
  }
  return (
    <tr data-model={model.id}>
      <td className="mono">{model.id}</td>
      <td>
        <ModelDetails summary={summary} error={meta.error} />
        <div className="mono muted">{model.path}</div>
        {manifest.data && (
          <div className="muted model-source">
            {t('providers:downloadedFrom', { url: manifest.data.urls.join(', ') })}
          </div>
        )}
        {error && <div className="field-error">{error}</div>}
      </td>
      <td>
        {session ? (
          <span>{t('providers:runningOnPort', { port: session.port })}</span>
        ) : (
          <span className="muted">{busy ? t('providers:starting') : t('providers:stopped')}</span>
        )}
      </td>
      <td>
        {session ? (
          <Button disabled={busy} onClick={() => void run(() => stopLocalModel(model.id))}>
            {t('providers:stop')}
          </Button>
        ) : (
          <Button
            variant="primary"
            disabled={busy || !backend}
            title={backend ? undefined : t('providers:noBackend')}
            onClick={() =>
              backend &&
              void run(() =>
                startLocalModel(
                  provider,
                  model,
                  backendsFolder,
                  backend,
                  startContext(provider, model.id, summary?.contextLength),
                ),
              )
            }
          >
            {t('providers:start')}
          </Button>
        )}
      </td>
    </tr>
  );
}

function ScanFolders() {
  const t = useT();
  const scanOn = useGeneralSettings((s) => s.scanLocalModels);
  const localScanFolders = useGeneralSettings((s) => s.localScanFolders);
  const set = useGeneralSettings((s) => s.set);
  const addLocalScanFolder = useGeneralSettings((s) => s.addLocalScanFolder);
  const removeLocalScanFolder = useGeneralSettings((s) => s.removeLocalScanFolder);
  const [draft, setDraft] = useState('');
  return (
    <Section title={t('providers:scanFolders')}>
      <Toggle
        label={t('providers:scanLocalModels')}
        checked={scanOn}
        onChange={(v) => set('scanLocalModels', v)}
      />
      {localScanFolders.length === 0 && <Empty text={t('providers:noScanFolders')} />}
      <ul className="plain-list">
        {localScanFolders.map((folder) => (
          <li key={folder} className="row">
            <span className="mono">{folder}</span>
            <Button onClick={() => removeLocalScanFolder(folder)}>{t('providers:remove')}</Button>
          </li>
        ))}
      </ul>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          addLocalScanFolder(draft);
          setDraft('');
        }}
      >
        <input
          aria-label={t('providers:folderPath')}
          placeholder={t('providers:folderPath')}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
        />
        <button type="submit" className="btn btn-plain" disabled={!draft.trim()}>
          {t('providers:addFolder')}
        </button>
      </form>
    </Section>
  );
}

function LlamacppSections({
  provider,
  sessions,
  reloadSessions,
}: {
  provider: string;
  sessions: CoreSession[];
  reloadSessions: () => void;
}) {
  const t = useT();
  const scanLocalModelsOn = useGeneralSettings((s) => s.scanLocalModels);
  const localScanFolders = useGeneralSettings((s) => s.localScanFolders);
  const scan = { scanLocalModels: scanLocalModelsOn, localScanFolders };
  const stored = useModelProvider((s) => s.backends[provider]);
  const setBackend = useModelProvider((s) => s.setBackend);
  const folders = useAsync(() => engineFolderPaths(provider), [provider]);
  const backends = useAsync(
    () =>
      folders.data ? installedBackends(provider, folders.data.backends) : Promise.resolve(null),
    [provider, folders.data?.backends],
  );
  const models = useAsync(
    () => (folders.data ? scanLocalModels(folders.data.models, scan) : Promise.resolve(null)),
    [folders.data?.models, scan.scanLocalModels, scan.localScanFolders],
  );
  const installed = backends.data?.installed ?? [];
  const inUse = backendInUse(installed, stored, backends.data?.best);
  return (
    <>
      <ErrorNotice error={folders.error} onRetry={folders.reload} />
      <Section title={t('providers:backend')}>
        {folders.data && (
          <p className="muted">
            {t('providers:backendsFolder')} <span className="mono">{folders.data.backends}</span>
          </p>
        )}
        <ErrorNotice error={backends.error} onRetry={backends.reload} />
        {backends.data?.installError && (
          <ErrorNotice error={backends.data.installError} onRetry={backends.reload} />
        )}
        {backends.loading && !backends.data && <Loading />}
        {backends.data && installed.length === 0 && <Empty text={t('providers:noBackends')} />}
        {installed.length > 0 && (
          <label className="field">
            <span className="field-label">{t('providers:backendInUse')}</span>
            <select
              aria-label={t('providers:backendInUse')}
              value={inUse ? backendString(inUse) : ''}
              onChange={(e) => setBackend(provider, e.target.value)}
            >
              {installed.map((b) => (
                <option key={backendString(b)} value={backendString(b)}>
                  {backendString(b)}
                </option>
              ))}
            </select>
          </label>
        )}
      </Section>
      <Section title={t('providers:localModels')}>
        <div className="row">
          {folders.data && (
            <span className="muted">
              {t('providers:modelsFolder')} <span className="mono">{folders.data.models}</span>
            </span>
          )}
          <Button onClick={models.reload}>{t('refresh')}</Button>
        </div>
        <ErrorNotice error={models.error} onRetry={models.reload} />
        {(models.data?.errors ?? []).map((e) => (
          <ErrorNotice key={e.folder} error={`${e.folder}: ${e.error}`} />
        ))}
        {models.loading && !models.data && <Loading />}
        {models.data && models.data.models.length === 0 && (
          <Empty text={t('providers:noLocalModels')} />
        )}
        <table className="table" aria-label={t('providers:localModels')}>
          <tbody>
            {(models.data?.models ?? []).map((m) => (
              <LocalModelRow
                key={m.id}
                provider={provider}
                model={m}
                session={sessions.find((s) => s.model_id === m.id)}
                backend={inUse}
                backendsFolder={folders.data?.backends ?? ''}
                onChanged={reloadSessions}
              />
            ))}
          </tbody>
        </table>
      </Section>
      <ScanFolders />
    </>
  );
}

/** What the core last reported about the provider's engine; nothing before a report came. */
function EngineReport({ engine }: { engine: string }) {
  const t = useT();
  const facts = reportFacts(
    useCoreState((s) => s.engines[engine]),
    engine,
  );
  if (facts.length === 0) return null;
  return (
    <Section title={t('providers:engineReport')}>
      <table className="table facts" aria-label={t('providers:engineReport')}>
        <tbody>
          {facts.map((f) => (
            <tr key={f.name}>
              <th>{f.name}</th>
              <td className="mono">{f.value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Section>
  );
}

/**
 * A local provider: the core's report of its engine, its backend and models (llama.cpp) and the
 * model sessions it runs now.
 */
export function ProviderPage() {
  const t = useT();
  const { providerName = '' } = useParams();
  const sessions = useAsync<CoreSession[]>(() => service('core').listLocalSessions(), []);
  const mine = (sessions.data ?? []).filter((s) => s.provider === providerName);
  return (
    <SettingsLayout title={providerName}>
      <EngineReport engine={providerName} />
      {LLAMACPP_PROVIDERS.has(providerName) && (
        <LlamacppSections
          provider={providerName}
          sessions={mine}
          reloadSessions={sessions.reload}
        />
      )}
      <Section title={t('providers:sessions')}>
        <ErrorNotice error={sessions.error} onRetry={sessions.reload} />
        {sessions.loading && !sessions.data && <Loading />}
        {sessions.data && mine.length === 0 && <Empty text={t('providers:noSessions')} />}
        <table className="table">
          <tbody>
            {mine.map((s) => (
              <tr key={s.model_id}>
                <td className="mono">{s.model_id}</td>
                <td>{t('providers:port', { port: s.port })}</td>
                <td>{s.is_embedding ? t('providers:embedding') : t('providers:chat')}</td>
                <td className="mono">{s.model_path}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
    </SettingsLayout>
  );
}
