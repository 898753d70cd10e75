import { describe, expect, it } from 'vitest';
import {
  backendInUse,
  contextSize,
  joinPath,
  loadRequest,
  mergeModels,
  modelsOfFolder,
  safeName,
  scanModels,
  summariseGguf,
  type FsPort,
  type LocalModel,
} from './local-models';

describe('joinPath', () => {
  it.each([
    ['/data', ['llamacpp', 'models'], '/data/llamacpp/models'],
    ['/data/', ['/llamacpp/', 'models'], '/data/llamacpp/models'],
    ['C:\\Users\\me\\data', ['llamacpp', 'models'], 'C:\\Users\\me\\data\\llamacpp\\models'],
    ['/', ['a'], '/a'],
    ['/data', ['', 'b'], '/data/b'],
  ])('%s + %j', (base, parts, expected) => {
    expect(joinPath(base, ...parts)).toBe(expected);
  });
});

describe('safeName', () => {
  it.each([
    ['QuorixChat/Corvid-1B-Q4_K_M', 'QuorixChat_Corvid-1B-Q4_K_M'],
    ['../../etc/passwd', '__.._etc_passwd'],
    ['..', '_'],
    ['.hidden', '_hidden'],
    ['a b:c\\d', 'a_b_c_d'],
    ['', '_'],
  ])('%j -> %j', (input, expected) => {
    const out = safeName(input);
    expect(out).toBe(expected);
    expect(out).not.toMatch(/[\\/]/);
    expect(out.startsWith('.')).toBe(false);
  });

  it('cuts very long names', () => {
    expect(safeName('x'.repeat(500))).toHaveLength(120);
  });
});

describe('modelsOfFolder', () => {
  it('takes loose GGUF files by name and folders by their first weights file', () => {
    const models = modelsOfFolder(
      '/m',
      [
        { path: '/m/zeta.gguf', isDirectory: false },
        { path: '/m/notes.txt', isDirectory: false },
        { path: '/m/part.gguf.tmp', isDirectory: false },
        { path: '/m/mmproj-loose.gguf', isDirectory: false },
        { path: '/m/.hidden.gguf', isDirectory: false },
        {
          path: '/m/vision',
          isDirectory: true,
          children: ['/m/vision/mmproj-f16.gguf', '/m/vision/b.gguf', '/m/vision/a.gguf'],
        },
        { path: '/m/empty', isDirectory: true, children: ['/m/empty/readme.md'] },
        {
          path: '/m/only-projector',
          isDirectory: true,
          children: ['/m/only-projector/mmproj.gguf'],
        },
      ],
      'models',
    );
    expect(models).toEqual([
      {
        id: 'vision',
        path: '/m/vision/a.gguf',
        mmprojPath: '/m/vision/mmproj-f16.gguf',
        source: 'models',
        folder: '/m',
      },
      { id: 'zeta', path: '/m/zeta.gguf', source: 'models', folder: '/m' },
    ]);
  });

  it('keeps the first of two models with one id', () => {
    const a: LocalModel = { id: 'x', path: '/a/x.gguf', source: 'models', folder: '/a' };
    const b: LocalModel = { id: 'x', path: '/b/x.gguf', source: 'scan', folder: '/b' };
    const c: LocalModel = { id: 'y', path: '/b/y.gguf', source: 'scan', folder: '/b' };
    expect(mergeModels([[a], [b, c]])).toEqual([a, c]);
  });
});

function fakeFs(tree: Record<string, string[] | 'file'>, broken: string[] = []): FsPort {
  return {
    exists: async (p) => p in tree,
    readdir: async (p) => {
      if (broken.includes(p)) throw new Error(`read_dir_sync error: Permission denied: ${p}`);
      const entry = tree[p];
      if (!Array.isArray(entry)) throw new Error(`not a folder: ${p}`);
      return entry;
    },
    isDirectory: async (p) => Array.isArray(tree[p]),
  };
}

