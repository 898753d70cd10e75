/**
 * The page's file reads, archive unpacking, model manifest and its own network services against
 * the real headless host. The page is built with addresses of one loopback stand-in (file host,
 * the maker's services, analytics ingestion), so every request the page sends is seen here; the
 * commands go to the real host, which reads, downloads, unpacks and writes on disk.
 */
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import type { Browser, BrowserContext } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, newRecordingPage } from './chromium';
import {
  bareHostHome,
  findHostBinary,
  startHeadlessHost,
  type HeadlessHost,
} from './headless-host';
import { buildPage, servePageBuild, storedZip } from './page-build';
import { keepCatalog } from './catalog-cache';

interface QuorixBridge {
  invoke(name: string, args: unknown): Promise<{ id: string }>;
  emit(event: string, payload: unknown): Promise<void>;
}

interface Seen {
  method: string;
  url: string;
  body: string;
}

let browser: Browser;
let host: HeadlessHost;
let dataDir: string;
let pageDir: string;
let files: string;
let stub: Server;
let stubOrigin: string;
let seen: Seen[] = [];
let reminderStatus = 202;

const GGUF = Buffer.from('GGUF e2e weights');
const ARCHIVE = storedZip([
  { name: 'tiny/' },
  { name: 'tiny/model.gguf', data: GGUF },
  { name: 'tiny/README.txt', data: Buffer.from('unpacked') },
]);
const data = () => join(dataDir, 'profile', 'data');

function answer(req: IncomingMessage, res: ServerResponse, body: string): void {
  // The page's origin is the host's: a cross-origin caller, answered as a public service is.
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.setHeader('Access-Control-Allow-Headers', 'content-type');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST');
  if (req.method === 'OPTIONS') return void res.writeHead(204).end();
  seen.push({ method: req.method ?? '', url: req.url ?? '', body });
  const json = (status: number, value: unknown): void =>
    void res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
  switch (`${req.method} ${req.url}`) {
    case 'GET /config/models/staff-picks.json':
      return json(200, { models: ['e2e/Tiny-ZIP', 'e2e/Not-In-Catalogue'] });
    case 'GET /config/models/catalog.json':
      return json(200, {
        models: [
          {
            model_name: 'e2e/Published-GGUF',
            downloads: 3,
            tags_normalized: ['gguf'],
            quants: [
              {
                model_id: 'e2e/Published-Q4',
                path: `${stubOrigin}/files/published.gguf`,
                file_size: '2 KB',
              },
            ],
          },
          // No file: dropped.
          { model_name: 'e2e/Fileless-GGUF' },
        ],
      });
    case 'GET /config/providers/registry.json':
      return json(200, {
        providers: [
          { name: 'e2e-cloud', label: 'E2E Cloud', base_url: `${stubOrigin}/v1` },
          // A preset the page knows: its own entry stays.
          { name: 'openai', label: 'Not OpenAI', base_url: `${stubOrigin}/openai` },
        ],
      });
    case 'POST /v1/reminders':
      return json(reminderStatus, {});
    case 'POST /support':
      return json(200, {
        reply: `Thanks, we read: ${(JSON.parse(body) as { message: string }).message}`,
      });
    case 'POST /ingest/capture/':
      return json(200, { status: 1 });
    case 'GET /files/tiny.zip': {
      // Whole or by range, as a file host answers a download.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      const from = range ? Number(range[1]) : 0;
      const to = range && range[2] ? Number(range[2]) : ARCHIVE.length - 1;
      const part = ARCHIVE.subarray(from, to + 1);
      res.writeHead(range ? 206 : 200, {
        'Content-Type': 'application/zip',
        'Content-Length': part.length,
        'Accept-Ranges': 'bytes',
        ...(range ? { 'Content-Range': `bytes ${from}-${to}/${ARCHIVE.length}` } : {}),
      });
      return void res.end(req.method === 'HEAD' ? undefined : part);
    }
    default:
      return json(404, {});
  }
}

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary) throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY');
  stub = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (piece: string) => (body += piece));
    req.on('end', () => answer(req, res, body));
  });
  await new Promise<void>((done) => stub.listen(0, '127.0.0.1', done));
  stubOrigin = `http://127.0.0.1:${(stub.address() as AddressInfo).port}`;
  pageDir = await buildPage({
    VITE_QC_REMOTE_CONFIG_URL: `${stubOrigin}/config`,
    VITE_QC_SERVICES_URL: stubOrigin,
    VITE_QC_ANALYTICS_URL: `${stubOrigin}/ingest`,
    VITE_QC_ANALYTICS_KEY: 'phc_e2e',
  });
  dataDir = bareHostHome('qc-files-net-');
  files = mkdtempSync(join(tmpdir(), 'qc-picked-'));
  host = await startHeadlessHost({ binary, dataDir });
  browser = await launchChromium();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await new Promise<void>((done) => (stub ? stub.close(() => done()) : done()));
  for (const dir of [dataDir, pageDir, files])
    if (dir) rmSync(dir, { recursive: true, force: true });
}, 60_000);

