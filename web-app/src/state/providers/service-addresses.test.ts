import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkHubToken, serviceAddresses, type ServiceAddresses } from './service-addresses';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

// One loopback server stands in for the hub; each test says how it answers.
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
      const entry = { method: req.method ?? '', url: req.url ?? '', headers: req.headers, body };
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

const stubAddresses = (): ServiceAddresses => ({ modelHub: origin });

describe('the build setting of the hub address', () => {
  it.each([
    [{}, { modelHub: 'https://huggingface.co' }],
    [{ VITE_QC_MODEL_HUB_URL: 'http://127.0.0.1:9/hub/' }, { modelHub: 'http://127.0.0.1:9/hub' }],
    [{ VITE_QC_MODEL_HUB_URL: '  ' }, { modelHub: 'https://huggingface.co' }],
    [{ VITE_QC_MODEL_HUB_URL: 5 }, { modelHub: 'https://huggingface.co' }],
  ])('%j gives %j', (env, addresses) => {
    expect(serviceAddresses(env)).toEqual(addresses);
  });

  it('refuses the check when the build sets no address, without a request', async () => {
    const fetch = vi.fn();
    await expect(checkHubToken('hf_x', { fetch, addresses: { modelHub: '' } })).rejects.toThrow(
      'This build has no address for the model hub.',
    );
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('the hub token check', () => {
  it('asks whoami with the token and answers the name', async () => {
    reply = (_, res) => json(res, 200, { type: 'user', name: 'ada', orgs: [] });
    const check = await checkHubToken('  hf_abc123 ', { addresses: stubAddresses() });
    expect(check).toEqual({ valid: true, name: 'ada' });
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ method: 'GET', url: '/api/whoami-v2' });
    expect(seen[0]!.headers.authorization).toBe('Bearer hf_abc123');
  });

  it.each([401, 403])('answers a token the hub refuses (%i) as not valid', async (status) => {
    reply = (_, res) => json(res, status, { error: 'Invalid credentials' });
    await expect(checkHubToken('hf_bad', { addresses: stubAddresses() })).resolves.toEqual({
      valid: false,
      status,
    });
  });

  it('rejects on another failing status, on no answer and on an empty token', async () => {
    reply = (_, res) => json(res, 502, {});
    await expect(checkHubToken('hf_abc', { addresses: stubAddresses() })).rejects.toThrow(
      'Hub token check failed (502)',
    );
    const closed = { ...stubAddresses(), modelHub: 'http://127.0.0.1:9' };
    await expect(checkHubToken('hf_abc', { addresses: closed })).rejects.toThrow();
    const fetch = vi.fn();
    await expect(checkHubToken('   ', { fetch, addresses: stubAddresses() })).rejects.toThrow(
      'Enter a hub token to check.',
    );
    expect(fetch).not.toHaveBeenCalled();
  });
});
