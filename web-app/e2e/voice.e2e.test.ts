/**
 * Dictation in Chromium against the real headless host: the host records through PortAudio from
 * a private PulseAudio server whose null sink's monitor is the default source, the transcription
 * stub program answers every segment, and the test plays a spoken phrase into the sink. Needs
 * pulseaudio, paplay, espeak-ng and sox (scripts/install-deps.sh) and the built stub
 * (testing/transcription-stub, beside the host program in the build folder).
 */
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { QuorixBridge } from '../src/bridge/bridge';
import { launchChromium, newRecordingPage, type Opened } from './chromium';
import { findHostBinary, startHeadlessHost, type HeadlessHost } from './headless-host';

const PHRASE_TEXT = 'hello from the stub';

let dir: string;
let pulse: ChildProcess | undefined;
let stub: ChildProcess | undefined;
let stubUrl = '';
let host: HeadlessHost;
let browser: Browser;
let phrase: string;

function stubBinary(host: string): string {
  // <build>/src/main/quorix-chat → <build>/testing/transcription-stub/qc-transcription-stub
  const build = resolve(dirname(host), '..', '..');
  const candidates = [
    process.env.QC_TRANSCRIPTION_STUB,
    join(build, 'testing', 'transcription-stub', 'qc-transcription-stub'),
  ];
  const found = candidates.find((c): c is string => !!c && existsSync(c));
  if (!found) throw new Error('No qc-transcription-stub: build it beside the host program');
  return found;
}

function pulseEnv(): Record<string, string> {
  return {
    PULSE_SERVER: `unix:${join(dir, 'pulse', 'native')}`,
    PULSE_RUNTIME_PATH: join(dir, 'pulse', 'runtime'),
  };
}