const contexts: BrowserContext[] = [];

beforeEach(() => {
  seen = [];
});

// A page left open would go on hearing host events (and sending analytics) in the next test.
afterEach(async () => {
  for (const context of contexts.splice(0)) await context.close();
});

/** A page of the test's build at `path`, with the page's commands recorded. */
async function open(path: string) {
  const opened = await newRecordingPage(browser, () => false);
  contexts.push(opened.context);
  // The stand-ins listen on loopback, where the real services are public hosts: the page is let
  // through Chromium's local-network gate as a user who allowed it would be.
  await opened.context.grantPermissions(['local-network-access'], { origin: host.origin });
  const commands: { name: string; args: Record<string, unknown> }[] = [];
  opened.page.on('request', (request) => {
    const p = decodeURIComponent(new URL(request.url()).pathname);
    if (!p.startsWith('/__ipc/')) return;
    const body = request.postData() ?? '{}';
    commands.push({
      name: p.slice('/__ipc/'.length),
      args: JSON.parse(body) as Record<string, unknown>,
    });
  });
  await servePageBuild(opened.page, host.origin, pageDir);
  await opened.page.goto(`${host.origin}${path}#token=${host.token}`);
  await opened.page.waitForFunction(() => !document.getElementById('initial-loader'));
  return { ...opened, commands };
}

function catalogue() {
  return {
    $schema: '../config/schema.catalog.json',
    manifest_version: 1,
    schema_version: 1,
    updated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    orgs: ['e2e'],
    stats: {
      total_models: 1,
      by_org: { e2e: 1 },
      by_org_skipped: {},
      mlx_models: 0,
      gguf_models: 1,
      elapsed_seconds: 0,
      quant_id_collisions: { detected: 0, renamed: 0 },
    },
    models: [
      {
        model_name: 'e2e/Tiny-ZIP',
        revision: '0'.repeat(40),
        developer: 'e2e',
        downloads: 1,
        likes: 1,
        description: '**Tags**: gguf',
        num_quants: 1,
        quants: [
          { model_id: 'e2e/Tiny-ZIP-Q4', path: `${stubOrigin}/files/tiny.zip`, file_size: '1 KB' },
        ],
        num_mmproj: 0,
        mmproj_models: [],
        num_safetensors: 0,
        safetensors_files: [],
        is_mlx: false,
        tags_normalized: ['gguf'],
        readme: `${stubOrigin}/README.md`,
        created_at: '2026-01-01T00:00:00.000Z',
        last_modified: '2026-01-01T00:00:00.000Z',
      },
    ],
  };
}

