import { useEffect, useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  MASK,
  describeEntries,
  entryFromForm,
  formFromEntry,
  parseDocument,
  type Entry,
  type EntryForm,
  type McpDocument,
} from '../../state/mcp/connectors';
import { service } from '../../state/services/hub';
import type { McpServerStatus } from '../../state/services/types';
import {
  Button,
  ErrorNotice,
  Field,
  Loading,
  PageHeader,
  Section,
  Toggle,
} from '../../ui/components';
import { useAsync, useHostEvent } from '../../ui/hooks';
import { useT } from '../../ui/i18n';

async function loadDocument(): Promise<McpDocument> {
  const text = await service('mcp').getConfigs();
  return parseDocument(typeof text === 'string' ? text : JSON.stringify(text));
}

const save = (doc: McpDocument) => service('mcp').saveConfigs(JSON.stringify(doc));

function ServerForm({
  initial,
  isNew,
  taken,
  onSubmit,
  onCancel,
}: {
  initial: EntryForm;
  /** A new server may be started on saving; an existing one keeps the table's switch. */
  isNew: boolean;
  taken: (name: string) => boolean;
  onSubmit: (form: EntryForm, activate: boolean) => Promise<string | null>;
  onCancel: () => void;
}) {
  const t = useT();
  const [form, setForm] = useState(initial);
  const [activate, setActivate] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = (change: Partial<EntryForm>) => setForm((f) => ({ ...f, ...change }));
  const remote = form.transport !== 'stdio';
  return (
    <form
      className="mcp-form"
      aria-label={t('mcp-connectors:add')}
      onSubmit={(e) => {
        e.preventDefault();
        const name = form.name.trim();
        if (!name) return setError(t('mcp-connectors:nameEmpty'));
        if (name !== initial.name && taken(name)) return setError(t('mcp-connectors:nameTaken'));
        void onSubmit({ ...form, name }, isNew && activate).then(setError);
      }}
    >
      <Field label={t('mcp-connectors:name')}>
        <input name="name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <Field label={t('mcp-connectors:transport')}>
        <select
          name="transport"
          value={form.transport}
          onChange={(e) => set({ transport: e.target.value as EntryForm['transport'] })}
        >
          <option value="stdio">stdio</option>
          <option value="http">http</option>
          <option value="sse">sse</option>
        </select>
      </Field>
      {remote ? (
        <>
          <Field label={t('mcp-connectors:url')}>
            <input name="url" value={form.url} onChange={(e) => set({ url: e.target.value })} />
          </Field>
          <Field label={t('mcp-connectors:headers')} hint={t('mcp-connectors:keepHint')}>
            <textarea
              name="headers"
              value={form.headers}
              onChange={(e) => set({ headers: e.target.value })}
            />
          </Field>
        </>
      ) : (
        <>
          <Field label={t('mcp-connectors:command')}>
            <input
              name="command"
              value={form.command}
              onChange={(e) => set({ command: e.target.value })}
            />
          </Field>
          <Field label={t('mcp-connectors:arguments')}>
            <textarea
              name="args"
              value={form.args}
              onChange={(e) => set({ args: e.target.value })}
            />
          </Field>
          <Field label={t('mcp-connectors:env')} hint={t('mcp-connectors:keepHint')}>
            <textarea name="env" value={form.env} onChange={(e) => set({ env: e.target.value })} />
          </Field>
        </>
      )}
      <Field label={t('mcp-connectors:timeout')}>
        <input
          name="timeout"
          inputMode="numeric"
          value={form.timeout}
          onChange={(e) => set({ timeout: e.target.value })}
        />
      </Field>
      {isNew && (
        <Toggle
          label={t('mcp-connectors:activateOnSave')}
          checked={activate}
          onChange={setActivate}
        />
      )}
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <Button type="submit" variant="primary">
        {t('mcp-connectors:save')}
      </Button>
      <Button type="button" onClick={onCancel}>
        {t('mcp-connectors:cancel')}
      </Button>
    </form>
  );
}

function ServerStatus({ status }: { status: McpServerStatus | undefined }) {
  const t = useT();
  const kind = status?.status ?? 'stopped';
  const label = {
    connected: t('mcp-connectors:statusConnected'),
    error: t('mcp-connectors:statusError'),
    stopped: t('mcp-connectors:statusStopped'),
  }[kind];
  return (
    <div className="mcp-status" data-status={kind}>
      {label}
    </div>
  );
}

/**
 * The browser sign-in of a remote server: sign in (the host opens the browser and waits for its
 * callback), cancel while it waits, and sign out (forgets the stored session).
 */