describe('scanModels', () => {
  const tree = {
    '/data/llamacpp/models': ['/data/llamacpp/models/tiny'],
    '/data/llamacpp/models/tiny': ['/data/llamacpp/models/tiny/tiny.gguf'],
    '/data/llamacpp/models/tiny/tiny.gguf': 'file' as const,
    '/scan': ['/scan/other.gguf', '/scan/tiny.gguf'],
    '/scan/other.gguf': 'file' as const,
    '/scan/tiny.gguf': 'file' as const,
    '/locked': [],
  };

  it('lists the models folder and the scan folders, the models folder first', async () => {
    const r = await scanModels(fakeFs(tree), '/data/llamacpp/models', {
      scanLocalModels: true,
      localScanFolders: ['/scan', '/missing'],
    });
    expect(r.errors).toEqual([]);
    expect(r.models.map((m) => [m.id, m.path, m.source])).toEqual([
      ['tiny', '/data/llamacpp/models/tiny/tiny.gguf', 'models'],
      ['other', '/scan/other.gguf', 'scan'],
    ]);
  });

  it('reads no scan folder while scanning is off', async () => {
    const r = await scanModels(fakeFs(tree), '/data/llamacpp/models', {
      scanLocalModels: false,
      localScanFolders: ['/scan'],
    });
    expect(r.models.map((m) => m.id)).toEqual(['tiny']);
  });

  it('reports a folder it cannot read with the host error and keeps the others', async () => {
    const r = await scanModels(fakeFs(tree, ['/locked']), '/data/llamacpp/models', {
      scanLocalModels: true,
      localScanFolders: ['/locked', '/scan'],
    });
    expect(r.errors).toEqual([
      { folder: '/locked', error: 'read_dir_sync error: Permission denied: /locked' },
    ]);
    expect(r.models.map((m) => m.id)).toEqual(['tiny', 'other']);
  });
});

describe('summariseGguf', () => {
  it.each([
    [null, {}],
    [
      {
        'general.architecture': 'llama',
        'general.name': 'Tiny Llama',
        'llama.context_length': '256',
        'general.file_type': '15',
        'general.size_label': '0.5M',
      },
      {
        architecture: 'llama',
        name: 'Tiny Llama',
        contextLength: 256,
        quantization: 'Q4_K_M',
        parameters: '0.5M',
      },
    ],
    [
      { 'general.architecture': '"qwen2"', 'qwen2.context_length': 'x', 'general.file_type': '99' },
      { architecture: 'qwen2' },
    ],
  ])('%j', (metadata, expected) => {
    expect(summariseGguf(metadata)).toEqual(expected);
  });
});

describe('backend and load request', () => {
  const installed = [
    { version: 'b1', backend: 'linux-cpu-x64' },
    { version: 'b2', backend: 'linux-vulkan-x64' },
  ];

  it.each([
    ['the stored choice', 'b2/linux-vulkan-x64', 'b1/linux-cpu-x64', 'b2'],
    ['the best pick when the stored one is gone', 'b9/gone', 'b1/linux-cpu-x64', 'b1'],
    ['the first when nothing else is known', undefined, undefined, 'b1'],
  ])('uses %s', (_name, stored, best, version) => {
    expect(backendInUse(installed, stored, best)?.version).toBe(version);
  });

  it('is nothing without an installed backend', () => {
    expect(backendInUse([], 'b1/x', 'b1/x')).toBeUndefined();
  });

  it('asks the core to load the model file on the backend folder', () => {
    const model: LocalModel = {
      id: 'my model',
      path: '/m/my model/w.gguf',
      mmprojPath: '/m/my model/mmproj.gguf',
      source: 'models',
      folder: '/m',
    };
    expect(loadRequest(model, '/data/llamacpp/backends', installed[1]!, 'llamacpp')).toEqual({
      path: '/models/my%20model/load',
      body: {
        model_path: '/m/my model/w.gguf',
        backend_path: '/data/llamacpp/backends/b2/linux-vulkan-x64',
        provider: 'llamacpp',
        mmproj_path: '/m/my model/mmproj.gguf',
      },
    });
  });
});

describe('contextSize', () => {
  it.each([
    [undefined, undefined],
    [256, 256],
    [4096, undefined],
    [131072, undefined],
  ])('a model context of %s starts with %s', (model, expected) => {
    expect(contextSize(model)).toBe(expected);
  });
});
