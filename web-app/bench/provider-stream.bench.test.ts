/**
 * A reply from a remote provider as the page gets it: the time to the first token and the
 * tokens per second of a chat in Chromium, whose request goes through the host's HTTP client,
 * against curl sending the same request to the same provider in the same run. The provider is
 * the shipped llama-server on loopback with an API key; every answer is PREDICT tokens long.
 * Each pair of runs has a new thread and a prompt of its own, and the two take turns at going
 * first. Figures go to the console
 * and to e2e/.results/provider-stream-bench.json; nothing here is a timed test.
 *
 * Run: npm run build, rebuild the host, then
 *   QC_HOST_BINARY=<build>/src/main/quorix-chat npm run bench:page -- provider-stream
 */
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchChromium } from '../e2e/chromium';
import { BINARY, SLOW_STEP_MS, Suite, writeTinyModel } from '../e2e/core-host';
import { startProvider, type Provider } from '../e2e/remote-provider';

const KEY = 'sk-bench-3c9a';
const PREDICT = 2048;
const RUNS = 9;

let browser: Browser;
const suite = new Suite();
let provider: Provider | undefined;

beforeAll(async () => {
  if (!BINARY) throw new Error('Set QC_HOST_BINARY to the built host');
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await provider?.stop();
  await suite.release();
  await browser?.close();
}, 120_000);

interface Timing {
  /** From the request's start to its first token, in ms. */
  ttft: number;
  /** Tokens per second after the first one. */
  rate: number;
}

const timing = (start: number, first: number, end: number): Timing => ({
  ttft: first - start,
  rate: ((PREDICT - 1) * 1000) / (end - first),
});

/** One streamed request by curl; the body is the one the page sent, with another prompt. */
function curlRun(url: string, body: unknown): Promise<Timing> {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let first = 0;
    let rest = '';
    const curl = spawn('curl', [
      '-sS',
      '-N',
      '-H',
      'Content-Type: application/json',
      '-H',
      `Authorization: Bearer ${KEY}`,
      '--data-binary',
      JSON.stringify(body),
      url,
    ]);
    curl.stdout.on('data', (piece: Buffer) => {
      if (first) return;
      rest += piece.toString('utf8');
      // The first token: the first delta with text.
      if (/"content":"[^"]/.test(rest)) first = performance.now();
    });
    curl.on('error', reject);
    curl.on('exit', (code) => {
      const end = performance.now();
      if (code !== 0 || !first) reject(new Error(`curl ended with ${code} before a token`));
      else resolve(timing(start, first, end));
    });
  });
}

/**
 * One reply in the thread page: the clock starts as Send is clicked and reads the first text of
 * the pending reply and the moment the reply is stored (the pending one leaves).
 */