function SignInControls({
  name,
  url,
  onSignedIn,
}: {
  name: string;
  url: string;
  onSignedIn: () => Promise<void>;
}) {
  const t = useT();
  const [waiting, setWaiting] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  async function signIn() {
    setWaiting(true);
    setNote(null);
    try {
      await service('mcp').oauthLogin(name, url);
      setNote({ ok: true, text: t('mcp-connectors:signedIn') });
      await onSignedIn();
    } catch (e) {
      setNote({ ok: false, text: errorText(e) });
    } finally {
      setWaiting(false);
    }
  }
  async function signOut() {
    setNote(null);
    try {
      await service('mcp').oauthLogout(name);
      setNote({ ok: true, text: t('mcp-connectors:signedOut') });
    } catch (e) {
      setNote({ ok: false, text: errorText(e) });
    }
  }
  return (
    <div className="mcp-oauth">
      {waiting ? (
        <>
          <span className="muted">{t('mcp-connectors:signingIn')}</span>
          <Button onClick={() => void service('mcp').oauthCancel()}>
            {t('mcp-connectors:cancelSignIn')}
          </Button>
        </>
      ) : (
        <>
          <Button onClick={() => void signIn()}>{t('mcp-connectors:signIn')}</Button>
          <Button onClick={() => void signOut()}>{t('mcp-connectors:signOut')}</Button>
        </>
      )}
      {note && (
        <p
          className={note.ok ? 'muted mcp-oauth-note' : 'field-error mcp-oauth-note'}
          role={note.ok ? 'status' : 'alert'}
        >
          {note.text}
        </p>
      )}
    </div>
  );
}

// The browser bridge's entry: its server runs, but only its own tools tell whether the extension
// behind it answers.
const BRIDGE_NAME = 'Velmo Browser MCP';

function BridgeExtensionStatus() {
  const t = useT();
  const check = useAsync(() => service('mcp').checkBrowserExtensionConnected(), []);
  const connected = check.loading ? undefined : check.data === true;
  return (
    <div
      className="mcp-bridge"
      data-connected={connected === undefined ? undefined : String(connected)}
    >
      <span className="muted" role="status">
        {connected === undefined
          ? t('mcp-connectors:bridgeChecking')
          : connected
            ? t('mcp-connectors:bridgeConnected')
            : t('mcp-connectors:bridgeNotConnected')}
      </span>
      <Button onClick={check.reload} disabled={check.loading}>
        {t('mcp-connectors:bridgeCheckAgain')}
      </Button>
    </div>
  );
}

