import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import {
  exportFileName,
  isOffered,
  rowActions,
  skillsHost,
  type SkillDetail,
  type SkillListEntry,
  type SkillRequest,
} from '../../state/skills/skills';
import {
  Button,
  Empty,
  ErrorNotice,
  Field,
  Loading,
  PageHeader,
  Section,
  Toggle,
} from '../../ui/components';
import { MarkdownView } from '../../ui/markdown-view';
import { useT } from '../../ui/i18n';

type Panel =
  | { kind: 'create' }
  | { kind: 'edit'; detail: SkillDetail }
  | { kind: 'view'; detail: SkillDetail };

function SkillForm({
  initial,
  editing,
  onSubmit,
  onCancel,
}: {
  initial: SkillRequest;
  editing: boolean;
  onSubmit: (request: SkillRequest) => Promise<string | null>;
  onCancel: () => void;
}) {
  const t = useT();
  const [form, setForm] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (change: Partial<SkillRequest>) => setForm((f) => ({ ...f, ...change }));
  return (
    <form
      className="skill-form"
      aria-label={
        editing ? t('tools:skills.editTitle', { name: initial.name }) : t('tools:skills.new')
      }
      onSubmit={(e) => {
        e.preventDefault();
        setBusy(true);
        void onSubmit(form).then((fault) => {
          setError(fault);
          setBusy(false);
        });
      }}
    >
      <Field label={t('tools:skills.name')}>
        <input
          name="name"
          value={form.name}
          readOnly={editing}
          onChange={(e) => set({ name: e.target.value })}
        />
      </Field>
      <Field label={t('tools:skills.description')}>
        <textarea
          name="description"
          rows={2}
          value={form.description}
          onChange={(e) => set({ description: e.target.value })}
        />
      </Field>
      <Field label={t('tools:skills.instructions')}>
        <textarea
          name="instructions"
          rows={12}
          value={form.instructions}
          onChange={(e) => set({ instructions: e.target.value })}
        />
      </Field>
      {error && (
        <pre className="field-error skill-form-error" role="alert">
          {error}
        </pre>
      )}
      <Button type="submit" variant="primary" disabled={busy}>
        {editing ? t('tools:skills.save') : t('tools:skills.create')}
      </Button>
      <Button type="button" onClick={onCancel}>
        {t('tools:skills.cancel')}
      </Button>
    </form>
  );
}

function SkillRow({
  row,
  switching,
  checked,
  onToggle,
  onView,
  onEdit,
  onExport,
  onDelete,
}: {
  row: SkillListEntry;
  switching: boolean;
  checked: boolean;
  onToggle: (on: boolean) => void;
  onView: () => void;
  onEdit: () => void;
  onExport: () => void;
  onDelete: () => Promise<void>;
}) {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const can = rowActions(row);
  return (
    <tr data-skill={row.name} className={row.error ? 'skill-issue' : undefined}>
      <td>
        <strong>{row.name}</strong>
        {row.error === null && (
          <div className="muted">{t('tools:skills.version', { version: row.version })}</div>
        )}
        <div className="skill-flags">
          {row.reserved && (
            <span className="badge skill-built-in">{t('tools:skills.builtIn')}</span>
          )}
          {row.dangerous && (
            <span className="badge skill-dangerous">{t('tools:skills.dangerous')}</span>
          )}
          {row.error === null && !row.compatible && (
            <span className="badge skill-incompatible">{t('tools:skills.incompatible')}</span>
          )}
        </div>
      </td>
      <td>
        {row.description && <div className="skill-description">{row.description}</div>}
        {row.platforms && (
          <div className="muted skill-platforms">
            {t('tools:skills.platforms')}:{' '}
            {row.platforms.length ? row.platforms.join(', ') : t('tools:skills.noPlatforms')}
          </div>
        )}
        {row.requiresTools.length > 0 && (
          <div className="muted mono">
            {t('tools:skills.requiresTools')}: {row.requiresTools.join(', ')}
          </div>
        )}
        {row.requiresScripts.length > 0 && (
          <div className="muted mono">
            {t('tools:skills.requiresScripts')}: {row.requiresScripts.join(', ')}
          </div>
        )}
        {row.unavailableReasons.length > 0 && (
          <ul className="skill-unavailable">
            {row.unavailableReasons.map((reason) => (
              <li key={reason}>{reason}</li>
            ))}
          </ul>
        )}
        {row.error !== null && (
          <pre className="field-error skill-error" role="alert">
            {row.error}
          </pre>
        )}
        {row.error === null && (
          <div className="muted skill-offered">
            {isOffered(row) ? t('tools:skills.offered') : t('tools:skills.notOffered')}
          </div>
        )}
      </td>
      <td>
        {can.toggle && (
          <Toggle
            label={t('tools:skills.enabled')}
            checked={checked}
            disabled={switching}
            onChange={onToggle}
          />
        )}
      </td>
      <td className="skill-actions">
        <Button onClick={onView}>{t('tools:skills.view')}</Button>
        {can.edit && <Button onClick={onEdit}>{t('tools:skills.edit')}</Button>}
        {can.exportable && <Button onClick={onExport}>{t('tools:skills.export')}</Button>}
        {can.remove && !confirming && (
          <Button onClick={() => setConfirming(true)}>{t('tools:skills.delete')}</Button>
        )}
        {confirming && (
          <span className="skill-confirm" role="group">
            <span>{t('tools:skills.confirmDelete', { name: row.name })}</span>
            <Button
              variant="primary"
              onClick={() => void onDelete().finally(() => setConfirming(false))}
            >
              {t('tools:skills.confirm')}
            </Button>
            <Button onClick={() => setConfirming(false)}>{t('tools:skills.cancel')}</Button>
          </span>
        )}
      </td>
    </tr>
  );
}

