import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  baseUrlError,
  cloudProviders,
  endpointId,
  modelIdsOf,
  parseModels,
  registrationOf,
  sessionKeys,
  useRemoteProviders,
  type RemoteProvider,
} from '../../state/providers/remote-providers';
import { loadRemoteList, publishedProviders } from '../../state/remote/remote-services';
import { getRuntime } from '../../state/runtime';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Field, PageHeader, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { LOCAL_PROVIDERS } from '../route-table';
import { navigate, useSearch } from '../router';

/** One provider's key, address and models; saving registers it with the core. */
function ProviderForm({ base, onDone }: { base: RemoteProvider; onDone: () => void }) {
  const t = useT();
  const saved = useRemoteProviders((s) => s.providers[base.name]);
  const save = useRemoteProviders((s) => s.save);
  const remove = useRemoteProviders((s) => s.remove);
  const start = saved ?? base;
  const [label, setLabel] = useState(start.label);
  const [apiKey, setApiKey] = useState(sessionKeys.get(base.name) ?? '');
  const [baseUrl, setBaseUrl] = useState(start.baseUrl);
  const [models, setModels] = useState(start.models.join(', '));
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const urlError = baseUrlError(baseUrl);
  const name = base.custom ? endpointId(label) : base.name;
  const nameError = base.custom && !name ? t('cloud:nameNeeded') : null;
  const provider = (): RemoteProvider => ({
    ...start,
    name,
    label: label.trim() || name,
    baseUrl: baseUrl.trim(),
    models: parseModels(models),
  });

  const onSave = async () => {
    const p = provider();
    try {
      const registered = await service('providers').register(
        registrationOf(p, apiKey.trim()),
        false,
      );
      save(p);
      if (apiKey.trim()) sessionKeys.set(p.name, apiKey.trim());
      setStatus({
        ok: true,
        text: registered ? t('cloud:registered') : t('cloud:savedWithoutKey'),
      });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    }
  };
  const onFetchModels = async () => {
    try {
      const headers: Record<string, string> = {};
      if (apiKey.trim()) headers.Authorization = `Bearer ${apiKey.trim()}`;
      const url = `${baseUrl.trim().replace(/\/+$/, '')}/models`;
      const response = await getRuntime().modelFetch(url, { method: 'GET', headers });
      if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
      const ids = modelIdsOf(await response.json());
      setModels(ids.join(', '));
      setStatus({ ok: true, text: t('cloud:modelsFound', { count: ids.length }) });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    }
  };
  const onRemove = async () => {
    try {
      await service('providers').unregister(base.name);
    } catch (e) {
      // Removed from the page even when the core had no registration to drop.
      console.warn('[registerRemoteProvider] unregister failed:', e);
    }
    remove(base.name);
    sessionKeys.delete(base.name);
    onDone();
  };

  return (
    <form
      className="form provider-form"
      aria-label={label || t('cloud:newEndpoint')}
      onSubmit={(e) => {
        e.preventDefault();
        void onSave();
      }}
    >
      {base.custom && (
        <Field label={t('cloud:name')} error={nameError ?? undefined}>
          <input value={label} onChange={(e) => setLabel(e.target.value)} />
        </Field>
      )}
      <Field label={t('cloud:apiKey')} hint={t('cloud:apiKeyHint')}>
        <input
          type="password"
          autoComplete="off"
          value={apiKey}
          onChange={(e) => setApiKey(e.target.value)}
        />
      </Field>
      <Field label={t('cloud:baseUrl')} error={urlError ?? undefined}>
        <input value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
      </Field>
      <Field label={t('cloud:models')} hint={t('cloud:modelsHint')}>
        <textarea rows={2} value={models} onChange={(e) => setModels(e.target.value)} />
      </Field>
      <div className="row">
        <Button variant="primary" type="submit" disabled={!!urlError || !!nameError}>
          {t('save')}
        </Button>
        <Button disabled={!!urlError} onClick={() => void onFetchModels()}>
          {t('cloud:fetchModels')}
        </Button>
        {saved && (
          <Button variant="danger" onClick={() => void onRemove()}>
            {t('delete')}
          </Button>
        )}
      </div>
      {status?.ok && <p className="muted">{status.text}</p>}
      {status && !status.ok && <ErrorNotice error={status.text} />}
    </form>
  );
}

/** The cloud providers (presets) or the user's own endpoints. */
export function RemoteProvidersPage({ custom }: { custom: boolean }) {
  const t = useT();
  const search = useSearch();
  const saved = useRemoteProviders((s) => s.providers);
  const selected = search.get('provider');
  // The file host's providers join the presets; without its list the presets stand alone.
  const published = useAsync(
    () =>
      custom ? Promise.resolve([]) : loadRemoteList('providers/registry.json', publishedProviders),
    [custom],
  );
  const here = custom
    ? Object.values(saved).filter((p) => p.custom)
    : cloudProviders(saved, published.data ?? [], LOCAL_PROVIDERS);
  const base = custom ? '/endpoints/' : '/cloud/';
  const choose = (name: string | null) =>
    navigate(name !== null ? `${base}?provider=${encodeURIComponent(name)}` : base, {
      replace: true,
    });
  const open =
    selected === '' && custom
      ? { name: '', label: '', baseUrl: '', models: [], headers: [], custom: true }
      : here.find((p) => p.name === selected);
  return (
    <div className="page">
      <PageHeader title={t(custom ? 'endpoints:title' : 'cloud:title')}>
        {custom && <Button onClick={() => choose('')}>{t('cloud:newEndpoint')}</Button>}
      </PageHeader>
      {selected !== null && !open && !published.loading && (
        <ErrorNotice error={t('cloud:unknown', { name: selected })} />
      )}
      <div className="provider-list">
        {here.length === 0 && <Empty text={t('cloud:noEndpoints')} />}
        {here.map((p) => (
          <Section key={p.name} title={p.label}>
            <p className="muted mono">{p.baseUrl}</p>
            <p className="muted">
              {saved[p.name]
                ? t('cloud:modelsCount', { count: saved[p.name]!.models.length })
                : t('cloud:notSetUp')}
              {sessionKeys.has(p.name) && ` · ${t('cloud:keySet')}`}
            </p>
            {open?.name === p.name ? (
              <ProviderForm key={p.name} base={p} onDone={() => choose(null)} />
            ) : (
              <Button onClick={() => choose(p.name)}>{t('cloud:setUp')}</Button>
            )}
          </Section>
        ))}
        {open && open.name === '' && (
          <Section title={t('cloud:newEndpoint')}>
            <ProviderForm base={open} onDone={() => choose(null)} />
          </Section>
        )}
      </div>
    </div>
  );
}
