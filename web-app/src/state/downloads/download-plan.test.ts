import { describe, expect, it } from 'vitest';
import {
  downloadHeaders,
  downloadItems,
  downloadTaskId,
  fileNameOf,
  parsePlan,
  planForQuant,
  type PlannedFile,
} from './download-plan';

const HUB = 'https://huggingface.co/QuorixChat/Corvid-1B-GGUF/resolve/abc/Corvid-1B-Q4_K_M.gguf';
const DIGEST = 'ab'.repeat(32);

describe('planForQuant', () => {
  it('puts the file in a safe folder of the models folder, size left to the host', () => {
    const { modelId, plan } = planForQuant({
      model_id: 'QuorixChat/Corvid-1B-Q4_K_M',
      path: HUB,
      file_size: '812.4 MB',
      sha256: DIGEST.toUpperCase(),
    });
    expect(modelId).toBe('QuorixChat_Corvid-1B-Q4_K_M');
    expect(plan).toEqual({
      version: 1,
      files: [
        {
          url: HUB,
          save_path: 'llamacpp/models/QuorixChat_Corvid-1B-Q4_K_M/Corvid-1B-Q4_K_M.gguf',
          size: 0,
          sha256: DIGEST,
          model_id: 'QuorixChat_Corvid-1B-Q4_K_M',
        },
      ],
    });
  });

  it('keeps hostile ids and file names inside the model folder', () => {
    const { plan } = planForQuant({
      model_id: '../../../home/user/.bashrc',
      path: 'http://127.0.0.1:9/x/..%2F..%2Fevil.gguf',
      file_size: '1 MB',
    });
    const path = plan.files[0]!.save_path;
    const parts = path.split('/');
    expect(parts.slice(0, 2)).toEqual(['llamacpp', 'models']);
    expect(parts).toHaveLength(4);
    expect(parts.every((p) => p !== '..' && !p.startsWith('.'))).toBe(true);
  });

  it('drops a digest the host could not compare, and names the projector for the scan', () => {
    const { plan } = planForQuant(
      {
        model_id: 'a/b',
        path: 'https://huggingface.co/a/b/resolve/r/b.gguf',
        file_size: '1 GB',
        sha256: 'xyz',
      },
      'llamacpp',
      {
        model_id: 'a/vision',
        path: 'https://huggingface.co/a/b/resolve/r/vision-f16.gguf',
        file_size: '1 MB',
      },
    );
    expect(plan.files[0]!.sha256).toBeUndefined();
    expect(plan.files[1]).toMatchObject({
      save_path: 'llamacpp/models/a_b/mmproj-vision-f16.gguf',
      purpose: 'mmproj',
      model_id: 'a_b',
    });
  });
});

describe('fileNameOf', () => {
  it.each([
    [HUB, 'Corvid-1B-Q4_K_M.gguf'],
    ['http://127.0.0.1:4000/files/tiny%20model.gguf?x=1', 'tiny_model.gguf'],
    ['http://127.0.0.1:4000/', 'model.gguf'],
    ['not a url/../x.gguf', 'x.gguf'],
  ])('%s', (url, expected) => {
    expect(fileNameOf(url)).toBe(expected);
  });
});

describe('parsePlan', () => {
  const file = { url: 'u', save_path: 's', size: 3, model_id: 'm' };
  it.each([
    ['a good plan', JSON.stringify({ version: 1, files: [file] }), true],
    ['no text', null, false],
    ['broken JSON', '{', false],
    ['another version', JSON.stringify({ version: 2, files: [file] }), false],
    ['no files', JSON.stringify({ version: 1, files: [] }), false],
    ['a file without url', JSON.stringify({ version: 1, files: [{ ...file, url: 1 }] }), false],
    ['a fractional size', JSON.stringify({ version: 1, files: [{ ...file, size: 1.5 }] }), false],
    ['a size as text', JSON.stringify({ version: 1, files: [{ ...file, size: '3' }] }), false],
  ])('%s', (_name, text, ok) => {
    expect(parsePlan(text) !== null).toBe(ok);
  });
});

describe('download_files arguments', () => {
  const files: PlannedFile[] = [
    { url: HUB, save_path: 'llamacpp/models/m/a.gguf', size: 0, model_id: 'm' },
    {
      url: HUB,
      save_path: 'llamacpp/models/m/b.gguf',
      size: 42,
      sha256: DIGEST,
      model_id: 'm',
      purpose: 'mmproj',
    },
  ];

  it('leaves an unknown size out and passes the proxy with every item', () => {
    const proxy = { url: 'http://proxy:3128' };
    expect(downloadItems(files, proxy)).toEqual([
      { url: HUB, save_path: 'llamacpp/models/m/a.gguf', model_id: 'm', proxy },
      {
        url: HUB,
        save_path: 'llamacpp/models/m/b.gguf',
        size: 42,
        sha256: DIGEST,
        model_id: 'm',
        purpose: 'mmproj',
        proxy,
      },
    ]);
  });

  it.each([
    ['every file from the hub, with a token', files, 'tok', { Authorization: 'Bearer tok' }],
    ['no token', files, undefined, {}],
    [
      'one file elsewhere',
      [...files, { ...files[0]!, url: 'http://127.0.0.1:9/a.gguf' }],
      'tok',
      {},
    ],
    [
      'a look-alike host',
      [{ ...files[0]!, url: 'https://huggingface.co.evil.example/a' }],
      'tok',
      {},
    ],
    ['plain http to the hub', [{ ...files[0]!, url: 'http://huggingface.co/a' }], 'tok', {}],
  ])('headers: %s', (_name, list, token, expected) => {
    expect(downloadHeaders(list, token)).toEqual(expected);
  });

  it('makes task ids that are valid in an event name', () => {
    expect(downloadTaskId('QuorixChat_Corvid-1B.Q4')).toBe('model-QuorixChat_Corvid-1B_Q4');
  });
});
