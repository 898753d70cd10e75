import { useEffect, useMemo, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { refreshCatalog, searchModels, useCatalog } from '../../state/catalog/catalog-store';
import type { CatalogFileEntry, CatalogModel } from '../../state/catalog/types';
import { downloadOptions, downloads, hostSpace } from '../../state/downloads/download-manager';
import {
  downloadTaskId,
  fileNameOf,
  localModelId,
  planForQuant,
} from '../../state/downloads/download-plan';
import {
  catalogSizeBytes,
  formatBytes,
  NotEnoughSpaceError,
} from '../../state/downloads/disk-space';
import { downloadPercent } from '../../state/downloads/downloads';
import { catalogModelRunsHere } from '../../state/local-models/engine-availability';
import { engineFolders } from '../../state/local-models/local-models';
import { loadRemoteList, modelNames, type RemoteList } from '../../state/remote/remote-services';
import { Button, Empty, ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { Link, navigate, useSearch } from '../router';

function QuantRow({ model, quant }: { model: CatalogModel; quant: CatalogFileEntry }) {
  const t = useT();
  const modelId = localModelId(quant.model_id);
  const taskId = downloadTaskId(modelId);
  const task = downloads().store((s) => s.tasks[taskId]);
  const [error, setError] = useState<string | null>(null);
  const percent = task ? downloadPercent(task) : null;
  function start() {
    setError(null);
    const projector = model.mmproj_models[0];
    const { plan } = planForQuant(quant, 'llamacpp', projector);
    // The catalogue's rounded sizes are all the page knows before the host probes the files.
    const expectedBytes =
      catalogSizeBytes(quant.file_size) + (projector ? catalogSizeBytes(projector.file_size) : 0);
    downloads()
      .start(modelId, plan, { ...downloadOptions(), expectedBytes })
      .catch((e: unknown) =>
        setError(e instanceof NotEnoughSpaceError ? t(e.text.key, e.text.params) : errorText(e)),
      );
  }
  return (
    <tr data-file={quant.model_id}>
      <td className="mono">{fileNameOf(quant.path)}</td>
      <td>{quant.file_size}</td>
      <td>
        {!task && (
          <Button variant="primary" onClick={start}>
            {t('hub:download')}
          </Button>
        )}
        {task && (
          <span>
            {t(`downloads:status.${task.status}`)}
            {(task.status === 'running' || task.status === 'verifying') && percent !== null
              ? ` ${percent}%`
              : ''}{' '}
            <Link to="/downloads">{t('hub:seeDownloads')}</Link>
          </span>
        )}
        <ErrorNotice error={error} />
      </td>
    </tr>
  );
}

/** The room left on the volume that downloaded models go to. */
function FreeSpace() {
  const t = useT();
  const space = useAsync(() => hostSpace.diskSpace(engineFolders('llamacpp').models), []);
  if (space.error) return <p className="muted disk-space">{t('hub:freeSpaceUnknown')}</p>;
  if (!space.data) return null;
  const { free_bytes, total_bytes, volume_root, fs_name } = space.data;
  const params = {
    free: formatBytes(free_bytes),
    total: formatBytes(total_bytes),
    volume: volume_root ?? '',
    fs: fs_name ?? '',
  };
  const key = volume_root ? (fs_name ? 'hub:freeSpaceOnFs' : 'hub:freeSpaceOn') : 'hub:freeSpace';
  return (
    <p className="muted disk-space" data-free-bytes={free_bytes} data-total-bytes={total_bytes}>
      {t(key, params)}
    </p>
  );
}

function ModelPanel({ model }: { model: CatalogModel }) {
  const t = useT();
  return (
    <Section title={model.model_name}>
      <p className="muted">
        {model.developer} · {t('hub:downloads', { count: model.downloads })}
      </p>
      <FreeSpace />
      {model.quants.length === 0 && <Empty text={t('hub:noGgufFiles')} />}
      <table className="table" aria-label={t('hub:files', { count: model.quants.length })}>
        <tbody>
          {model.quants.map((q) => (
            <QuantRow key={q.model_id} model={model} quant={q} />
          ))}
        </tbody>
      </table>
    </Section>
  );
}

/**
 * A published list of models (staff picks, recommendations) as links into the catalogue; the
 * names the catalogue does not hold, or holds without a file this installation runs, are left out. Nothing shows in a build without the list.
 */
function ModelList({
  list,
  title,
  catalog,
  onSelect,
}: {
  list: RemoteList;
  title: string;
  catalog: CatalogModel[];
  onSelect: (name: string) => void;
}) {
  // A list that cannot be had leaves the hub as it is without it.
  const state = useAsync(() => loadRemoteList(list, modelNames), [list]);
  const known = new Set(catalog.filter(catalogModelRunsHere).map((m) => m.model_name));
  const names = (state.data ?? []).filter((name) => known.has(name));
  if (names.length === 0) return null;
  return (
    <Section title={title}>
      <ul className="plain-list model-list" data-list={list}>
        {names.map((name) => (
          <li key={name}>
            <button type="button" className="btn btn-plain mono" onClick={() => onSelect(name)}>
              {name}
            </button>
          </li>
        ))}
      </ul>
    </Section>
  );
}

/** Searching the model catalogue and downloading a model file from it. */
export default function HubPage() {
  const t = useT();
  const search = useSearch();
  const { status, source, catalog, error } = useCatalog();
  const [query, setQuery] = useState(() => search.get('q') ?? search.get('model') ?? '');
  const selected = search.get('model');
  useEffect(() => {
    if (useCatalog.getState().status === 'idle') void refreshCatalog();
  }, []);
  // Models whose files only engines of other platforms run are not offered.
  const results = useMemo(
    () => (catalog ? searchModels(query, 50, catalogModelRunsHere) : []),
    [catalog, query],
  );
  const selectedModel = catalog?.models.find((m) => m.model_name === selected);
  function select(name: string) {
    const next = new URLSearchParams(search);
    next.set('model', name);
    navigate(`/hub/?${next.toString()}`, { replace: true });
  }
  return (
    <div className="page hub">
      <header className="page-header">
        <h1>{t('hub:title')}</h1>
        <div className="page-actions">
          <span className="muted">{source ? t(`hub:source.${source}`) : ''}</span>
          <Button onClick={() => void refreshCatalog(true)}>{t('refresh')}</Button>
        </div>
      </header>
      <input
        type="search"
        className="wide"
        placeholder={t('hub:searchPlaceholder')}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          const next = new URLSearchParams(search);
          next.set('q', e.target.value);
          navigate(`/hub/?${next.toString()}`, { replace: true });
        }}
      />
      <ErrorNotice error={status === 'error' ? error : null} />
      {!catalog && <Loading />}
      {selected && catalog && !selectedModel && status !== 'loading' && (
        <ErrorNotice error={t('hub:unknownModel', { model: selected })} />
      )}
      {selectedModel && <ModelPanel model={selectedModel} />}
      {catalog && !query.trim() && (
        <>
          <ModelList
            list="models/staff-picks.json"
            title={t('hub:staffPicks')}
            catalog={catalog.models}
            onSelect={select}
          />
          <ModelList
            list="models/recommended.json"
            title={t('hub:recommended')}
            catalog={catalog.models}
            onSelect={select}
          />
        </>
      )}
      {catalog && results.length === 0 && <Empty text={t('hub:noResults')} />}
      <table className="table">
        <tbody>
          {results.map(({ model }) => (
            <tr key={model.model_name} className={model.model_name === selected ? 'selected' : ''}>
              <td className="mono">
                <button
                  type="button"
                  className="btn btn-plain"
                  onClick={() => select(model.model_name)}
                >
                  {model.model_name}
                </button>
              </td>
              <td>{model.developer}</td>
              <td>{t('hub:downloads', { count: model.downloads })}</td>
              <td>{t('hub:files', { count: model.num_quants + model.num_safetensors })}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
