import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { readdir, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FsPort } from './local-models';
import { MAX_DEPTH, findToolModels, toolFolders } from './other-tools';

describe('the folders of other model tools', () => {
  it.each<{ name: string; env: Record<string, string>; folders: string[] }>([
    {
      name: 'defaults under the home folder',
      env: {},
      folders: [
        '/home/ana/.cache/llama.cpp',
        '/home/ana/.cache/huggingface/hub',
        '/home/ana/.lmstudio/models',
        '/home/ana/.cache/lm-studio/models',
        '/home/ana/models',
      ],
    },
    {
      name: 'the tools’ own variables win',
      env: {
        LLAMA_CACHE: '/data/llama',
        HF_HOME: '/data/hf',
        XDG_CACHE_HOME: '/var/cache/ana',
        STUDIO_HOME: '/opt/studio',
      },
      folders: [
        '/data/llama',
        '/data/hf/hub',
        '/home/ana/.lmstudio/models',
        '/var/cache/ana/lm-studio/models',
        '/opt/studio',
        '/home/ana/models',
      ],
    },
    {
      name: 'the hub cache variable beats its home, and a folder named twice counts once',
      env: { HF_HOME: '/data/hf', HF_HUB_CACHE: '/data/hub', TRANSFORMERS_CACHE: '/data/hub' },
      folders: [
        '/home/ana/.cache/llama.cpp',
        '/data/hub',
        '/home/ana/.lmstudio/models',
        '/home/ana/.cache/lm-studio/models',
        '/home/ana/models',
      ],
    },
  ])('$name', ({ env, folders }) => {
    expect(toolFolders('/home/ana', env)).toEqual(folders);
  });
});

describe('finding their models on disk', () => {
  let root: string;
  // The host's file commands as they answer: absolute entry paths, links followed by stat.
  const nodeFs: FsPort = {
    exists: (path) =>
      stat(path).then(
        () => true,
        () => false,
      ),
    readdir: async (path) => (await readdir(path)).map((name) => join(path, name)),
    isDirectory: async (path) => (await stat(path)).isDirectory(),
  };
  const file = (path: string, text = 'GGUF') => {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  };

  beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'qc-tool-models-'));
  });
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  it('finds the weights of each tool’s layout and leaves projectors and hidden files out', async () => {
    // The hub's cache: snapshot files are links to blobs named by their digest.
    const repo = 'hub/models--e2e--Tiny-GGUF';
    file(`${repo}/blobs/4f1c`);
    file(`${repo}/refs/main`, 'abc123');
    mkdirSync(join(root, repo, 'snapshots', 'abc123'), { recursive: true });
    symlinkSync('../../blobs/4f1c', join(root, repo, 'snapshots', 'abc123', 'tiny-Q4_K_M.gguf'));
    // LM Studio: publisher/repository/file, with a projector beside a vision model.
    file('lmstudio/pub/Vision-GGUF/vision-Q8_0.gguf');
    file('lmstudio/pub/Vision-GGUF/mmproj-vision-f16.gguf');
    // The llama.cpp cache keeps files flat; one download is unfinished, one is hidden.
    file('llama/e2e_Small-GGUF_small.gguf');
    file('llama/other.gguf.downloadInProgress');
    file('llama/.partial.gguf');

    const found = await findToolModels(nodeFs, [
      join(root, 'llama'),
      join(root, 'hub'),
      join(root, 'lmstudio'),
      join(root, 'absent'),
    ]);
    expect(
      found.map((m) => [m.id, m.path.slice(root.length), m.folder.slice(root.length)]),
    ).toEqual([
      ['e2e_Small-GGUF_small', '/llama/e2e_Small-GGUF_small.gguf', '/llama'],
      ['tiny-Q4_K_M', `/${repo}/snapshots/abc123/tiny-Q4_K_M.gguf`, '/hub'],
      ['vision-Q8_0', '/lmstudio/pub/Vision-GGUF/vision-Q8_0.gguf', '/lmstudio'],
    ]);
  });

  it('stops at its depth, so that a link back up cannot keep it walking', async () => {
    const deep = ['a', 'b', 'c', 'd', 'e'].slice(0, MAX_DEPTH);
    file(`tool/${deep.slice(0, MAX_DEPTH - 1).join('/')}/found.gguf`);
    file(`tool/${deep.join('/')}/too-deep.gguf`);
    symlinkSync(join(root, 'tool'), join(root, 'tool', 'a', 'loop'));
    const found = await findToolModels(nodeFs, [join(root, 'tool')]);
    expect(found.map((m) => m.id)).toEqual(['found']);
  });
});