describe('a ZIP model from a staff pick', () => {
  it('downloads, unpacks into the model folder, records model.yml and lists its source', async () => {
    const { page, errors, commands } = await open('/hub/');
    // Once the first load has stored the shipped catalogue, ours takes its place.
    await page.getByText('Shipped catalogue').waitFor();
    await keepCatalog(page, catalogue());
    await page.reload();
    // The staff picks come from the file host; a pick the catalogue lacks is left out.
    const picks = page.locator('[data-list="models/staff-picks.json"]');
    await picks.waitFor();
    expect(await picks.locator('li').allTextContents()).toEqual(['e2e/Tiny-ZIP']);
    expect(seen.some((s) => s.url === '/config/models/staff-picks.json')).toBe(true);
    await picks.getByRole('button', { name: 'e2e/Tiny-ZIP' }).click();

    const row = page.locator('tr[data-file="e2e/Tiny-ZIP-Q4"]');
    await row.getByRole('button', { name: 'Download' }).click();
    await row.getByText('Downloaded').waitFor({ timeout: 30_000 });

    // The archive was unpacked under the download's own task, without its top folder, and
    // removed; the manifest names where the model came from.
    const folder = join(data(), 'llamacpp', 'models', 'e2e_Tiny-ZIP-Q4');
    expect(readdirSync(folder).sort()).toEqual(['README.txt', 'model.gguf', 'model.yml']);
    expect(readFileSync(join(folder, 'model.gguf'))).toEqual(GGUF);
    const extract = commands.find((c) => c.name === 'extract_zip');
    expect(extract?.args).toEqual({
      archive: join(folder, 'tiny.zip'),
      outputDir: folder,
      taskId: 'model-e2e_Tiny-ZIP-Q4',
      removeArchive: true,
    });
    const manifest = readFileSync(join(folder, 'model.yml'), 'utf8');
    expect(manifest).toContain('id: e2e_Tiny-ZIP-Q4');
    expect(manifest).toContain(`url: ${stubOrigin}/files/tiny.zip`);

    // The local models list reads the manifest back through the host.
    await page.goto(`${host.origin}/settings/providers/llamacpp#token=${host.token}`);
    const model = page.locator('tr[data-model="e2e_Tiny-ZIP-Q4"]');
    await model.getByText(`Downloaded from ${stubOrigin}/files/tiny.zip`).waitFor();
    expect(
      commands.some((c) => c.name === 'read_yaml' && c.args.path === join(folder, 'model.yml')),
    ).toBe(true);
    expect(errors).toEqual([]);
  });
});