async function pageRun(page: Page, prompt: string): Promise<Timing> {
  await page.getByPlaceholder(/message/i).fill(prompt);
  const t = await page.evaluate(
    () =>
      new Promise<[number, number, number]>((resolve) => {
        let first = 0;
        let pending = false;
        const observer = new MutationObserver(() => {
          const reply = document.querySelector('.message-pending');
          if (reply) pending = true;
          if (!first && reply?.querySelector('.markdown')?.textContent?.trim()) {
            first = performance.now();
          }
          if (pending && first && !reply) {
            observer.disconnect();
            resolve([start, first, performance.now()]);
          }
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
        const send = [...document.querySelectorAll('button')].find(
          (b) => b.getAttribute('aria-label') === 'Send' || b.textContent?.trim() === 'Send',
        )!;
        const start = performance.now();
        send.click();
      }),
  );
  return timing(...t);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const span = (xs: number[]) => [Math.min(...xs), Math.max(...xs)];

it(
  'streams a remote reply as fast as curl does',
  async () => {
    const { home } = suite.hostFolder('qc-provider-bench-');
    const model = join(home, 'provider', 'tiny.gguf');
    writeTinyModel(model, 8192);
    provider = await startProvider({
      model,
      apiKey: KEY,
      context: 8192,
      predict: PREDICT,
      // Every answer is PREDICT tokens long, and every request reads its whole history anew,
      // whichever client sent the one before.
      extraArgs: ['--ignore-eos', '--no-cache-prompt'],
    });
    const host = await suite.start(home);
    const page = await suite.open(browser, host, '/endpoints/');

    // The body the page sends, as it reaches the host's HTTP client.
    let sent: { url: string; body: Record<string, unknown> } | undefined;
    page.on('request', (request) => {
      if (decodeURIComponent(new URL(request.url()).pathname) !== '/__ipc/plugin:http|fetch')
        return;
      const config = (
        JSON.parse(request.postData() ?? '{}') as {
          clientConfig: { url: string; method: string; data: number[] | null };
        }
      ).clientConfig;
      if (config.method !== 'POST' || !config.data) return;
      sent = {
        url: config.url,
        body: JSON.parse(Buffer.from(config.data).toString('utf8')) as Record<string, unknown>,
      };
    });

    await page.getByRole('button', { name: 'New endpoint' }).click();
    const form = page.locator('form.provider-form');
    await form.getByLabel(/^Name/).fill('Bench box');
    await form.getByLabel(/API key/).fill(KEY);
    await form.getByLabel(/Base URL/).fill(provider.baseUrl);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: SLOW_STEP_MS });

    // A new thread with the provider's model for each reply, so every request has the same
    // short history; the first reply warms both sides and shows the body the page sends.
    const newThread = async () => {
      await page.getByRole('navigation').getByRole('link', { name: 'New chat' }).click();
      const picker = page.getByLabel('Model', { exact: true });
      await expect
        .poll(() => picker.locator('option[value="bench-box::tiny.gguf"]').count())
        .toBe(1);
      await picker.selectOption('bench-box::tiny.gguf');
    };
    await newThread();
    await pageRun(page, 'warm up');
    expect(sent?.body.stream).toBe(true);
    const template = sent!;
    const messages = template.body.messages as { role: string; content: unknown }[];
    const withPrompt = (prompt: string) => ({
      ...template.body,
      messages: [...messages.slice(0, -1), { role: 'user', content: prompt }],
    });
    await curlRun(template.url, withPrompt('warm up'));
    if (process.env.QC_BENCH_TRACE) {
      await newThread();
      const t0 = Date.now();
      const seen: string[] = [];
      const onRequest = (r: { url(): string }) =>
        seen.push(`${Date.now() - t0} ${decodeURIComponent(new URL(r.url()).pathname)}`);
      page.on('request', onRequest);
      await pageRun(page, 'trace');
      page.off('request', onRequest);
      console.log(seen.join('\n'));
    }

    // The two take turns at going first on a new thread's first message; the page's follow-up
    // in the same thread is then sent by curl with the body the page sent.
    const page_: Timing[] = [];
    const curl: Timing[] = [];
    const followPage: Timing[] = [];
    const followCurl: Timing[] = [];
    for (let i = 0; i < RUNS; i += 1) {
      const prompt = `Run ${i}: go on.`;
      await newThread();
      if (i % 2 === 0) curl.push(await curlRun(template.url, withPrompt(prompt)));
      page_.push(await pageRun(page, prompt));
      expect(sent!.body).toEqual(withPrompt(prompt));
      if (i % 2 === 1) curl.push(await curlRun(template.url, withPrompt(prompt)));
      followPage.push(await pageRun(page, `Run ${i}: and then?`));
      expect((sent!.body.messages as unknown[]).length).toBe(messages.length + 2);
      followCurl.push(await curlRun(sent!.url, sent!.body));
    }
    expect(await page.locator('.message-assistant .message-error').count()).toBe(0);

    // Ratios above 1 favour the page: curl's time to first token over the page's, and the
    // page's tokens per second over curl's.
    const figures = (pageRuns: Timing[], curlRuns: Timing[]) => {
      const ttft = { page: pageRuns.map((t) => t.ttft), curl: curlRuns.map((t) => t.ttft) };
      const rate = { page: pageRuns.map((t) => t.rate), curl: curlRuns.map((t) => t.rate) };
      const summary = (xs: number[]) => ({ median: median(xs), span: span(xs) });
      return {
        ttftMs: {
          addedByPage: median(ttft.page) - median(ttft.curl),
          page: summary(ttft.page),
          curl: summary(ttft.curl),
          ratio: summary(ttft.curl.map((c, i) => c / ttft.page[i]!)),
        },
        tokensPerSecond: {
          page: summary(rate.page),
          curl: summary(rate.curl),
          ratio: summary(rate.page.map((p, i) => p / rate.curl[i]!)),
        },
      };
    };
    const result = {
      predict: PREDICT,
      runs: RUNS,
      newChat: figures(page_, curl),
      followUp: figures(followPage, followCurl),
    };
    console.log(JSON.stringify(result, null, 2));
    const out = join(__dirname, '..', 'e2e', '.results');
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, 'provider-stream-bench.json'), JSON.stringify(result, null, 2));
  },
  10 * SLOW_STEP_MS,
);
