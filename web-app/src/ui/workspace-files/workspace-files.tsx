import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  formatSize,
  parentOf,
  workspace,
  type WorkspaceEntry,
  type WorkspaceFile,
  type WorkspaceRoot,
  type WorkspaceText,
} from '../../state/agent/workspace-files';
import { Button, Empty, ErrorNotice, Loading, Section } from '../components';
import { useT } from '../i18n';

interface Opened {
  file: WorkspaceFile;
  text: WorkspaceText | null;
  error: string | null;
}

/**
 * Browses an agent workspace: the default Agent workspace or one of `folders`, one folder at a
 * time, and shows a file's details and text. Every call names the root by its path and its
 * identifier, so a root that moved is refused rather than read elsewhere.
 */
export function WorkspaceFiles({ folders }: { folders: string[] }) {
  const t = useT();
  const [choice, setChoice] = useState('');
  const [root, setRoot] = useState<WorkspaceRoot | null>(null);
  const [dir, setDir] = useState('');
  const [entries, setEntries] = useState<WorkspaceEntry[] | null>(null);
  const [opened, setOpened] = useState<Opened | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (choice && !folders.includes(choice)) setChoice('');
  }, [folders, choice]);

  useEffect(() => {
    let live = true;
    setRoot(null);
    setDir('');
    setOpened(null);
    workspace.root(choice || undefined).then(
      (r) => live && (setRoot(r), setError(null)),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [choice]);

  const list = useCallback(async () => {
    if (!root) return;
    setEntries(null);
    try {
      setEntries(await workspace.list(root, dir));
      setError(null);
    } catch (e) {
      setEntries([]);
      setError(errorText(e));
    }
  }, [root, dir]);

  useEffect(() => {
    void list();
  }, [list]);

  const open = async (entry: WorkspaceEntry) => {
    if (!root) return;
    if (entry.kind === 'directory') {
      setOpened(null);
      setDir(entry.path);
      return;
    }
    try {
      const file = await workspace.stat(root, entry.path);
      setOpened({ file, text: null, error: null });
      try {
        const text = await workspace.readText(root, entry.path);
        setOpened({ file, text, error: null });
      } catch (e) {
        setOpened({ file, text: null, error: errorText(e) });
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Section title={t('tools:workspaceFiles.title')}>
      <div className="row workspace-files-head">
        <select
          aria-label={t('tools:workspaceFiles.root')}
          value={choice}
          onChange={(e) => setChoice(e.target.value)}
        >
          <option value="">{t('tools:workspaceFiles.defaultRoot')}</option>
          {folders.map((f) => (
            <option key={f} value={f}>
              {f}
            </option>
          ))}
        </select>
        {root && (
          <span className="mono workspace-files-path">
            {dir ? `${root.name}/${dir}` : root.name}
          </span>
        )}
        {dir && (
          <Button onClick={() => setDir(parentOf(dir))}>{t('tools:workspaceFiles.up')}</Button>
        )}
        <Button onClick={() => void list()}>{t('tools:workspaceFiles.refresh')}</Button>
      </div>
      <ErrorNotice error={error} />
      {root && entries === null && <Loading />}
      {entries?.length === 0 && !error && <Empty text={t('tools:workspaceFiles.empty')} />}
      {entries && entries.length > 0 && (
        <table className="workspace-files">
          <tbody>
            {entries.map((e) => (
              <tr key={e.path} data-entry={e.path} className={`workspace-entry-${e.kind}`}>
                <td>
                  <button
                    type="button"
                    className="link"
                    disabled={e.kind === 'unknown'}
                    onClick={() => void open(e)}
                  >
                    {e.kind === 'directory' ? `${e.name}/` : e.name}
                  </button>
                </td>
                <td className="muted">{formatSize(e.size)}</td>
                <td className="muted">
                  {e.modifiedMs === null ? '' : new Date(e.modifiedMs).toLocaleString()}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {opened && (
        <div className="workspace-file" aria-label={opened.file.path}>
          <h3 className="mono">{opened.file.path}</h3>
          <p className="muted mono">
            {opened.file.absolutePath} · {formatSize(opened.file.size)}
          </p>
          <ErrorNotice error={opened.error} />
          {opened.text && <pre className="workspace-file-text">{opened.text.content}</pre>}
          {opened.text?.truncated && <p className="muted">{t('tools:workspaceFiles.truncated')}</p>}
        </div>
      )}
    </Section>
  );
}