export function SkillsPage() {
  const t = useT();
  const [rows, setRows] = useState<SkillListEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [panel, setPanel] = useState<Panel | null>(null);
  const [switching, setSwitching] = useState<string | null>(null);
  // The switch shows what the user asked for while the host works on it.
  const [wanted, setWanted] = useState<Record<string, boolean>>({});

  const load = useCallback(async (refresh: boolean) => {
    try {
      const fresh = await (refresh ? skillsHost.refresh() : skillsHost.list());
      setRows(fresh);
      setWanted({});
      setLoadError(null);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load(false);
  }, [load]);

  // Runs one host action; its error shows as the host wrote it.
  async function act(action: () => Promise<unknown>): Promise<boolean> {
    setFailure(null);
    setNotice(null);
    try {
      await action();
      return true;
    } catch (e) {
      setFailure(errorText(e));
      return false;
    }
  }

  async function toggle(name: string, enabled: boolean) {
    setSwitching(name);
    setWanted((w) => ({ ...w, [name]: enabled }));
    await act(() => skillsHost.setEnabled(name, enabled));
    setSwitching(null);
    await load(false);
  }

  async function view(name: string, then: (detail: SkillDetail) => Panel) {
    await act(async () => setPanel(then(await skillsHost.get(name))));
  }

  async function submit(request: SkillRequest, editing: boolean): Promise<string | null> {
    try {
      const detail = await (editing ? skillsHost.update(request) : skillsHost.create(request));
      setPanel({ kind: 'view', detail });
      await load(false);
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  async function remove(name: string) {
    if (await act(() => skillsHost.remove(name))) {
      setPanel((p) => (p && p.kind !== 'create' && p.detail.name === name ? null : p));
      await load(false);
    }
  }

  async function importSkill(directory: boolean) {
    await act(async () => {
      const picked = await service('dialog').open(
        directory
          ? { directory: true, multiple: false, title: t('tools:skills.importFolder') }
          : {
              multiple: false,
              title: t('tools:skills.importFile'),
              filters: [{ name: t('tools:skills.fileFilter'), extensions: ['skill', 'zip', 'md'] }],
            },
      );
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const detail = await skillsHost.importFrom(path);
      setPanel({ kind: 'view', detail });
      setNotice(t('tools:skills.imported', { name: detail.name }));
      await load(false);
    });
  }

  async function exportSkill(name: string) {
    await act(async () => {
      const path = await service('dialog').save({
        defaultPath: exportFileName(name),
        filters: [{ name: t('tools:skills.archiveFilter'), extensions: ['skill'] }],
      });
      if (!path) return;
      await skillsHost.exportTo(name, path);
      setNotice(t('tools:skills.exported', { path }));
    });
  }

  return (
    <div className="page skills-page">
      <PageHeader title={t('tools:skills.title')}>
        <Button onClick={() => setPanel({ kind: 'create' })}>{t('tools:skills.new')}</Button>
        <Button onClick={() => void importSkill(false)}>{t('tools:skills.importFile')}</Button>
        <Button onClick={() => void importSkill(true)}>{t('tools:skills.importFolder')}</Button>
        <Button onClick={() => void load(true)}>{t('tools:skills.refresh')}</Button>
      </PageHeader>
      <ErrorNotice error={loadError ?? failure} onRetry={() => void load(true)} />
      {notice && (
        <p className="muted skill-notice" role="status">
          {notice}
        </p>
      )}
      {rows === null && !loadError && <Loading />}
      {panel?.kind === 'create' && (
        <Section title={t('tools:skills.new')}>
          <SkillForm
            initial={{ name: '', description: '', instructions: '' }}
            editing={false}
            onSubmit={(r) => submit(r, false)}
            onCancel={() => setPanel(null)}
          />
        </Section>
      )}
      {panel?.kind === 'edit' && (
        <Section title={t('tools:skills.editTitle', { name: panel.detail.name })}>
          <SkillForm
            key={panel.detail.name}
            initial={{
              name: panel.detail.name,
              description: panel.detail.description,
              instructions: panel.detail.body,
            }}
            editing
            onSubmit={(r) => submit(r, true)}
            onCancel={() => setPanel(null)}
          />
        </Section>
      )}
      {panel?.kind === 'view' && (
        <Section title={panel.detail.name}>
          <div className="skill-detail" data-skill-detail={panel.detail.name}>
            {panel.detail.description && <p className="muted">{panel.detail.description}</p>}
            {panel.detail.error !== null && (
              <pre className="field-error" role="alert">
                {panel.detail.error}
              </pre>
            )}
            <MarkdownView source={panel.detail.body} />
            <Button onClick={() => setPanel(null)}>{t('tools:skills.close')}</Button>
          </div>
        </Section>
      )}
      <Section title={t('tools:skills.title')}>
        {rows && rows.length === 0 && <Empty text={t('tools:skills.empty')} />}
        {rows && rows.length > 0 && (
          <table className="table skills">
            <tbody>
              {rows.map((row) => (
                <SkillRow
                  key={`${row.name}\u0000${row.error ?? ''}`}
                  row={row}
                  switching={switching === row.name}
                  checked={wanted[row.name] ?? row.enabled}
                  onToggle={(on) => void toggle(row.name, on)}
                  onView={() => void view(row.name, (detail) => ({ kind: 'view', detail }))}
                  onEdit={() => void view(row.name, (detail) => ({ kind: 'edit', detail }))}
                  onExport={() => void exportSkill(row.name)}
                  onDelete={() => remove(row.name)}
                />
              ))}
            </tbody>
          </table>
        )}
      </Section>
    </div>
  );
}
