/**
 * A long thread in Chromium: how soon a 5,000-message thread (Markdown with code in every tenth
 * reply) shows its last screen, against a 50-message thread opened the same way in the same run,
 * and the frame times while the user scrolls up through it. Figures go to the console and to
 * e2e/.results/thread-bench.json; nothing here is a timed test.
 */
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchChromium } from '../e2e/chromium';
import { installFakeHost } from '../e2e/fake-host';
import { serveDist } from '../e2e/static-server';

const DIST = join(__dirname, '..', 'dist');
const RUNS = 5;
let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('Build the page first: npm run build');
  server = await serveDist(DIST);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

function messages(count: number) {
  return Array.from({ length: count }, (_, i) => {
    const user = i % 2 === 0;
    const text = user
      ? `Question ${i}: how would you write step ${i}?`
      : i % 10 === 1
        ? `## Step ${i}\n\nHere is **the code**, with a [link](https://example.org/${i}):\n\n\`\`\`typescript\nexport function step${i}(x: number): number {\n  const y = x * ${i};\n  return y + 1; // done\n}\n\`\`\`\n\n- one\n- two\n`
        : `Answer ${i}: a paragraph with *emphasis*, \`inline code\` and a list.\n\n1. first\n2. second`;
    return {
      id: `m${i}`,
      thread_id: 't1',
      object: 'thread.message',
      role: user ? 'user' : 'assistant',
      content: [{ type: 'text', text: { value: text } }],
      status: 'ready',
      created_at: i,
      completed_at: i,
    };
  });
}

const THREAD = {
  id: 't1',
  object: 'thread',
  title: 'Long thread',
  created: 1,
  updated: 1,
  assistants: [],
  metadata: {},
};

/** Milliseconds from a click on the thread in the list until its last message is drawn. */
async function openThread(count: number): Promise<{ ms: number; frames?: number[] }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(installFakeHost, {
    label: 'main',
    answers: { list_threads: [THREAD], list_messages: messages(count), list_local_sessions: [] },
  });
  // Records when the last message first shows, after the frame that draws it.
  await page.addInitScript(
    (last: string) => {
      const w = window as unknown as { __lastShown?: number };
      const observer = new MutationObserver(() => {
        if (w.__lastShown !== undefined) return;
        const el = document.querySelector(`[data-message="${last}"]`);
        if (!el) return;
        observer.disconnect();
        requestAnimationFrame(() =>
          requestAnimationFrame(() => (w.__lastShown = performance.now())),
        );
      });
      document.addEventListener('DOMContentLoaded', () =>
        observer.observe(document.body, { childList: true, subtree: true }),
      );
    },
    `m${count - 1}`,
  );
  await page.goto(`${server.url}/`);
  const link = page.getByRole('link', { name: 'Long thread' });
  await link.waitFor();
  const clickedAt = await page.evaluate(() => {
    const at = performance.now();
    const a = [...document.querySelectorAll('a')].find((x) => x.textContent === 'Long thread')!;
    a.click();
    return at;
  });
  await page.waitForFunction(() => (window as unknown as { __lastShown?: number }).__lastShown);
  const ms =
    (await page.evaluate(() => (window as unknown as { __lastShown: number }).__lastShown)) -
    clickedAt;
  const atBottom = await page
    .getByTestId('messages')
    .evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 50);
  expect(atBottom).toBe(true);
  let frames: number[] | undefined;
  if (count > 1000) {
    // Scrolls up 300 px a frame for 240 frames, loading earlier messages on the way.
    frames = await page.getByTestId('messages').evaluate(
      (el) =>
        new Promise<number[]>((done) => {
          const out: number[] = [];
          let last = performance.now();
          let n = 0;
          const step = () => {
            const now = performance.now();
            out.push(now - last);
            last = now;
            el.scrollTop -= 300;
            el.dispatchEvent(new Event('scroll'));
            if (++n < 240) requestAnimationFrame(step);
            else done(out.slice(1));
          };
          requestAnimationFrame(step);
        }),
    );
  }
  await context.close();
  return { ms, frames };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const pct = (xs: number[], p: number) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))]!;

it('opens a 5,000-message thread and scrolls through it', async () => {
  const small: number[] = [];
  const large: number[] = [];
  const frames: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    small.push((await openThread(50)).ms);
    const big = await openThread(5000);
    large.push(big.ms);
    frames.push(...(big.frames ?? []));
  }
  const result = {
    runs: RUNS,
    last_screen_ms_50: Math.round(median(small)),
    last_screen_ms_5000: Math.round(median(large)),
    ratio_5000_to_50: Number((median(large) / median(small)).toFixed(2)),
    scroll_frame_ms: {
      p50: Number(pct(frames, 50).toFixed(1)),
      p95: Number(pct(frames, 95).toFixed(1)),
      max: Number(Math.max(...frames).toFixed(1)),
      over_33ms: frames.filter((f) => f > 33.4).length,
      frames: frames.length,
    },
  };
  mkdirSync(join(__dirname, '..', 'e2e', '.results'), { recursive: true });
  writeFileSync(
    join(__dirname, '..', 'e2e', '.results', 'thread-bench.json'),
    JSON.stringify(result, null, 2),
  );
  console.log(JSON.stringify(result, null, 2));
});
