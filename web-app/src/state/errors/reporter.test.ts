import { describe, expect, it, vi } from 'vitest';
import { ErrorReporter, parseDsn, redactKnownSecrets } from './reporter';

describe('error reporter', () => {
  it('parses a report address', () => {
    expect(parseDsn('https://abc123@reports.example/42')).toEqual({
      endpoint: 'https://reports.example/api/42/envelope/',
      publicKey: 'abc123',
      dsn: 'https://abc123@reports.example/42',
    });
    expect(parseDsn('')).toBeNull();
    expect(parseDsn('https://reports.example/42')).toBeNull();
  });

  it('sends a scrubbed envelope with the kept breadcrumbs, and nothing without consent', async () => {
    let consent = true;
    const send = vi.fn(async () => {});
    const reporter = new ErrorReporter(parseDsn('https://k@r.example/1')!, {
      dsn: 'https://k@r.example/1',
      release: 'f'.repeat(40),
      consent: () => consent,
      send,
    });
    reporter.addBreadcrumb({ category: 'console', message: 'dropped' });
    reporter.addBreadcrumb({ category: 'navigation', message: 'to /home/zoe/x' });
    expect(await reporter.captureError(new Error('failed for hf_abcdefgh123'))).toBe(true);
    const [url, body] = send.mock.calls[0]! as unknown as [string, string];
    expect(url).toBe('https://r.example/api/1/envelope/?sentry_key=k&sentry_version=7');
    const [, item, eventText] = body.split('\n');
    expect(JSON.parse(item!)).toEqual({ type: 'event' });
    const event = JSON.parse(eventText!);
    expect(event.release).toBe('f'.repeat(40));
    expect(event.environment).toBe('production');
    expect(event.exception.values[0].value).toBe('failed for <redacted>');
    expect(event.breadcrumbs.map((b: { message: string }) => b.message)).toEqual([
      'to /home/<redacted>/x',
    ]);
    consent = false;
    expect(await reporter.captureError(new Error('x'))).toBe(false);
    expect(send).toHaveBeenCalledTimes(1);
  });
});

describe('known secrets', () => {
  it('are redacted wherever they occur, also inside free text', () => {
    expect(
      redactKnownSecrets(
        { message: 'HTTP 401: key sk-quorix-AbCdEf12 refused', extra: { note: ['pw=hunter22!'] } },
        ['sk-quorix-AbCdEf12', 'hunter22!', '', 'abc'],
      ),
    ).toEqual({ message: 'HTTP 401: key <redacted> refused', extra: { note: ['pw=<redacted>'] } });
  });

  it('never reach a sent report', async () => {
    const send = vi.fn(async () => {});
    const reporter = new ErrorReporter(parseDsn('https://k@r.example/1')!, {
      dsn: 'https://k@r.example/1',
      release: 'r',
      consent: () => true,
      send,
      secrets: () => ['sk-quorix-secretvalue'],
    });
    await reporter.captureError(new Error('the server key sk-quorix-secretvalue was refused'));
    const body = (send.mock.calls[0] as unknown as [string, string])[1];
    expect(body).not.toContain('sk-quorix-secretvalue');
    expect(body).toContain('the server key <redacted> was refused');
  });
});
