/**
 * The step with administrator rights of an environment operation, in Chromium against the real
 * headless host, its core process and the core's command-line twin. A pkexec on the host's PATH
 * runs the twin without elevation (or plays a dismissed prompt), and a systemctl there records
 * the restart it was asked for, so nothing is elevated or restarted.
 */
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './chromium';
import { coreControlCall, publishCoreEvents } from './core-events';
import { BINARY, SLOW_STEP_MS, Suite } from './core-host';
import type { HeadlessHost } from './headless-host';

let browser: Browser;
const suite = new Suite();
let host: HeadlessHost;
let home: string;
let data: string;
let page: Page;
let declineMark: string;
let restartMark: string;
const errors: string[] = [];
const RESULTS = join(__dirname, '.results');

const pending = (id: string, action: string) => ({
  operation_id: id,
  revision: 2,
  pending_host_step: {
    step_id: `${id}-step`,
    action,
    recipe_id: 'recipe-1',
    recipe_digest: 'sha256:r',
    parameters_digest: 'sha256:p',
    nonce: `nonce-${id}`,
    expected_operation_revision: 2,
    parameters: { feature: 'sandbox' },
  },
});

const OPERATIONS = [
  pending('op-done', 'enable-feature'),
  pending('op-reboot', 'install-runtime'),
  pending('op-declined', 'enable-feature'),
];

function fakeTools(folder: string): void {
  mkdirSync(folder, { recursive: true });
  const pkexec = join(folder, 'pkexec');
  // pkexec answers 126 when the user dismisses its dialog.
  writeFileSync(
    pkexec,
    `#!/bin/sh\n[ -f '${declineMark}' ] && exit 126\nexport PKEXEC_UID=$(id -u)\nexec "$@"\n`,
  );
  const systemctl = join(folder, 'systemctl');
  writeFileSync(systemctl, `#!/bin/sh\necho "$@" > '${restartMark}'\n`);
  chmodSync(pkexec, 0o755);
  chmodSync(systemctl, 0o755);
}

const coreCall = (method: string, path: string, body?: unknown) =>
  coreControlCall(data, method, path, body);

/** The core tells the page, through the host's relay, that an operation waits for its step. */
async function announce(id: string): Promise<void> {
  const op = await coreCall('GET', `/environments/operations/${id}`);
  await publishCoreEvents(data, [{ event: 'environment:operation', data: op }]);
}

async function shot(name: string): Promise<void> {
  const image = await page.screenshot({ path: join(RESULTS, `host-step-${name}.png`) });
  expect(image.length, name).toBeGreaterThan(15_000);
  expect(errors, name).toEqual([]);
}

beforeAll(async () => {
  if (!BINARY) return;
  browser = await launchChromium();
  ({ home, data } = suite.hostFolder('qc-host-step-'));
  declineMark = join(home, 'decline-prompt');
  restartMark = join(home, 'restart-asked');
  const tools = join(home, 'fake-bin');
  fakeTools(tools);
  host = await suite.start(home, {
    PATH: `${tools}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    QUORIX_CORE_TEST_MODE: '1',
    QUORIX_CORE_SCENARIO: JSON.stringify({
      operations: OPERATIONS,
      host_step_actions: { 'enable-feature': 'completed', 'install-runtime': 'reboot-required' },
    }),
  });
  page = await suite.open(browser, host, '/');
  page.on('pageerror', (e) => errors.push(e.message));
}, SLOW_STEP_MS);

afterAll(async () => {
  await suite.release();
  await browser?.close();
}, SLOW_STEP_MS);

describe.skipIf(!BINARY)('a step with administrator rights', () => {
  const panel = () => page.locator('section.host-step-panel');

  it(
    'is offered when the core asks for it, runs the twin, and the core takes its receipt',
    async () => {
      await announce('op-done');
      await panel().getByText('administrator rights on this computer: enable-feature').waitFor();
      await shot('offered');
      await panel().getByRole('button', { name: 'Continue' }).click();
      await panel().getByText('The step with administrator rights finished.').waitFor();
      const op = (await coreCall('GET', '/environments/operations/op-done')) as {
        pending_host_step: unknown;
        last_host_step_outcome: string;
        revision: number;
      };
      expect(op).toMatchObject({
        pending_host_step: null,
        last_host_step_outcome: 'completed',
        revision: 3,
      });
      // The host cleans up after the step: no run folder is left.
      const steps = join(home, 'share', 'QuorixChat', 'host-steps');
      if (existsSync(steps)) expect(readdirSync(steps)).toEqual([]);
      await shot('finished');
      await panel().getByRole('button', { name: 'Dismiss' }).click();
      // The core's report of the receipt cleared the offer.
      await panel().waitFor({ state: 'detached' });
    },
    SLOW_STEP_MS,
  );

  it(
    'asks for a restart when the step needs one, and restarts only after a second yes',
    async () => {
      await announce('op-reboot');
      await panel().getByRole('button', { name: 'Continue' }).click();
      await panel().getByText('Restart the computer to finish the set-up.').waitFor();
      await panel().getByRole('button', { name: 'Restart now' }).click();
      expect(existsSync(restartMark)).toBe(false);
      await panel().getByRole('button', { name: 'Restart', exact: true }).click();
      await expect
        .poll(() => (existsSync(restartMark) ? readFileSync(restartMark, 'utf8') : ''), {
          timeout: SLOW_STEP_MS,
        })
        .toBe('reboot\n');
      await shot('restart');
      await panel().getByRole('button', { name: 'Dismiss' }).click();
    },
    SLOW_STEP_MS,
  );

  it(
    'tells a dismissed password prompt, and the core hears that it was declined',
    async () => {
      writeFileSync(declineMark, '');
      await announce('op-declined');
      await panel().getByRole('button', { name: 'Continue' }).click();
      await panel()
        .getByText('The system password prompt was declined.', { exact: false })
        .waitFor();
      const op = (await coreCall('GET', '/environments/operations/op-declined')) as {
        last_host_step_outcome: string;
      };
      expect(op.last_host_step_outcome).toBe('declined');
      expect(await panel().textContent()).not.toMatch(/MANAGED_|CoreError|undefined/);
      await shot('declined');
    },
    SLOW_STEP_MS,
  );
});