/** An RGB PNG of `pixel`'s colours; compression level 0 keeps the file as large as its pixels. */
function png(width: number, height: number, pixel: (x: number) => number[], level = 9): Buffer {
  const row = 1 + width * 3;
  const raw = Buffer.alloc(row * height);
  const line = Buffer.from([0, ...Array.from({ length: width }, (_, x) => pixel(x)).flat()]);
  for (let y = 0; y < height; y++) line.copy(raw, y * row);
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits per sample, RGB, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

describe('the published catalogue and provider lists', () => {
  it('offers a published model on the hub and a published provider on the cloud page', async () => {
    const { page, errors } = await open('/hub/');
    await page.getByText('Shipped catalogue').waitFor();
    // The shipped catalogue lacks the model: it is found once the file host's list has joined it.
    await page.getByPlaceholder('Search models').fill('Published');
    await page.getByRole('button', { name: 'e2e/Published-GGUF' }).click();
    await page.locator('tr[data-file="e2e/Published-Q4"]').getByText('published.gguf').waitFor();
    await page.getByPlaceholder('Search models').fill('Fileless');
    await page.getByText('No model matches').waitFor();
    expect(seen.filter((s) => s.url === '/config/models/catalog.json')).toHaveLength(1);

    await page.goto(`${host.origin}/cloud/#token=${host.token}`);
    const published = page.locator('section', {
      has: page.getByRole('heading', { name: 'E2E Cloud' }),
    });
    await published.getByText(`${stubOrigin}/v1`).waitFor();
    expect(seen.some((s) => s.url === '/config/providers/registry.json')).toBe(true);
    const headings = await page.locator('.provider-list h2').allTextContents();
    expect(headings.slice(0, 2)).toEqual(['OpenAI', 'Anthropic']);
    expect(headings.at(-1)).toBe('E2E Cloud');
    expect(headings).not.toContain('Not OpenAI');
    await published.getByRole('button', { name: 'Set up' }).click();
    const form = page.getByRole('form', { name: 'E2E Cloud' });
    expect(await form.getByLabel('Base URL').inputValue()).toBe(`${stubOrigin}/v1`);
    expect(errors).toEqual([]);
  });
});

describe('an image attached to a message', () => {
  /** A thread page of a fresh thread, whose file dialog answers `pick()`. */
  async function threadPage(pick: () => string[]) {
    const opened = await open('/');
    const { page } = opened;
    const thread = await page.evaluate(async () => {
      const bridge = (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!;
      const now = Date.now();
      return bridge.invoke('create_thread', {
        thread: {
          object: 'thread',
          title: 'pictures',
          created: now,
          updated: now,
          assistants: [],
          metadata: {},
        },
      });
    });
    // The headless host shows no file dialog: its answer is the user's pick.
    await page.route(
      (url) => url.pathname === '/__ipc/open_dialog',
      (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify(pick()),
        }),
    );
    await page.goto(`${host.origin}/threads/${encodeURIComponent(thread.id)}#token=${host.token}`);
    return opened;
  }

  it('is read through the host in 8 MiB pieces; a file it cannot decode is refused', async () => {
    // Within the largest side allowed (2048 pixels), uncompressed: over 9 MiB, two pieces.
    const big = png(2048, 1600, (x) => [x % 256, 7, 200], 0);
    expect(big.length).toBeGreaterThan(9 * 1024 * 1024);
    const photo = join(files, 'photo.png');
    const text = join(files, 'notes.png');
    const broken = join(files, 'broken.png');
    writeFileSync(photo, big);
    writeFileSync(text, 'plain text, not an image');
    // The signature of a PNG and nothing the browser can decode.
    writeFileSync(broken, Buffer.concat([big.subarray(0, 8), Buffer.alloc(64, 7)]));

    let pick = [photo];
    const { page, errors, commands } = await threadPage(() => pick);
    await page.getByRole('button', { name: 'Attach image' }).click();
    const attached = page.locator('figure[data-image="photo.png"] img');
    await attached.waitFor();

    const reads = commands.filter((c) => c.name === 'read_file_chunk').map((c) => c.args);
    expect(reads).toEqual([
      { path: photo, offset: 0, length: 8 * 1024 * 1024 },
      { path: photo, offset: 8 * 1024 * 1024, length: 8 * 1024 * 1024 },
    ]);
    // An image within the limit is carried byte for byte.
    const shown = await attached.getAttribute('src');
    expect(shown!.startsWith('data:image/png;base64,')).toBe(true);
    expect(Buffer.from(shown!.split(',')[1]!, 'base64').equals(big)).toBe(true);

    for (const [file, name] of [
      [text, 'notes.png'],
      [broken, 'broken.png'],
    ] as const) {
      pick = [file];
      await page.getByRole('button', { name: 'Attach image' }).click();
      await page.getByText(`${name} is not a PNG, JPEG, GIF or WebP image.`).waitFor();
    }
    // The image picked before stays staged.
    expect(await page.locator('figure[data-image]').count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it('is scaled down to the largest side allowed, aspect ratio kept', async () => {
    // Red on the left half, blue on the right: cut off instead of scaled, the right side of the
    // result would be red up to x = 1500.
    const wide = join(files, 'wide.png');
    writeFileSync(
      wide,
      png(3000, 1000, (x) => (x < 1500 ? [255, 0, 0] : [0, 0, 255])),
    );
    const { page, errors } = await threadPage(() => [wide]);
    await page.getByRole('button', { name: 'Attach image' }).click();
    const attached = page.locator('figure[data-image="wide.png"] img');
    await attached.waitFor();
    await page.waitForFunction(
      () => document.querySelector<HTMLImageElement>('figure[data-image="wide.png"] img')?.complete,
    );

    const src = (await attached.getAttribute('src'))!;
    expect(src.startsWith('data:image/png;base64,')).toBe(true);
    // The carried PNG's own header names its size.
    const carried = Buffer.from(src.split(',')[1]!, 'base64');
    expect([carried.readUInt32BE(16), carried.readUInt32BE(20)]).toEqual([2048, 683]);
    const seen = await attached.evaluate((img: HTMLImageElement) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d')!;
      context.drawImage(img, 0, 0);
      const at = (x: number) => [...context.getImageData(x, 340, 1, 1).data.slice(0, 3)];
      return { size: [img.naturalWidth, img.naturalHeight], left: at(900), right: at(1200) };
    });
    expect(seen).toEqual({ size: [2048, 683], left: [255, 0, 0], right: [0, 0, 255] });
    expect(errors).toEqual([]);
  });
});

describe('the maker’s services', () => {
  it('sends an e-mail reminder from the setup, and shows a refusal with its status', async () => {
    const { page, errors } = await open('/onboarding');
    const email = page.getByLabel('E-mail address');
    await email.fill('ada@example.com');
    await page.getByRole('button', { name: 'Email me a reminder' }).click();
    await page
      .getByRole('status')
      .getByText(/^A reminder was requested on /)
      .waitFor();
    expect(seen.filter((s) => s.url === '/v1/reminders')).toEqual([
      { method: 'POST', url: '/v1/reminders', body: JSON.stringify({ email: 'ada@example.com' }) },
    ]);

    reminderStatus = 503;
    await email.fill('ada@example.com');
    await page.getByRole('button', { name: 'Email me a reminder' }).click();
    await page.getByText('Email reminder request failed (503)').waitFor();
    // The address stays in the field, so that the user can try again.
    expect(await email.inputValue()).toBe('ada@example.com');
    reminderStatus = 202;
    expect(errors).toEqual([]);
  });

  it('chats with support and keeps the conversation across a reload', async () => {
    const { page, errors } = await open('/settings/general');
    await page.getByLabel('Your message').fill('The hub is empty');
    await page.getByRole('button', { name: 'Send to support' }).click();
    await page.getByText('Thanks, we read: The hub is empty').waitFor();
    const sent = seen.find((s) => s.url === '/support')!;
    expect(JSON.parse(sent.body)).toMatchObject({ message: 'The hub is empty' });
    await page.reload();
    await page.getByText('Thanks, we read: The hub is empty').waitFor();
    expect(errors).toEqual([]);
  });
});

describe('product analytics', () => {
  it('forwards the host’s session summary only while the user allows it', async () => {
    const { page, errors } = await open('/settings/privacy');
    const emit = (payload: unknown) =>
      page.evaluate(async (p) => {
        const bridge = (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!;
        await bridge.emit('analytics://api_server_session_summary', p);
      }, payload);
    const captured = () =>
      seen
        .filter((s) => s.url === '/ingest/capture/')
        .map(
          (s) =>
            JSON.parse(s.body) as { event: string; properties: { n: number }; api_key: string },
        );

    // Not answered yet: off. Allowed: the next summary arrives.
    const consent = page.getByRole('checkbox').first();
    expect(await consent.isChecked()).toBe(false);
    await emit({ n: 1 });
    await consent.check();
    await emit({ n: 2 });
    await expect.poll(() => captured().length).toBe(1);
    expect(captured()[0]).toMatchObject({
      api_key: 'phc_e2e',
      event: 'api_server_session_summary',
      properties: { n: 2 },
    });

    // Consent off: the next summary goes nowhere; the one after consent is back arrives alone.
    await consent.uncheck();
    await emit({ n: 3 });
    await consent.check();
    await emit({ n: 4 });
    await expect.poll(() => captured().length).toBe(2);
    expect(captured().map((c) => c.properties.n)).toEqual([2, 4]);
    expect(errors).toEqual([]);
  });
});
