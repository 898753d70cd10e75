import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  analyticsTransport,
  catalogEntries,
  fetchRemoteList,
  loadRemoteList,
  modelNames,
  publishedProviders,
  remoteAddresses,
  requestEmailReminder,
  sendSupportMessage,
  type RemoteAddresses,
} from './remote-services';

interface Seen {
  method: string;
  url: string;
  body: string;
}

// One loopback server stands in for the file host and the maker's services.
let server: Server;
let origin: string;
let seen: Seen[] = [];
let reply: (req: Seen, res: ServerResponse) => void = (_, res) => res.end();

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (piece: string) => (body += piece));
    req.on('end', () => {
      const entry = { method: req.method ?? '', url: req.url ?? '', body };
      seen.push(entry);
      reply(entry, res);
    });
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((done) => server.close(() => done())));

beforeEach(() => {
  seen = [];
});

const json = (res: ServerResponse, status: number, value: unknown) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
};

const at = (): RemoteAddresses => ({
  remoteConfig: `${origin}/config`,
  services: origin,
  analytics: `${origin}/ingest`,
  analyticsKey: 'phc_project',
});
const OFF: RemoteAddresses = { remoteConfig: '', services: '', analytics: '', analyticsKey: '' };

describe('the build settings of the remote services', () => {
  it('are off unless set, and lose a trailing slash', () => {
    expect(remoteAddresses({})).toEqual(OFF);
    expect(
      remoteAddresses({
        VITE_QC_REMOTE_CONFIG_URL: 'https://files.example/qc/',
        VITE_QC_SERVICES_URL: ' https://api.example ',
        VITE_QC_ANALYTICS_URL: 5,
        VITE_QC_ANALYTICS_KEY: 'k',
      }),
    ).toEqual({
      remoteConfig: 'https://files.example/qc',
      services: 'https://api.example',
      analytics: '',
      analyticsKey: 'k',
    });
  });

  it('send nothing when off', async () => {
    const fetch = vi.fn();
    expect(await fetchRemoteList('models/staff-picks.json', { fetch, addresses: OFF })).toBeNull();
    await expect(requestEmailReminder('a@b.co', { fetch, addresses: OFF })).rejects.toThrow();
    await expect(sendSupportMessage('c', 'hi', { fetch, addresses: OFF })).rejects.toThrow();
    expect(analyticsTransport(() => 'id', { fetch, addresses: OFF })).toBeUndefined();
    // A host without its key sends no events either.
    const noKey = { ...at(), analyticsKey: '' };
    expect(analyticsTransport(() => 'id', { fetch, addresses: noKey })).toBeUndefined();
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('the remote configuration lists', () => {
  it('reads a list from the file host, and names its models in any published form', async () => {
    reply = (_, res) => json(res, 200, { models: ['a/b', { model_name: 'c/d' }, { id: 'e' }, 7] });
    const list = await fetchRemoteList('models/staff-picks.json', { addresses: at() });
    expect(seen.map((s) => `${s.method} ${s.url}`)).toEqual([
      'GET /config/models/staff-picks.json',
    ]);
    expect(modelNames(list)).toEqual(['a/b', 'c/d', 'e']);
    expect(modelNames(['x', 'x'])).toEqual(['x']);
    expect(modelNames({ providers: [] })).toEqual([]);
  });

  it('fails with the list and the status when the host refuses', async () => {
    reply = (_, res) => json(res, 404, {});
    await expect(fetchRemoteList('models/recommended.json', { addresses: at() })).rejects.toThrow(
      'Could not load models/recommended.json (404)',
    );
  });
});

describe('reading a list with what the page ships as the fallback', () => {
  it('reads the entries of a published list', async () => {
    reply = (_, res) => json(res, 200, { models: ['a/b', 'c/d'] });
    expect(
      await loadRemoteList('models/recommended.json', modelNames, { addresses: at() }),
    ).toEqual(['a/b', 'c/d']);
  });

  it.each([
    ['a refusing host', (res: ServerResponse) => json(res, 503, {}), '(503)'],
    ['a body that is no JSON', (res: ServerResponse) => res.end('<html>'), 'JSON'],
    // A host that never answers must not keep the hub loading.
    ['a silent host', () => {}, 'Could not load models/catalog.json (timed out)'],
  ])('logs %s and reads no entry', async (_name, answer, logged) => {
    reply = (_, res) => answer(res);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const list = await loadRemoteList('models/catalog.json', catalogEntries, {
      addresses: at(),
      timeoutMs: 200,
    });
    expect(list).toEqual([]);
    expect(warn).toHaveBeenCalledWith('[remote-config]', expect.stringContaining(logged));
    warn.mockRestore();
  });

  it('asks nothing in a build without the file host', async () => {
    const fetch = vi.fn();
    expect(
      await loadRemoteList('providers/registry.json', publishedProviders, {
        fetch,
        addresses: OFF,
      }),
    ).toEqual([]);
    expect(fetch).not.toHaveBeenCalled();
  });
});

const FILE = {
  model_id: 'acme/Tiny-Q4',
  path: 'https://files.example/tiny.gguf',
  file_size: '1 GB',
};

describe('the published catalogue list', () => {
  it('reads full records as they are and fills what a short one leaves out', async () => {
    const full = {
      model_name: 'acme/Full-GGUF',
      revision: 'f'.repeat(40),
      developer: 'Acme Labs',
      downloads: 12,
      likes: 3,
      description: '**Tags**: gguf',
      num_quants: 99,
      quants: [{ ...FILE, sha256: 'ab'.repeat(32) }],
      num_mmproj: 1,
      mmproj_models: [{ ...FILE, model_id: 'mmproj' }],
      num_safetensors: 0,
      safetensors_files: [],
      is_mlx: false,
      tags_normalized: ['GGUF', 'chat'],
      readme: 'https://files.example/README.md',
      library_name: 'gguf',
      created_at: '2026-01-01T00:00:00Z',
      last_modified: '2026-01-02T00:00:00Z',
    };
    reply = (_, res) =>
      json(res, 200, { models: [full, { model_name: 'acme/Short', quants: [FILE] }] });
    const list = await loadRemoteList('models/catalog.json', catalogEntries, { addresses: at() });
    expect(seen.map((s) => s.url)).toEqual(['/config/models/catalog.json']);
    // The file counts follow the lists, whatever the record says.
    expect(list[0]).toEqual({ ...full, num_quants: 1, tags_normalized: ['gguf', 'chat'] });
    expect(list[1]).toEqual({
      model_name: 'acme/Short',
      revision: 'main',
      developer: 'acme',
      downloads: 0,
      likes: 0,
      description: '',
      num_quants: 1,
      quants: [FILE],
      num_mmproj: 0,
      mmproj_models: [],
      num_safetensors: 0,
      safetensors_files: [],
      is_mlx: false,
      tags_normalized: [],
      readme: '',
      created_at: '',
      last_modified: '',
    });
  });

  const named = (extra: Record<string, unknown>) => ({
    model_name: 'acme/X',
    quants: [FILE],
    ...extra,
  });
  it.each([
    ['a name that is no text', named({ model_name: 7 })],
    ['a blank name', named({ model_name: '  ' })],
    ['no file at all', { model_name: 'acme/X' }],
    ['files that are no list', named({ quants: FILE })],
    ['a file without an address', named({ quants: [{ ...FILE, path: undefined }] })],
    [
      'a file at an address that is no web address',
      named({ quants: [{ ...FILE, path: 'file:///etc/passwd' }] }),
    ],
    ['a file without its size', named({ quants: [{ model_id: 'm', path: FILE.path }] })],
    ['a digest that is no text', named({ quants: [{ ...FILE, sha256: 1 }] })],
    ['a wrong projector', named({ mmproj_models: [{}] })],
    ['downloads that are no count', named({ downloads: '12' })],
    ['negative likes', named({ likes: -1 })],
    ['tags that are no texts', named({ tags_normalized: ['gguf', 1] })],
    ['a flag that is no flag', named({ is_mlx: 'no' })],
    ['a library that is no text', named({ library_name: null })],
    ['an entry that is no record', ['acme/X']],
  ])('drops an entry with %s and keeps the others', (_name, wrong) => {
    const good = named({ model_name: 'acme/Good' });
    expect(catalogEntries({ models: [wrong, good] }).map((m) => m.model_name)).toEqual([
      'acme/Good',
    ]);
  });

  it('reads each name once, and nothing from a list of another form', () => {
    const first = { model_name: 'acme/X', quants: [FILE], downloads: 1 };
    const again = { model_name: 'acme/X', quants: [FILE], downloads: 2 };
    expect(catalogEntries([first, again]).map((m) => m.downloads)).toEqual([1]);
    for (const list of [null, 'models', { models: 'acme/X' }, { providers: [first] }])
      expect(catalogEntries(list)).toEqual([]);
  });
});

describe('the published provider registry', () => {
  it('reads the providers with their labels, the name standing in for a missing one', () => {
    expect(
      publishedProviders({
        providers: [
          { name: 'together', label: ' Together AI ', base_url: 'https://api.together.xyz/v1' },
          { name: 'local-box', base_url: 'http://10.0.0.2:8000/v1' },
          { name: 'together', label: 'Again', base_url: 'https://other.example/v1' },
        ],
      }),
    ).toEqual([
      { name: 'together', label: 'Together AI', baseUrl: 'https://api.together.xyz/v1' },
      { name: 'local-box', label: 'local-box', baseUrl: 'http://10.0.0.2:8000/v1' },
    ]);
  });

  it.each([
    ['a name that is no provider id', { name: 'Together AI', base_url: 'https://a.example/v1' }],
    ['a name with a trailing dash', { name: 'x-', base_url: 'https://a.example/v1' }],
    ['no name', { base_url: 'https://a.example/v1' }],
    ['no address', { name: 'x' }],
    ['an address that is no web address', { name: 'x', base_url: 'javascript:alert(1)' }],
    ['an address that is no address', { name: 'x', base_url: 'api.example/v1' }],
    ['a blank label', { name: 'x', label: ' ', base_url: 'https://a.example/v1' }],
    ['a label that is no text', { name: 'x', label: 5, base_url: 'https://a.example/v1' }],
    ['an entry that is no record', 'x'],
  ])('drops a provider with %s', (_name, wrong) => {
    const good = { name: 'good', base_url: 'https://good.example/v1' };
    expect(publishedProviders({ providers: [wrong, good] }).map((p) => p.name)).toEqual(['good']);
  });
});

describe('the e-mail reminder', () => {
  it('posts the trimmed address to /v1/reminders', async () => {
    reply = (_, res) => json(res, 202, {});
    await requestEmailReminder('  ada@example.com ', { addresses: at() });
    expect(seen).toEqual([
      { method: 'POST', url: '/v1/reminders', body: JSON.stringify({ email: 'ada@example.com' }) },
    ]);
  });

  it.each([
    [
      'a refusing service',
      (res: ServerResponse) => json(res, 503, {}),
      'Email reminder request failed (503)',
    ],
    // The service never answers: the time-out ends the wait.
    ['a silent service', () => {}, 'Email reminder request failed (timed out)'],
  ])('reports %s', async (_name, answer, message) => {
    reply = (_, res) => answer(res);
    await expect(
      requestEmailReminder('ada@example.com', { addresses: at(), timeoutMs: 200 }),
    ).rejects.toThrow(message);
  });

  it('refuses a malformed address without a request', async () => {
    await expect(requestEmailReminder('ada', { addresses: at() })).rejects.toThrow(
      'Enter an e-mail address',
    );
    expect(seen).toEqual([]);
  });
});

describe('the support chat', () => {
  it('posts the conversation and message to /support and answers the reply', async () => {
    reply = (_, res) => json(res, 200, { reply: 'We are on it.' });
    expect(await sendSupportMessage('conv-1', ' It crashes ', { addresses: at() })).toBe(
      'We are on it.',
    );
    expect(seen).toEqual([
      {
        method: 'POST',
        url: '/support',
        body: JSON.stringify({ conversation_id: 'conv-1', message: 'It crashes' }),
      },
    ]);
  });

  it.each([
    [500, {}, 'Support request failed (500)'],
    [200, { text: 'no reply member' }, 'The support chat sent no reply.'],
  ])('fails on status %i %j', async (status, body, message) => {
    reply = (_, res) => json(res, status, body);
    await expect(sendSupportMessage('c', 'hi', { addresses: at() })).rejects.toThrow(message);
  });
});

describe('the product-analytics transport', () => {
  it('posts the event with the project key and the page’s id', async () => {
    let got!: () => void;
    const arrived = new Promise<void>((r) => (got = r));
    reply = (_, res) => {
      json(res, 200, { status: 1 });
      got();
    };
    const send = analyticsTransport(() => 'anon-1', { addresses: at() })!;
    send('api_server_session_summary', { requests: 3 });
    await arrived;
    expect(seen[0]!.url).toBe('/ingest/capture/');
    expect(JSON.parse(seen[0]!.body)).toMatchObject({
      api_key: 'phc_project',
      event: 'api_server_session_summary',
      distinct_id: 'anon-1',
      properties: { requests: 3 },
    });
  });
});
