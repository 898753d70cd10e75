/**
 * The page's model downloads: one task per model, followed through its download-<taskId>
 * events, cancelled and resumed through the host's download commands. Tasks that did not finish
 * are kept in local storage, so that they can be resumed after the page reloads.
 */
import { errorText } from '../../protocol/errors';
import { manifestFor, type ModelManifest } from '../local-models/model-manifest';
import { createStore } from '../stores/store';
import { checkFreeSpace, formatBytes, type SpaceHost } from './disk-space';
import {
  downloadHeaders,
  downloadItems,
  downloadTaskId,
  readPlan,
  writePlan,
  type DownloadPlan,
  type PlannedFile,
} from './download-plan';

export interface DownloadStage {
  kind: string;
  attempt: number;
  maxAttempts: number;
}

/** The record of a download-<taskId> event. */
export interface DownloadEvent {
  transferred: number;
  total: number;
  stage?: DownloadStage;
}

export type DownloadStatus =
  'running' | 'verifying' | 'unpacking' | 'done' | 'cancelled' | 'failed' | 'interrupted';

export interface DownloadTask {
  taskId: string;
  modelId: string;
  files: PlannedFile[];
  status: DownloadStatus;
  transferred: number;
  total: number;
  stage?: DownloadStage;
  error?: string;
  /** The page's estimate of the whole download in bytes, when the plan's sizes are unknown. */
  expected?: number;
}

/** A task takes the latest event as it stands: bytes can go down when a file restarts. */
export function applyDownloadEvent(task: DownloadTask, event: DownloadEvent): DownloadTask {
  if (event.stage) return { ...task, stage: event.stage };
  const next: DownloadTask = { ...task, transferred: event.transferred, total: event.total };
  delete next.stage;
  return next;
}

/** Percent done, or null while the total is unknown. */
export function downloadPercent(task: Pick<DownloadTask, 'transferred' | 'total'>): number | null {
  if (!task.total) return null;
  return Math.max(0, Math.min(100, Math.floor((task.transferred / task.total) * 100)));
}

export { formatBytes };

export function canResume(task: DownloadTask): boolean {
  return task.status === 'cancelled' || task.status === 'failed' || task.status === 'interrupted';
}

export const INTERRUPTED_KEY = 'quorix-interrupted-downloads';

type Saved = Pick<
  DownloadTask,
  'taskId' | 'modelId' | 'files' | 'status' | 'transferred' | 'total' | 'error' | 'expected'
>;

/** The kept tasks; a task that was running when the page went away is interrupted now. */
export function loadKeptTasks(storage: Storage = localStorage): Record<string, DownloadTask> {
  try {
    const parsed = JSON.parse(storage.getItem(INTERRUPTED_KEY) ?? '[]') as unknown;
    if (!Array.isArray(parsed)) return {};
    const out: Record<string, DownloadTask> = {};
    for (const raw of parsed as Partial<Saved>[]) {
      if (typeof raw?.taskId !== 'string' || typeof raw.modelId !== 'string') continue;
      if (!Array.isArray(raw.files)) continue;
      const status: DownloadStatus =
        raw.status === 'cancelled' || raw.status === 'failed' ? raw.status : 'interrupted';
      out[raw.taskId] = {
        taskId: raw.taskId,
        modelId: raw.modelId,
        files: raw.files,
        status,
        transferred: Number(raw.transferred) || 0,
        total: Number(raw.total) || 0,
        ...(typeof raw.error === 'string' ? { error: raw.error } : {}),
        ...(typeof raw.expected === 'number' && raw.expected > 0 ? { expected: raw.expected } : {}),
      };
    }
    return out;
  } catch {
    return {};
  }
}

export function keepTasks(tasks: Record<string, DownloadTask>, storage: Storage = localStorage) {
  const kept: Saved[] = Object.values(tasks)
    .filter((t) => t.status !== 'done')
    .map(({ taskId, modelId, files, status, transferred, total, error, expected }) => ({
      taskId,
      modelId,
      files,
      status,
      transferred,
      total,
      ...(error !== undefined ? { error } : {}),
      ...(expected !== undefined ? { expected } : {}),
    }));
  try {
    if (kept.length) storage.setItem(INTERRUPTED_KEY, JSON.stringify(kept));
    else storage.removeItem(INTERRUPTED_KEY);
  } catch {
    // Without storage an unfinished download is simply not offered for resuming after a reload.
  }
}

