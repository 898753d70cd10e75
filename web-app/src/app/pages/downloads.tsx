import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { downloadOptions, downloads } from '../../state/downloads/download-manager';
import { NotEnoughSpaceError } from '../../state/downloads/disk-space';
import { baseName } from '../../state/local-models/local-models';
import {
  canResume,
  downloadPercent,
  formatBytes,
  type DownloadTask,
} from '../../state/downloads/downloads';
import { Button, Empty, ErrorNotice } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { Link } from '../router';

function TaskRow({ task }: { task: DownloadTask }) {
  const t = useT();
  const [error, setError] = useState<string | null>(null);
  const percent = downloadPercent(task);
  const active =
    task.status === 'running' || task.status === 'verifying' || task.status === 'unpacking';
  const act = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((e: unknown) =>
      setError(e instanceof NotEnoughSpaceError ? t(e.text.key, e.text.params) : errorText(e)),
    );
  };
  return (
    <li className="card download" data-task={task.taskId}>
      <div className="row">
        <strong className="mono">{task.modelId}</strong>
        <span className="download-status">{t(`downloads:status.${task.status}`)}</span>
        {task.stage && (
          <span className="muted">
            {t(`downloads:stage.${task.stage.kind}`, {
              attempt: task.stage.attempt,
              max: task.stage.maxAttempts,
              defaultValue: task.stage.kind,
            })}
          </span>
        )}
      </div>
      <progress
        max={100}
        value={percent ?? undefined}
        aria-label={t('downloads:progress', { model: task.modelId })}
      />
      <div className="row muted">
        <span className="download-bytes">
          {task.total
            ? `${formatBytes(task.transferred)} / ${formatBytes(task.total)} (${percent}%)`
            : formatBytes(task.transferred)}
        </span>
        <span className="mono">{task.files.map((f) => baseName(f.save_path)).join(', ')}</span>
      </div>
      <ErrorNotice error={task.status === 'failed' ? (task.error ?? null) : null} />
      <ErrorNotice error={error} />
      <div className="row">
        {active && (
          <Button variant="danger" onClick={() => act(() => downloads().cancel(task.taskId))}>
            {t('downloads:cancel')}
          </Button>
        )}
        {canResume(task) && (
          <Button
            variant="primary"
            onClick={() => act(() => downloads().resume(task.taskId, downloadOptions()))}
          >
            {t('downloads:resume')}
          </Button>
        )}
        {task.status === 'done' && (
          <Link to="/settings/providers/llamacpp">{t('downloads:openLocalModels')}</Link>
        )}
        {!active && (
          <Button onClick={() => downloads().dismiss(task.taskId)}>{t('downloads:dismiss')}</Button>
        )}
      </div>
    </li>
  );
}

export default function DownloadsPage() {
  const t = useT();
  const tasks = downloads().store((s) => s.tasks);
  const list = Object.values(tasks);
  return (
    <div className="page downloads">
      <h1>{t('downloads:title')}</h1>
      {list.length === 0 && <Empty text={t('downloads:empty')} />}
      <ul className="plain-list">
        {list.map((task) => (
          <TaskRow key={task.taskId} task={task} />
        ))}
      </ul>
    </div>
  );
}
