import { useEffect, useMemo, useState } from 'react';
import { refreshCatalog, searchModels, useCatalog } from '../../state/catalog/catalog-store';
import { Button, Empty, ErrorNotice, Loading } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { navigate, useSearch } from '../router';

/** Searching the model catalogue; downloading from it comes with the downloads pages. */
export default function HubPage() {
  const t = useT();
  const search = useSearch();
  const { status, source, catalog, error } = useCatalog();
  const [query, setQuery] = useState(() => search.get('q') ?? search.get('model') ?? '');
  const selected = search.get('model');
  useEffect(() => {
    if (useCatalog.getState().status === 'idle') void refreshCatalog();
  }, []);
  const results = useMemo(() => (catalog ? searchModels(query, 50) : []), [catalog, query]);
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
      {catalog && results.length === 0 && <Empty text={t('hub:noResults')} />}
      <table className="table">
        <tbody>
          {results.map(({ model }) => (
            <tr key={model.model_name} className={model.model_name === selected ? 'selected' : ''}>
              <td className="mono">{model.model_name}</td>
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
