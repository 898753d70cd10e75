/**
 * What the Chromium suites share: the browser they launch, a page that records its script
 * errors, the main-frame routes with their parameters filled in, and the local API server's
 * settings form.
 */
import {
  chromium,
  type Browser,
  type BrowserContext,
  type Locator,
  type Page,
} from 'playwright-core';
import { FRAMELESS_PAGES, ROUTES, type RouteDef } from '../src/app/route-table';

export const CHROMIUM = process.env.QC_CHROMIUM_PATH ?? '/usr/bin/chromium';

// No network of its own: no QUIC, updates, sync or background fetches beside the page's.
const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
}

export interface Opened {
  page: Page;
  context: BrowserContext;
  errors: string[];
}

/**
 * A 1200×800 page of a context of its own. Script errors land in `errors`, and so do the
 * console errors whose text `isConsoleError` picks.
 */
export async function newRecordingPage(
  browser: Browser,
  isConsoleError: (text: string) => boolean,
): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && isConsoleError(m.text())) errors.push(m.text());
  });
  return { page, context, errors };
}

const ROUTE_PARAMS: Record<string, string> = {
  threadId: 't1',
  projectId: 'p1',
  modelId: 'org%2Frepo',
  workflow: 'flux',
  providerName: 'llamacpp',
};

/** Every route the main frame shows (the frameless pages have windows of their own). */
export function mainFrameRoutes(): { page: RouteDef['page']; path: string }[] {
  return ROUTES.filter((r) => !FRAMELESS_PAGES.has(r.page)).map((r) => ({
    page: r.page,
    path: r.path.replace(/\$(\w+)/g, (_, name: string) => ROUTE_PARAMS[name] ?? name),
  }));
}

/** Goes to `url` and waits until the loader is gone and the frame shows a page with text. */
export async function gotoShownPage(page: Page, url: string): Promise<void> {
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('initial-loader'));
  await page.locator('nav.nav').waitFor();
  await page.waitForFunction(
    () => (document.querySelector('main')?.textContent ?? '').trim() !== '',
  );
}

/** The "Server settings" section of /settings/local-api-server. */
export function serverSettingsForm(page: Page): {
  port: Locator;
  save: Locator;
  /** The port the page stored, or null before anything is stored. */
  stored: () => Promise<number | null | undefined>;
} {
  const section = page
    .locator('section')
    .filter({ has: page.getByRole('heading', { name: 'Server settings' }) });
  return {
    // Its label reads "Port" (an error message joins it once one shows).
    port: section.locator('label.field', { hasText: /^Port/ }).locator('input'),
    save: section.getByRole('button', { name: 'Save', exact: true }),
    stored: () =>
      page.evaluate(() => {
        const text = localStorage.getItem('setting-local-api-server');
        return text
          ? (JSON.parse(text) as { state: { serverPort?: number } }).state.serverPort
          : null;
      }),
  };
}
