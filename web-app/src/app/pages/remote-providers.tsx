import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  forgetProviderKey,
  providerKey,
  saveProviderKey,
  useProviderKeyStatus,
} from '../../state/providers/provider-keys';
import {
  baseUrlError,
  checkProviderModels,
  cloudProviders,
  endpointId,
  parseModels,
  registrationOf,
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

/** What the last save of a provider came to, shown beside it once the form has closed. */
const lastSaves = new Map<string, string>();

/**
 * One provider's key, address and models. Save first asks the provider's model list with the
 * key; a refusal or an unreachable address is shown, and the user saves anyway or corrects it.
 * Saving keeps the key with the host and registers the provider with the core.
 */
function ProviderForm({ base, onDone }: { base: RemoteProvider; onDone: (name: string) => void }) {
  const t = useT();
  const saved = useRemoteProviders((s) => s.providers[base.name]);
  const save = useRemoteProviders((s) => s.save);
  const remove = useRemoteProviders((s) => s.remove);
  const start = saved ?? base;
  const [label, setLabel] = useState(start.label);
  const [apiKey, setApiKey] = useState(providerKey(base.name));
  const [baseUrl, setBaseUrl] = useState(start.baseUrl);
  const [models, setModels] = useState(start.models.join(', '));
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  // The check's refusal, while the user decides to save anyway or to correct the form.
  const [refused, setRefused] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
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
  const check = () => checkProviderModels(getRuntime().modelFetch, provider(), apiKey.trim());

  const store = async (p: RemoteProvider, checked: boolean) => {
    const key = apiKey.trim();
    if (key !== providerKey(p.name)) await saveProviderKey(p.name, key);
    if (base.name && base.name !== p.name) {
      remove(base.name);
      await forgetProviderKey(base.name).catch(() => {});
    }
    save(p);
    const registered = await service('providers').register(registrationOf(p, key), false);
    const text = !registered
      ? t('cloud:savedWithoutKey')
      : checked
        ? t('cloud:registered')
        : t('cloud:savedUnchecked');
    lastSaves.set(p.name, text);
    onDone(p.name);
  };

  const onSave = async (anyway: boolean) => {
    setBusy(true);
    setStatus(null);
    try {
      let p = provider();
      let checked = false;
      if (!anyway) {
        try {
          const ids = await check();
          checked = true;
          if (p.models.length === 0 && ids.length > 0) {
            p = { ...p, models: ids };
            setModels(ids.join(', '));
          }
        } catch (e) {
          setRefused(errorText(e));
          return;
        }
      }
      setRefused(null);
      await store(p, checked);
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const onFetchModels = async () => {
    setBusy(true);
    try {
      const ids = await check();
      setModels(ids.join(', '));
      setRefused(null);
      setStatus({ ok: true, text: t('cloud:modelsFound', { count: ids.length }) });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const onRemove = async () => {
    try {
      await service('providers').unregister(base.name);
    } catch (e) {
      // Removed from the page even when the core had no registration to drop.
      console.warn('[registerRemoteProvider] unregister failed:', e);
    }
    await forgetProviderKey(base.name).catch((e: unknown) =>
      console.warn('[registerRemoteProvider] the key could not be removed:', e),
    );
    remove(base.name);
    lastSaves.delete(base.name);
    onDone('');
  };

  return (
    <form
      className="form provider-form"
      aria-label={label || t('cloud:newEndpoint')}
      onSubmit={(e) => {
        e.preventDefault();
        void onSave(false);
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
      {refused !== null ? (
        <div className="provider-check" role="alert">
          <ErrorNotice error={t('cloud:checkFailed', { reason: refused })} />
          <div className="row">
            <Button variant="primary" disabled={busy} onClick={() => void onSave(true)}>
              {t('cloud:saveAnyway')}
            </Button>
            <Button onClick={() => setRefused(null)}>{t('cloud:correct')}</Button>
          </div>
        </div>
      ) : (
        <div className="row">
          <Button variant="primary" type="submit" disabled={!!urlError || !!nameError || busy}>
            {t('save')}
          </Button>
          <Button disabled={!!urlError || busy} onClick={() => void onFetchModels()}>
            {t('cloud:fetchModels')}
          </Button>
          {saved && (
            <Button variant="danger" onClick={() => void onRemove()}>
              {t('delete')}
            </Button>
          )}
        </div>
      )}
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
  const keyed = useProviderKeyStatus((s) => s.keys);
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
              {keyed[p.name] && ` · ${t('cloud:keySet')}`}
            </p>
            {open?.name !== p.name && lastSaves.has(p.name) && (
              <p className="muted" role="status">
                {lastSaves.get(p.name)}
              </p>
            )}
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
