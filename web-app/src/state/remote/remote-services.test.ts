import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  analyticsTransport,
  fetchRemoteList,
  modelNames,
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