/** The host commands and events a download uses. */
export interface DownloadHost {
  downloadFiles(args: {
    items: Record<string, unknown>[];
    taskId: string;
    headers: Record<string, string>;
    resume: boolean;
  }): Promise<unknown>;
  cancel(taskId: string): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
  /** The space queries; without them a download starts unmeasured and the host alone guards. */
  space?: SpaceHost;
  /** Unpacks a downloaded ZIP archive (absolute paths), reporting on download-<taskId>. */
  extractZip?(args: {
    archive: string;
    outputDir: string;
    taskId: string;
    removeArchive: boolean;
  }): Promise<{ files: number; bytes: number }>;
  /** The data folder, to which the plan's paths are relative. */
  dataFolder?(): Promise<string>;
  /** Records the finished download beside the model (folder relative to the data folder). */
  writeManifest?(folder: string, manifest: ModelManifest): Promise<void>;
}

/** A planned file that is a ZIP archive, unpacked where it was saved once it is downloaded. */
export function isZipArchive(file: Pick<PlannedFile, 'save_path'>): boolean {
  return /\.zip$/i.test(file.save_path);
}

export function parentOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at > 0 ? path.slice(0, at) : '';
}

/** A path relative to the data folder, made absolute (extract_zip takes absolute paths only). */
export function inDataFolder(dataFolder: string, relative: string): string {
  const sep = dataFolder.includes('\\') && !dataFolder.includes('/') ? '\\' : '/';
  const parts = relative.split(/[/\\]+/).filter(Boolean);
  return [dataFolder.replace(/[/\\]+$/, ''), ...parts].join(sep);
}

export interface DownloadOptions {
  proxy?: Record<string, unknown>;
  hubToken?: string;
  /** The whole download's size in bytes as far as the page knows it (0 or absent: unknown). */
  expectedBytes?: number;
}

/** The bytes a download is expected to take: the plan's own sizes, else the page's estimate. */
export function expectedSize(files: PlannedFile[], estimate = 0): number {
  const known = files.reduce((sum, f) => sum + (f.size > 0 ? f.size : 0), 0);
  return files.every((f) => f.size > 0) ? known : Math.max(known, estimate);
}

interface DownloadsState {
  tasks: Record<string, DownloadTask>;
}

export class DownloadManager {
  readonly store = createStore<DownloadsState>(() => ({ tasks: {} }));
  private readonly cancelRequested = new Set<string>();
  private readonly host: DownloadHost;
  private readonly storage: Storage | undefined;

  constructor(host: DownloadHost, storage?: Storage) {
    this.host = host;
    this.storage = storage;
    if (storage) {
      this.store.setState({ tasks: loadKeptTasks(storage) });
      this.store.subscribe((s) => keepTasks(s.tasks, storage));
    }
  }

  task(taskId: string): DownloadTask | undefined {
    return this.store.getState().tasks[taskId];
  }

  private update(taskId: string, change: (t: DownloadTask) => DownloadTask) {
    this.store.setState((s) => {
      const t = s.tasks[taskId];
      return t ? { tasks: { ...s.tasks, [taskId]: change(t) } } : s;
    });
  }

