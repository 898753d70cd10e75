import { describe, expect, it } from 'vitest';
import { NotEnoughSpaceError, type DiskSpaceInfo, type SpaceHost } from './disk-space';
import { planKey, type DownloadPlan } from './download-plan';
import {
  applyDownloadEvent,
  DownloadManager,
  downloadPercent,
  formatBytes,
  INTERRUPTED_KEY,
  loadKeptTasks,
  type DownloadHost,
  type DownloadTask,
} from './downloads';

const PLAN: DownloadPlan = {
  version: 1,
  files: [
    {
      url: 'http://127.0.0.1:9/tiny.gguf',
      save_path: 'llamacpp/models/tiny/tiny.gguf',
      size: 0,
      sha256: 'cd'.repeat(32),
      model_id: 'tiny',
    },
  ],
};

function memoryStorage(): Storage {
  const data = new Map<string, string>();
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, v),
  };
}

/** Records what the manager asks, lets the test emit events and end the command. */
function fakeHost() {
  const log: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  let finish: { resolve: () => void; reject: (e: unknown) => void } | undefined;
  const calls: Parameters<DownloadHost['downloadFiles']>[0][] = [];
  const host: DownloadHost = {
    listen: async (event, handler) => {
      log.push(`listen ${event}`);
      handlers.set(event, handler as (p: unknown) => void);
      return () => {
        log.push(`unlisten ${event}`);
        handlers.delete(event);
      };
    },
    downloadFiles: (args) => {
      log.push(`download_files ${args.taskId} resume=${args.resume}`);
      calls.push(args);
      return new Promise<void>((resolve, reject) => (finish = { resolve, reject }));
    },
    cancel: async (taskId) => {
      log.push(`cancel_download_task ${taskId}`);
      finish?.reject('Download cancelled');
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { host, log, calls, emit, finish: () => finish! };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('download events', () => {
  const task: DownloadTask = {
    taskId: 't',
    modelId: 'm',
    files: [],
    status: 'running',
    transferred: 10,
    total: 100,
  };

  it.each([
    ['a progress event', { transferred: 50, total: 100 }, { transferred: 50, total: 100 }],
    [
      'a restart that lowers the bytes',
      { transferred: 5, total: 100 },
      { transferred: 5, total: 100 },
    ],
    [
      'a stage event, which keeps the bytes',
      { transferred: 0, total: 0, stage: { kind: 'retrying', attempt: 2, maxAttempts: 5 } },
      { transferred: 10, total: 100, stage: { kind: 'retrying', attempt: 2, maxAttempts: 5 } },
    ],
  ])('%s', (_name, event, expected) => {
    expect(applyDownloadEvent(task, event)).toMatchObject(expected);
  });

  it('clears a stage when bytes arrive again', () => {
    const stalled = applyDownloadEvent(task, {
      transferred: 0,
      total: 0,
      stage: { kind: 'stalled', attempt: 0, maxAttempts: 5 },
    });
    expect(applyDownloadEvent(stalled, { transferred: 20, total: 100 }).stage).toBeUndefined();
  });

  it.each([
    [0, 0, null],
    [1, 3, 33],
    [3, 3, 100],
    [5, 3, 100],
  ])('%i of %i is %s percent', (transferred, total, percent) => {
    expect(downloadPercent({ transferred, total })).toBe(percent);
  });

  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [812_400_000, '812.4 MB'],
    [4_400_000_000, '4.4 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('DownloadManager', () => {
  it('subscribes before it asks, follows progress and ends done', async () => {
    const f = fakeHost();
    const m = new DownloadManager(f.host, memoryStorage());
    const done = m.start('tiny', PLAN, { hubToken: 'tok' });
    await flush();
    expect(f.log).toEqual([
      'listen download-model-tiny',
      'listen onModelValidationStarted',
      'download_files model-tiny resume=false',
    ]);
    // The token stays home: the file is not on the hub.
    expect(f.calls[0]!.headers).toEqual({});
    expect(f.calls[0]!.items).toEqual([
      {
        url: PLAN.files[0]!.url,
        save_path: PLAN.files[0]!.save_path,
        sha256: PLAN.files[0]!.sha256,
        model_id: 'tiny',
      },
    ]);
    f.emit('download-model-tiny', { transferred: 40, total: 80 });
    expect(m.task('model-tiny')).toMatchObject({ status: 'running', transferred: 40, total: 80 });
    f.emit('onModelValidationStarted', { modelId: 'other', downloadType: 'Model' });
    expect(m.task('model-tiny')!.status).toBe('running');
    f.emit('onModelValidationStarted', { modelId: 'tiny', downloadType: 'Model' });
    expect(m.task('model-tiny')!.status).toBe('verifying');
    f.finish().resolve();
    expect(await done).toMatchObject({ status: 'done', transferred: 80, total: 80 });
    expect(f.log.slice(-2)).toEqual([
      'unlisten download-model-tiny',
      'unlisten onModelValidationStarted',
    ]);
  });

  it('shows the host error of a failed download and offers a resume with the same plan', async () => {
    const f = fakeHost();
    const storage = memoryStorage();
    const m = new DownloadManager(f.host, storage);
    const first = m.start('tiny', PLAN);
    await flush();
    f.emit('download-model-tiny', { transferred: 30, total: 80 });
    f.finish().reject('Size verification failed. Expected 80 bytes but got 30 bytes.');
    expect(await first).toMatchObject({
      status: 'failed',
      error: 'Size verification failed. Expected 80 bytes but got 30 bytes.',
    });
    expect(JSON.parse(storage.getItem(planKey('tiny'))!)).toEqual(PLAN);

    const again = m.resume('model-tiny');
    await flush();
    expect(f.log.at(-1)).toBe('download_files model-tiny resume=true');
    expect(f.calls[1]!.items).toEqual(f.calls[0]!.items);
    expect(m.task('model-tiny')).toMatchObject({ status: 'running', transferred: 30 });
    f.finish().resolve();
    expect((await again).status).toBe('done');
  });

  it('marks a task the user stopped as cancelled, not failed', async () => {
    const f = fakeHost();
    const m = new DownloadManager(f.host, memoryStorage());
    const run = m.start('tiny', PLAN);
    await flush();
    await m.cancel('model-tiny');
    const task = await run;
    expect(task.status).toBe('cancelled');
    expect(task.error).toBeUndefined();
  });

  it('passes on a refused cancel', async () => {
    const f = fakeHost();
    f.host.cancel = () => Promise.reject('No download task: model-x');
    const m = new DownloadManager(f.host, memoryStorage());
    await expect(m.cancel('model-x')).rejects.toBe('No download task: model-x');
  });

  it('keeps unfinished tasks, and a task running when the page left comes back interrupted', async () => {
    const f = fakeHost();
    const storage = memoryStorage();
    const m = new DownloadManager(f.host, storage);
    void m.start('tiny', PLAN);
    await flush();
    f.emit('download-model-tiny', { transferred: 10, total: 80 });
    const kept = loadKeptTasks(storage);
    expect(kept['model-tiny']).toMatchObject({
      status: 'interrupted',
      transferred: 10,
      total: 80,
      files: PLAN.files,
    });
    const reloaded = new DownloadManager(fakeHost().host, storage);
    expect(reloaded.task('model-tiny')!.status).toBe('interrupted');
    reloaded.dismiss('model-tiny');
    expect(storage.getItem(INTERRUPTED_KEY)).toBeNull();
  });

  it.each([
    ['not JSON', '{'],
    ['not a list', '{"a":1}'],
    ['entries without ids', '[{"modelId":"m","files":[]}]'],
  ])('ignores kept tasks that are %s', (_name, text) => {
    const storage = memoryStorage();
    storage.setItem(INTERRUPTED_KEY, text);
    expect(loadKeptTasks(storage)).toEqual({});
  });
});

describe('DownloadManager and the free space', () => {
  const GB = 1_000_000_000;
  /** A volume with `free` bytes; records the paths it is asked about. */
  function volume(free: number) {
    const asked: string[] = [];
    const space: SpaceHost = {
      diskSpace: async (path): Promise<DiskSpaceInfo> => {
        asked.push(path);
        return { free_bytes: free, total_bytes: 100 * GB, fs_name: 'ext4', volume_root: '/' };
      },
      freeSpace: async () => ({ available: free, headroom: 536_870_912 }),
    };
    return { space, asked };
  }

  it('refuses a model that does not fit before anything is asked or kept', async () => {
    const f = fakeHost();
    const v = volume(GB);
    f.host.space = v.space;
    const storage = memoryStorage();
    const m = new DownloadManager(f.host, storage);
    const refusal = await m.start('tiny', PLAN, { expectedBytes: 4 * GB }).catch((e: unknown) => e);
    expect(refusal).toBeInstanceOf(NotEnoughSpaceError);
    expect(v.asked).toEqual([PLAN.files[0]!.save_path]);
    expect(f.log).toEqual([]);
    expect(m.task('model-tiny')).toBeUndefined();
    expect(storage.getItem(planKey('tiny'))).toBeNull();
  });

  it('starts a model that fits, and a resume after a reload credits the bytes it has', async () => {
    const f = fakeHost();
    f.host.space = volume(5 * GB).space;
    const storage = memoryStorage();
    const m = new DownloadManager(f.host, storage);
    const first = m.start('tiny', PLAN, { expectedBytes: 4 * GB });
    await flush();
    expect(f.log.at(-1)).toBe('download_files model-tiny resume=false');
    f.emit('download-model-tiny', { transferred: 3 * GB, total: 4 * GB });
    await m.cancel('model-tiny');
    expect((await first).status).toBe('cancelled');

    // The disk filled meanwhile: 1 GB and the headroom are missing, 2 GB are free: it fits.
    const g = fakeHost();
    g.host.space = volume(2 * GB).space;
    const reloaded = new DownloadManager(g.host, storage);
    expect(reloaded.task('model-tiny')!.expected).toBe(4 * GB);
    const again = reloaded.resume('model-tiny');
    await flush();
    expect(g.log.at(-1)).toBe('download_files model-tiny resume=true');
    g.finish().resolve();
    expect((await again).status).toBe('done');

    // With less room than the missing bytes and the headroom, the resume is refused and the
    // stopped task stays as it was.
    const h = fakeHost();
    h.host.space = volume(GB).space;
    storage.setItem(
      'quorix-interrupted-downloads',
      JSON.stringify([
        {
          taskId: 'model-tiny',
          modelId: 'tiny',
          files: PLAN.files,
          status: 'cancelled',
          transferred: 3 * GB,
          total: 4 * GB,
          expected: 4 * GB,
        },
      ]),
    );
    const third = new DownloadManager(h.host, storage);
    await expect(third.resume('model-tiny')).rejects.toBeInstanceOf(NotEnoughSpaceError);
    expect(h.log).toEqual([]);
    expect(third.task('model-tiny')).toMatchObject({ status: 'cancelled', transferred: 3 * GB });
  });

  it('takes the sizes of the plan over the estimate when every file has one', async () => {
    const f = fakeHost();
    f.host.space = volume(GB).space;
    const m = new DownloadManager(f.host, memoryStorage());
    const sized: DownloadPlan = { version: 1, files: [{ ...PLAN.files[0]!, size: 100 }] };
    void m.start('tiny', sized, { expectedBytes: 50 * GB });
    await flush();
    expect(f.log.at(-1)).toBe('download_files model-tiny resume=false');
  });
});

describe('a downloaded ZIP archive', () => {
  const ZIP_PLAN: DownloadPlan = {
    version: 1,
    files: [
      {
        url: 'http://127.0.0.1:9/npu.zip',
        save_path: 'llamacpp/models/npu/npu.zip',
        size: 0,
        model_id: 'npu',
      },
    ],
  };

  function zipHost(extract: () => Promise<{ files: number; bytes: number }>) {
    const f = fakeHost();
    const extractCalls: unknown[] = [];
    const manifests: [string, unknown][] = [];
    f.host.dataFolder = async () => '/home/u/.local/share/quorix/data/';
    f.host.extractZip = (args) => {
      extractCalls.push(args);
      return extract();
    };
    f.host.writeManifest = async (folder, manifest) => void manifests.push([folder, manifest]);
    return { ...f, extractCalls, manifests };
  }

  it('is unpacked into its folder under the same task, with progress, then recorded', async () => {
    let finishUnpack!: () => void;
    const h = zipHost(
      () => new Promise((resolve) => (finishUnpack = () => resolve({ files: 2, bytes: 30 }))),
    );
    const m = new DownloadManager(h.host, memoryStorage());
    const done = m.start('npu', ZIP_PLAN);
    await flush();
    h.finish().resolve();
    await flush();
    expect(h.extractCalls).toEqual([
      {
        archive: '/home/u/.local/share/quorix/data/llamacpp/models/npu/npu.zip',
        outputDir: '/home/u/.local/share/quorix/data/llamacpp/models/npu',
        taskId: 'model-npu',
        removeArchive: true,
      },
    ]);
    expect(m.task('model-npu')).toMatchObject({ status: 'unpacking', transferred: 0 });
    h.emit('download-model-npu', { transferred: 10, total: 30 });
    expect(m.task('model-npu')).toMatchObject({ status: 'unpacking', transferred: 10, total: 30 });
    finishUnpack();
    expect((await done).status).toBe('done');
    expect(h.manifests).toEqual([
      [
        'llamacpp/models/npu',
        {
          id: 'npu',
          files: [{ file: 'npu.zip', url: 'http://127.0.0.1:9/npu.zip' }],
          downloaded_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT/) as unknown,
        },
      ],
    ]);
  });

  it('fails with the host’s reason when it cannot be unpacked, and writes no manifest', async () => {
    const h = zipHost(() => Promise.reject('not a zip archive: invalid Zip archive'));
    const m = new DownloadManager(h.host, memoryStorage());
    const done = m.start('npu', ZIP_PLAN);
    await flush();
    h.finish().resolve();
    expect(await done).toMatchObject({
      status: 'failed',
      error: 'not a zip archive: invalid Zip archive',
    });
    expect(h.manifests).toEqual([]);
  });

  it('is not unpacked when the file is no archive', async () => {
    const h = zipHost(() => Promise.resolve({ files: 0, bytes: 0 }));
    const m = new DownloadManager(h.host, memoryStorage());
    const done = m.start('tiny', PLAN);
    await flush();
    h.finish().resolve();
    expect((await done).status).toBe('done');
    expect(h.extractCalls).toEqual([]);
    expect(h.manifests.map(([folder]) => folder)).toEqual(['llamacpp/models/tiny']);
  });
});
