import { describe, expect, it } from 'vitest';
import { filterBreadcrumb, filterReportEvent, type ReportEvent } from './report-filter';

function event(extra: Partial<ReportEvent> = {}): ReportEvent {
  return {
    message: 'failed at /home/alice/x',
    server_name: 'alice-laptop',
    user: { id: 'u1', email: 'a@b.c', ip_address: '1.2.3.4' },
    exception: {
      values: [
        {
          type: 'Error',
          value: 'boom with Bearer abc\nsecond line',
          stacktrace: {
            frames: [
              {
                filename: '/home/alice/app.js',
                abs_path: 'file:///home/alice/app.js',
                vars: { secret: 'v' },
              },
            ],
          },
        },
      ],
    },
    request: {
      url: 'http://127.0.0.1:1/x?token=abc',
      data: { prompt: 'private' },
      cookies: 'c=1',
      query_string: 'token=abc',
      headers: { Authorization: 'Bearer x', Accept: 'text/plain' },
    },
    extra: { api_key: 'k', path: '/Users/bob/y' },
    ...extra,
  };
}

describe('error-report event filter', () => {
  it('drops everything while consent is off', () => {
    expect(filterReportEvent(event(), false)).toBeNull();
  });

  interface DropCase {
    name: string;
    event: ReportEvent;
  }
  const drops: DropCase[] = [
    { name: 'a download cancellation', event: event({ message: 'Download cancelled by user' }) },
    {
      name: 'a cancellation in an exception value',
      event: event({ exception: { values: [{ value: 'Error: Download cancelled' }] } }),
    },
    {
      name: 'a frame of the development server',
      event: event({
        exception: {
          values: [
            {
              value: 'x',
              stacktrace: { frames: [{ filename: 'http://localhost:1420/@vite/client' }] },
            },
          ],
        },
      }),
    },
    { name: 'a hot-reload message', event: event({ message: '[vite] hot updated: /src/a.tsx' }) },
  ];
  it.each(drops)('drops $name', ({ event: e }) => {
    expect(filterReportEvent(e, true)).toBeNull();
  });

  it('scrubs and strips the event', () => {
    const out = filterReportEvent(event(), true)!;
    expect(out.server_name).toBeUndefined();
    expect(out.user).toEqual({ id: 'u1' });
    expect(out.message).toBe('failed at /home/<redacted>/x');
    const value = out.exception!.values![0]!;
    expect(value.value).toBe('boom with Bearer <redacted>\nsecond line');
    expect(value.stacktrace!.frames![0]).toEqual({
      filename: '/home/<redacted>/app.js',
      abs_path: 'file:///home/<redacted>/app.js',
    });
    expect(out.request).toEqual({
      url: 'http://127.0.0.1:1/x?token=<redacted>',
      headers: { Authorization: '<redacted>', Accept: 'text/plain' },
    });
    expect(out.extra).toEqual({ api_key: '<redacted>', path: '/Users/<redacted>/y' });
    expect(out.level).toBeUndefined();
  });

  it('leaves the input untouched', () => {
    const input = event();
    filterReportEvent(input, true);
    expect(input.server_name).toBe('alice-laptop');
  });

  interface GroupCase {
    name: string;
    tags?: Record<string, string>;
    message?: string;
    fingerprint?: string[];
    level?: string;
    firstLineOnly: boolean;
  }
  const groups: GroupCase[] = [
    {
      name: 'a listener handler id error',
      message: "Cannot read properties of undefined (reading 'handlerId')",
      fingerprint: ['event-listener-handler-id'],
      firstLineOnly: false,
    },
    {
      name: 'a model load failure with a warning code',
      tags: { feature: 'model_load', error_code: 'OUT_OF_MEMORY' },
      fingerprint: ['model-load-failure', 'OUT_OF_MEMORY'],
      level: 'warning',
      firstLineOnly: true,
    },
    {
      name: 'a model load failure with another code',
      tags: { feature: 'model_load', error_code: 'SOMETHING_ELSE' },
      fingerprint: ['model-load-failure', 'SOMETHING_ELSE'],
      firstLineOnly: true,
    },
    {
      name: 'a download failure grouped by its failure reason',
      tags: { feature: 'model_download', failure_reason: 'IO_ERROR' },
      fingerprint: ['model-download-failure', 'IO_ERROR'],
      level: 'warning',
      firstLineOnly: true,
    },
    {
      name: 'a download failure without a code',
      tags: { feature: 'model_download' },
      fingerprint: ['model-download-failure', 'UNCLASSIFIED'],
      firstLineOnly: true,
    },
    { name: 'another feature', tags: { feature: 'chat' }, firstLineOnly: false },
  ];
  it.each(groups)('groups $name', ({ tags, message, fingerprint, level, firstLineOnly }) => {
    const out = filterReportEvent(event({ tags, ...(message ? { message } : {}) }), true)!;
    expect(out.fingerprint).toEqual(fingerprint);
    expect(out.level).toBe(level);
    expect(out.exception!.values![0]!.value).toBe(
      firstLineOnly ? 'boom with Bearer <redacted>' : 'boom with Bearer <redacted>\nsecond line',
    );
  });

  it.each([
    'OUT_OF_MEMORY',
    'MODEL_FILE_NOT_FOUND',
    'MODEL_FILE_CORRUPT',
    'MODEL_SHARDS_INCOMPLETE',
    'MODEL_ARCH_NOT_SUPPORTED',
    'MODEL_ENGINE_INCOMPATIBLE',
    'MODEL_FORMAT_LEGACY',
    'MODEL_LOAD_TIMED_OUT',
    'MULTIMODAL_PROJECTOR_LOAD_FAILED',
    'BINARY_NOT_FOUND',
    'LIBRARY_PATH_INVALID',
    'OS_VERSION_UNSUPPORTED',
    'CPU_NO_AVX',
    'IO_ERROR',
    'INVALID_ARGUMENT',
  ])('%s is a warning', (code) => {
    expect(
      filterReportEvent(event({ tags: { feature: 'model_load', error_code: code } }), true)!.level,
    ).toBe('warning');
  });
});

describe('breadcrumb filter', () => {
  it('drops every breadcrumb while consent is off', () => {
    expect(filterBreadcrumb({ category: 'fetch', message: 'x' }, false)).toBeNull();
  });

  it.each(['ui.input', 'console'])('always drops %s', (category) => {
    expect(filterBreadcrumb({ category, message: 'x' }, true)).toBeNull();
  });

  it('scrubs the message and data and removes bodies', () => {
    expect(
      filterBreadcrumb(
        {
          category: 'fetch',
          message: 'GET https://u:p@h/x?key=1',
          data: {
            url: '/home/ann/x',
            body: 'b',
            request_body: 'r',
            response_body: 's',
            token: 't',
          },
        },
        true,
      ),
    ).toEqual({
      category: 'fetch',
      message: 'GET https://<redacted>@h/x?key=<redacted>',
      data: { url: '/home/<redacted>/x', token: '<redacted>' },
    });
  });
});