/** Starts pulseaudio with a private configuration; resolves once it answers a client. */
async function startPulse(): Promise<void> {
  const p = join(dir, 'pulse');
  mkdirSync(join(p, 'runtime'), { recursive: true });
  writeFileSync(
    join(p, 'default.pa'),
    [
      `load-module module-native-protocol-unix socket=${join(p, 'native')} auth-anonymous=1`,
      'load-module module-null-sink sink_name=qc_sink rate=48000 channels=2',
      'load-module module-remap-source master=qc_sink.monitor source_name=qc_mic',
      'set-default-sink qc_sink',
      'set-default-source qc_mic',
      '',
    ].join('\n'),
  );
  pulse = spawn(
    'pulseaudio',
    [
      '-n',
      '-F',
      join(p, 'default.pa'),
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=false',
      '--disable-shm=true',
      `--log-target=file:${join(p, 'pulse.log')}`,
    ],
    {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: p,
        XDG_RUNTIME_DIR: join(p, 'runtime'),
      },
      stdio: 'ignore',
    },
  );
  for (let i = 0; i < 600; i++) {
    try {
      execFileSync('pactl', [`--server=${pulseEnv().PULSE_SERVER}`, 'info'], { stdio: 'ignore' });
      return;
    } catch {
      if (pulse.exitCode !== null) throw new Error('pulseaudio ended at start');
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error('pulseaudio did not answer');
}

/** Starts the stub program; resolves with the base URL it prints. */
function startStub(binary: string): Promise<string> {
  return new Promise((done, fail) => {
    stub = spawn(binary, ['--text', PHRASE_TEXT, '--wav-dir', join(dir, 'wavs')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    stub.stdout!.on('data', (c: Buffer) => {
      out += c.toString();
      const m = /listening (\S+)/.exec(out);
      if (m) done(m[1]!);
    });
    stub.once('exit', (code) => fail(new Error(`the stub ended with ${code}`)));
  });
}

function ended(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', () => r()));
}

beforeAll(async () => {
  const binary = findHostBinary();
  if (!binary)
    throw new Error('No host program: build quorix-chat and set QC_HOST_BINARY or QC_BUILD_DIR');
  dir = mkdtempSync(join(tmpdir(), 'qc-voice-e2e-'));
  phrase = join(dir, 'phrase.wav');
  execFileSync('espeak-ng', [
    '-v',
    'en',
    '-w',
    join(dir, 'raw.wav'),
    'hello world, this is dictation',
  ]);
  execFileSync('sox', [
    '-V1',
    join(dir, 'raw.wav'),
    '-r',
    '48000',
    '-c',
    '2',
    phrase,
    'pad',
    '0.2',
    '1.2',
  ]);
  await startPulse();
  stubUrl = await startStub(stubBinary(binary));
  host = await startHeadlessHost({ binary, env: pulseEnv() });
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  // Ended by their own ids, also after a failure.
  for (const child of [stub, pulse]) {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await ended(child);
    }
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
}, 60_000);

async function open(path: string): Promise<Opened> {
  const opened = await newRecordingPage(browser, (text) => /Refused to|TypeError/.test(text));
  await opened.page.goto(`${host.origin}${path}#token=${host.token}`);
  await opened.page.waitForFunction(() => !document.getElementById('initial-loader'));
  return opened;
}

describe('dictation against the headless host', () => {
  it('lists the microphones of the sound server and keeps the voice settings', async () => {
    const { page, errors, context } = await open('/settings/voice');
    const device = page.getByLabel('Microphone to use');
    await page.getByRole('option', { name: /\(default\)$/ }).waitFor({ state: 'attached' });
    const names = await device.locator('option').allTextContents();
    expect(names.length).toBeGreaterThan(1);
    expect(await page.getByText('not available in this build').count()).toBe(0);
    expect(await page.getByText(/managed by the system/).count()).toBe(1);

    // The first microphone of the list (after the system's default).
    const chosen = await device.locator('option').nth(1).getAttribute('value');
    await device.selectOption(chosen!);
    await page.getByLabel('Server URL').fill(stubUrl);
    await page.getByLabel('Transcription model').fill('whisper-test');
    await page.getByLabel('Language').fill('en');
    await page.reload();
    await page.getByLabel('Transcription model').waitFor();
    expect(await page.getByLabel('Server URL').inputValue()).toBe(stubUrl);
    expect(await page.getByLabel('Transcription model').inputValue()).toBe('whisper-test');
    expect(await page.getByLabel('Language').inputValue()).toBe('en');
    await page.getByRole('option', { name: /\(default\)$/ }).waitFor({ state: 'attached' });
    expect(await page.getByLabel('Microphone to use').inputValue()).toBe(chosen);

    // The microphone test listens without transcribing and ends with "no speech".
    await page.getByRole('button', { name: 'Test the microphone' }).click();
    await page.getByRole('meter').waitFor();
    await page.getByRole('button', { name: 'Stop the test' }).click();
    await page.getByText('The test ended; nothing was sent for transcription.').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('puts the transcript of a spoken phrase into the composer', async () => {
    const { page, errors, context } = await open('/');
    await page.evaluate((url) => {
      localStorage.setItem(
        'setting-voice',
        JSON.stringify({
          state: {
            deviceId: '',
            baseUrl: url,
            apiKey: 'e2e',
            model: 'whisper-test',
            language: 'auto',
            prompt: '',
            requestTimeoutSecs: 30,
          },
          version: 1,
        }),
      );
      // Past the Welcome page, which a fresh profile's first start shows in place of home.
      localStorage.setItem(
        'setup-completed',
        JSON.stringify({ state: { done: true }, version: 0 }),
      );
    }, stubUrl);
    await page.goto(`${host.origin}/#token=${host.token}`);
    const composer = page.getByPlaceholder(/Write a message/);
    await composer.fill('Note:');
    // The page hears the host's level events; the session calibrates on the sink's silence first.
    const calibrated = page.evaluate(async () => {
      const bridge = (window as unknown as Record<string, QuorixBridge>)['__QUORIX__']!;
      await new Promise<void>((done) => {
        void bridge.listen('quorix-audio://level', (p) => {
          if ((p as { elapsedMs: number }).elapsedMs >= 500) done();
        });
      });
    });
    await page.getByRole('button', { name: 'Dictate' }).click();
    // Listening, or the error the start ended with.
    await page.locator('.microphone-active, .toast').first().waitFor();
    expect(await page.locator('.toast').allTextContents()).toEqual([]);
    await calibrated;
    execFileSync('paplay', [`--server=${pulseEnv().PULSE_SERVER}`, '-d', 'qc_sink', phrase]);
    await page.waitForFunction(
      (want) => (document.querySelector('textarea') as HTMLTextAreaElement | null)?.value === want,
      `Note: ${PHRASE_TEXT}`,
      { timeout: 60_000 },
    );
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'Dictate' }).waitFor();
    expect(await composer.inputValue()).toBe(`Note: ${PHRASE_TEXT}`);
    const checked = join(dir, 'wavs', '0.problems');
    await expect.poll(() => existsSync(checked), { timeout: 30_000 }).toBe(true);
    const problems = JSON.parse(readFileSync(checked, 'utf8')) as string[];
    expect(problems).toEqual([]);
    expect(
      readFileSync(join(dir, 'wavs', '0.wav'))
        .subarray(0, 4)
        .toString(),
    ).toBe('RIFF');
    expect(errors).toEqual([]);
    await context.close();
  }, 120_000);
});