export default function ConnectorsPage() {
  const t = useT();
  const config = useAsync(loadDocument, []);
  const [editing, setEditing] = useState<string | null | undefined>(undefined); // null: a new one
  const [startErrors, setStartErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  // The switch shows what the user asked for while the host works on it.
  const [wanted, setWanted] = useState<Record<string, boolean>>({});
  const [failure, setFailure] = useState<string | null>(null);
  // What became of the last server added.
  const [added, setAdded] = useState<{ name: string; active: boolean } | null>(null);
  useHostEvent('mcp-update', () => config.reload());
  // Starts, stops and listings announce themselves; each announcement re-reads the statuses.
  const statuses = useAsync(() => service('mcp').getServerStatuses(), []);
  useHostEvent('mcp-status-update', () => statuses.reload());
  const statusOf = (name: string) => statuses.data?.find((s) => s.name === name);
  // What each running server offers; asked again whenever a server starts or stops.
  const tools = useAsync(() => service('mcp').getTools(), []);
  useHostEvent('mcp-update', () => tools.reload());
  const toolsOf = (name: string) =>
    (tools.data?.tools ?? []).filter((tool) => tool.server === name);
  // A fresh document carries the switches' real states.
  useEffect(() => setWanted({}), [config.data]);

  const doc = config.data;
  const views = doc ? describeEntries(doc) : [];

  // Every change reads the document afresh, changes one entry and saves the whole document.
  async function change(fn: (d: McpDocument) => void): Promise<void> {
    const fresh = await loadDocument();
    fn(fresh);
    await save(fresh);
  }

  async function setActive(name: string, active: boolean) {
    setBusy(name);
    setWanted((w) => ({ ...w, [name]: active }));
    setFailure(null);
    try {
      let entry: unknown;
      await change((d) => {
        const e = d.mcpServers[name];
        if (e) {
          e.active = active;
          entry = e;
        }
      });
      if (active) {
        try {
          await service('mcp').activateServer(name, entry);
          setStartErrors(({ [name]: _gone, ...rest }) => rest);
        } catch (e) {
          setStartErrors((s) => ({ ...s, [name]: errorText(e) }));
        }
      } else {
        await service('mcp').deactivateServer(name);
        setStartErrors(({ [name]: _gone, ...rest }) => rest);
      }
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(null);
      config.reload();
      statuses.reload();
      tools.reload();
    }
  }

  // A fresh sign-in reaches a running server only on its next connection: an active entry is
  // started again with the stored session.
  async function reconnect(name: string): Promise<void> {
    try {
      const entry = (await loadDocument()).mcpServers[name];
      if (entry && entry.active !== false) {
        await service('mcp').activateServer(name, entry);
        setStartErrors(({ [name]: _gone, ...rest }) => rest);
      }
    } catch (e) {
      setStartErrors((s) => ({ ...s, [name]: errorText(e) }));
    } finally {
      statuses.reload();
      tools.reload();
    }
  }

  async function remove(name: string) {
    setFailure(null);
    try {
      const wasActive = doc?.mcpServers[name]?.active !== false;
      await change((d) => {
        delete d.mcpServers[name];
      });
      if (wasActive) await service('mcp').deactivateServer(name);
    } catch (e) {
      setFailure(errorText(e));
    }
    config.reload();
  }

  async function submit(
    previousName: string | null,
    form: EntryForm,
    activate: boolean,
  ): Promise<string | null> {
    let fault: string | null = null;
    let saved: Entry | undefined;
    try {
      await change((d) => {
        const previous = previousName ? d.mcpServers[previousName] : undefined;
        const entry = entryFromForm(form, previous);
        if (typeof entry === 'string') {
          fault = entry;
          throw new Error(entry);
        }
        if (activate) entry.active = true;
        if (previousName && previousName !== form.name) delete d.mcpServers[previousName];
        d.mcpServers[form.name] = entry;
        saved = entry;
      });
    } catch (e) {
      return fault ?? errorText(e);
    }
    setEditing(undefined);
    if (previousName === null) setAdded({ name: form.name, active: activate });
    if (activate) {
      setBusy(form.name);
      try {
        await service('mcp').activateServer(form.name, saved);
        setStartErrors(({ [form.name]: _gone, ...rest }) => rest);
      } catch (e) {
        setStartErrors((s) => ({ ...s, [form.name]: errorText(e) }));
      } finally {
        setBusy(null);
        statuses.reload();
        tools.reload();
      }
    }
    config.reload();
    return null;
  }

  return (
    <div className="page connectors-page">
      <PageHeader title={t('mcp-connectors:title')}>
        <Button onClick={() => setEditing(null)}>{t('mcp-connectors:add')}</Button>
        <Button
          onClick={() =>
            service('mcp')
              .restartServers()
              .then(config.reload, (e: unknown) => setFailure(errorText(e)))
          }
        >
          {t('mcp-connectors:restartAll')}
        </Button>
      </PageHeader>
      <ErrorNotice error={config.error ?? failure} onRetry={config.reload} />
      {config.loading && !doc && <Loading />}
      {editing !== undefined && (
        <Section title={editing ?? t('mcp-connectors:add')}>
          <ServerForm
            key={editing ?? ''}
            isNew={editing === null}
            initial={formFromEntry(editing ?? '', editing ? doc?.mcpServers[editing] : undefined)}
            taken={(n) => !!doc && n in doc.mcpServers}
            onSubmit={(form, activate) => submit(editing, form, activate)}
            onCancel={() => setEditing(undefined)}
          />
        </Section>
      )}
      {added && !added.active && views.some((v) => v.name === added.name && !v.active) && (
        <p className="muted mcp-added" role="status">
          {t('mcp-connectors:addedInactive', { name: added.name })}
        </p>
      )}
      <Section title={t('mcp-connectors:servers')}>
        <table className="table mcp-servers">
          <tbody>
            {views.map((v) => (
              <tr key={v.name} data-server={v.name}>
                <td>
                  <strong>{v.name}</strong>
                  <div className="muted">{v.transport}</div>
                  <ServerStatus status={statusOf(v.name)} />
                  {v.name === BRIDGE_NAME && statusOf(v.name)?.status === 'connected' && (
                    <BridgeExtensionStatus />
                  )}
                  {toolsOf(v.name).length > 0 && (
                    <ul className="mcp-tools" aria-label={t('mcp-connectors:tools')}>
                      {toolsOf(v.name).map((tool) => (
                        <li key={tool.name} title={tool.description ?? undefined}>
                          <code>{tool.name}</code>
                        </li>
                      ))}
                    </ul>
                  )}
                </td>
                <td>
                  <code className="mcp-target">{v.target}</code>
                  {[
                    ...v.envNames.map((n) => `${n}=${MASK}`),
                    ...v.headerNames.map((n) => `${n}: ${MASK}`),
                  ].map((line) => (
                    <div key={line} className="mono muted">
                      {line}
                    </div>
                  ))}
                  {(startErrors[v.name] ?? statusOf(v.name)?.error) && (
                    <pre className="field-error mcp-start-error" role="alert">
                      {t('mcp-connectors:startError')}:{' '}
                      {startErrors[v.name] ?? statusOf(v.name)?.error}
                    </pre>
                  )}
                </td>
                <td className="mono">{v.timeout ?? t('mcp-connectors:defaultTimeout')}</td>
                <td>
                  <Toggle
                    label={t('mcp-connectors:active')}
                    checked={wanted[v.name] ?? v.active}
                    disabled={busy === v.name}
                    onChange={(on) => void setActive(v.name, on)}
                  />
                </td>
                <td>
                  <Button onClick={() => setEditing(v.name)}>{t('mcp-connectors:edit')}</Button>
                  <Button onClick={() => void remove(v.name)}>{t('mcp-connectors:delete')}</Button>
                  {(v.transport === 'http' || v.transport === 'sse') && v.target && (
                    <SignInControls
                      name={v.name}
                      url={v.target}
                      onSignedIn={() => reconnect(v.name)}
                    />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
    </div>
  );
}