  /** Starts (or, with `resume`, continues) the download of a model's planned files. */
  async start(
    modelId: string,
    plan: DownloadPlan,
    options: DownloadOptions = {},
    resume = false,
  ): Promise<DownloadTask> {
    const taskId = downloadTaskId(modelId);
    const previous = this.task(taskId);
    const expected = expectedSize(plan.files, options.expectedBytes ?? previous?.expected ?? 0);
    // A download that cannot fit is refused here, before the host is asked to download and
    // before a new task is listed; a resume counts the bytes it already has.
    if (this.host.space && plan.files.length > 0) {
      await checkFreeSpace(
        this.host.space,
        plan.files[0]!.save_path,
        expected,
        resume ? (previous?.transferred ?? 0) : 0,
      );
    }
    if (this.storage) writePlan(modelId, plan, this.storage);
    this.cancelRequested.delete(taskId);
    this.store.setState((s) => ({
      tasks: {
        ...s.tasks,
        [taskId]: {
          taskId,
          modelId,
          files: plan.files,
          status: 'running',
          transferred: resume ? (previous?.transferred ?? 0) : 0,
          total: resume ? (previous?.total ?? 0) : 0,
          ...(expected > 0 ? { expected } : {}),
        },
      },
    }));
    // Subscribe before asking, so that no event of this task is missed.
    const disposers: (() => void)[] = [];
    const subscribe = async <T>(event: string, handler: (payload: T) => void) => {
      try {
        disposers.push(await this.host.listen<T>(event, handler));
      } catch (error) {
        console.warn(`[downloads] could not listen to ${event}:`, error);
      }
    };
    // The unpacking of an archive reports on the same event as its download.
    await subscribe<DownloadEvent>(`download-${taskId}`, (event) =>
      this.update(taskId, (t) =>
        t.status === 'running' || t.status === 'unpacking' ? applyDownloadEvent(t, event) : t,
      ),
    );
    await subscribe<{ modelId?: string }>('onModelValidationStarted', (payload) => {
      if (payload?.modelId === modelId)
        this.update(taskId, (t) => (t.status === 'running' ? { ...t, status: 'verifying' } : t));
    });
    try {
      await this.host.downloadFiles({
        items: downloadItems(plan.files, options.proxy),
        taskId,
        headers: downloadHeaders(plan.files, options.hubToken),
        resume,
      });
      await this.unpack(taskId, plan.files);
      await this.recordManifest(modelId, plan.files);
      this.update(taskId, (t) => {
        const done: DownloadTask = { ...t, status: 'done', transferred: t.total || t.transferred };
        delete done.stage;
        delete done.error;
        return done;
      });
    } catch (error) {
      const cancelled = this.cancelRequested.has(taskId);
      this.update(taskId, (t) => {
        const next: DownloadTask = cancelled
          ? { ...t, status: 'cancelled' }
          : { ...t, status: 'failed', error: errorText(error) };
        delete next.stage;
        if (cancelled) delete next.error;
        return next;
      });
    } finally {
      this.cancelRequested.delete(taskId);
      for (const dispose of disposers) dispose();
    }
    return this.task(taskId)!;
  }

  /** Unpacks the task's ZIP archives into the folders they were saved in, then removes them. */
  private async unpack(taskId: string, files: PlannedFile[]): Promise<void> {
    const archives = files.filter(isZipArchive);
    if (archives.length === 0 || !this.host.extractZip || !this.host.dataFolder) return;
    const root = await this.host.dataFolder();
    for (const archive of archives) {
      this.update(taskId, (t) => {
        const next: DownloadTask = { ...t, status: 'unpacking', transferred: 0, total: 0 };
        delete next.stage;
        return next;
      });
      await this.host.extractZip({
        archive: inDataFolder(root, archive.save_path),
        outputDir: inDataFolder(root, parentOf(archive.save_path)),
        taskId,
        removeArchive: true,
      });
    }
  }

  /** The model.yml of a finished download; the model works without it, so a failure only logs. */
  private async recordManifest(modelId: string, files: PlannedFile[]): Promise<void> {
    const folder = files.length > 0 ? parentOf(files[0]!.save_path) : '';
    if (!this.host.writeManifest || !folder) return;
    try {
      await this.host.writeManifest(folder, manifestFor(modelId, files, new Date()));
    } catch (error) {
      console.warn('[downloads] could not write the model manifest:', error);
    }
  }

  /** Asks the host to stop the task; its partial files stay for a resume. */
  async cancel(taskId: string): Promise<void> {
    this.cancelRequested.add(taskId);
    try {
      await this.host.cancel(taskId);
    } catch (error) {
      this.cancelRequested.delete(taskId);
      throw error;
    }
  }

  /** Continues a stopped task with the files it was planned with. */
  resume(taskId: string, options: DownloadOptions = {}): Promise<DownloadTask> {
    const task = this.task(taskId);
    if (!task) return Promise.reject(new Error(`No download task: ${taskId}`));
    const plan = (this.storage && readPlan(task.modelId, this.storage)) || {
      version: 1 as const,
      files: task.files,
    };
    return this.start(task.modelId, plan, options, true);
  }

  /** Forgets a task that is not running. */
  dismiss(taskId: string): void {
    const task = this.task(taskId);
    if (!task || task.status === 'running' || task.status === 'verifying') return;
    if (task.status === 'unpacking') return;
    this.store.setState((s) => {
      const tasks = { ...s.tasks };
      delete tasks[taskId];
      return { tasks };
    });
  }
}
