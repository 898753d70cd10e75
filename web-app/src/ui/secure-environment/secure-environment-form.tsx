import { useEffect, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { reportFacts, useCoreState } from '../../state/core-state/core-state';
import {
  addFolder,
  emptyEnvironment,
  environmentOf,
  mcpServerNames,
  removeFolder,
  setFolderEdit,
  toggleServer,
  type SecureEnvironment,
} from '../../state/projects/secure-environment';
import { service } from '../../state/services/hub';
import { Button, ErrorNotice, Loading, Section, Toggle } from '../components';
import { useT } from '../i18n';

/**
 * The core's latest report of the project's environment, beside it. A secure environment is
 * known by the id of its project, so the core's report under that id is this environment's.
 */
function EnvironmentReport({ projectId }: { projectId: string }) {
  const t = useT();
  const facts = reportFacts(
    useCoreState((s) => s.environments[projectId]),
    projectId,
  );
  if (facts.length === 0) return null;
  return (
    <p className="muted environment-report" data-environment={projectId}>
      {t('tools:secureEnvironment.coreReport')}{' '}
      <span className="mono">{facts.map((f) => `${f.name}: ${f.value}`).join(' · ')}</span>
    </p>
  );
}

/**
 * A project's secure environment: its folders (each with an edit switch), the network switch and
 * the MCP servers its threads may call. Saved whole with secure_env_set; a refusal shows the
 * host's text and keeps the form as it is.
 */
export function SecureEnvironmentForm({
  projectId,
  onStored,
}: {
  projectId: string;
  /** The environment as the host holds it, after loading and after each save. */
  onStored?: (environment: SecureEnvironment | null) => void;
}) {
  const t = useT();
  const [env, setEnv] = useState<SecureEnvironment | null>(null);
  const [stored, setStored] = useState(false);
  const [servers, setServers] = useState<string[]>([]);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setEnv(null);
    void service('chatExec')
      .listSecureEnvironments()
      .then((listed) => {
        if (!live) return;
        const entry = environmentOf(listed, projectId);
        setStored(entry !== null);
        setEnv(entry ?? emptyEnvironment());
        onStored?.(entry);
      })
      .catch((e: unknown) => {
        if (!live) return;
        setError(errorText(e));
        setEnv(emptyEnvironment());
      });
    void service('mcp')
      .getConfigs()
      .then((configs) => live && setServers(mcpServerNames(configs)))
      .catch(() => live && setServers([]));
    return () => {
      live = false;
    };
    // onStored is a notification only; a new callback does not reload the form.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId]);

  if (env === null) return <Loading />;
  const change = (next: SecureEnvironment) => {
    setEnv(next);
    setSaved(false);
  };
  const store = async (next: SecureEnvironment | null) => {
    setBusy(true);
    try {
      await service('chatExec').setSecureEnvironment(projectId, next);
      setError(null);
      setSaved(true);
      setStored(next !== null);
      if (next === null) setEnv(emptyEnvironment());
      onStored?.(next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const browse = async () => {
    const chosen = await service('dialog')
      .open({ directory: true, multiple: false, title: t('tools:secureEnvironment.chooseFolder') })
      .catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) change(addFolder(env, path));
  };
  const offered = [...servers, ...env.allowedMcpServers.filter((s) => !servers.includes(s))];

  return (
    <Section title={t('tools:secureEnvironment.title')}>
      <EnvironmentReport projectId={projectId} />
      <form
        className="secure-env-form"
        aria-label={t('tools:secureEnvironment.title')}
        onSubmit={(e) => {
          e.preventDefault();
          void store(env);
        }}
      >
        <h3>{t('tools:secureEnvironment.folders')}</h3>
        {env.folders.length === 0 && (
          <p className="muted">{t('tools:secureEnvironment.noFolders')}</p>
        )}
        <ul className="secure-env-folders">
          {env.folders.map((folder, index) => (
            <li key={folder.path} className="row" data-folder={folder.path}>
              <span className="mono">{folder.path}</span>
              <Toggle
                label={t('tools:secureEnvironment.canEdit')}
                checked={folder.canEdit}
                onChange={(on) => change(setFolderEdit(env, index, on))}
              />
              <Button onClick={() => change(removeFolder(env, index))}>
                {t('tools:secureEnvironment.removeFolder')}
              </Button>
            </li>
          ))}
        </ul>
        <div className="row">
          <input
            name="folder"
            aria-label={t('tools:secureEnvironment.folderPath')}
            placeholder={t('tools:secureEnvironment.folderPath')}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <Button
            disabled={!draft.trim()}
            onClick={() => {
              change(addFolder(env, draft));
              setDraft('');
            }}
          >
            {t('tools:secureEnvironment.addFolder')}
          </Button>
          <Button onClick={() => void browse()}>{t('tools:secureEnvironment.browse')}</Button>
        </div>
        <Toggle
          label={t('tools:secureEnvironment.network')}
          checked={env.network}
          onChange={(on) => change({ ...env, network: on })}
        />
        <h3>{t('tools:secureEnvironment.servers')}</h3>
        {offered.length === 0 && <p className="muted">{t('tools:secureEnvironment.noServers')}</p>}
        <div className="secure-env-servers">
          {offered.map((name) => (
            <Toggle
              key={name}
              label={name}
              checked={env.allowedMcpServers.includes(name)}
              onChange={(on) => change(toggleServer(env, name, on, servers))}
            />
          ))}
        </div>
        <ErrorNotice error={error} />
        {saved && !error && <p className="muted">{t('tools:secureEnvironment.saved')}</p>}
        <div className="row">
          <Button type="submit" variant="primary" disabled={busy}>
            {t('tools:secureEnvironment.save')}
          </Button>
          {stored && (
            <Button variant="danger" disabled={busy} onClick={() => void store(null)}>
              {t('tools:secureEnvironment.remove')}
            </Button>
          )}
        </div>
      </form>
    </Section>
  );
}
