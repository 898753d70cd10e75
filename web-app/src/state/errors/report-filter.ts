import { REDACTED, scrubText, scrubValue } from './scrub';

/** The parts of an error-report event that the filter reads or changes. */
export interface StackFrame {
  filename?: string;
  abs_path?: string;
  function?: string;
  vars?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface ReportEvent {
  event_id?: string;
  message?: string;
  level?: 'fatal' | 'error' | 'warning' | 'info' | 'debug';
  server_name?: string;
  user?: { id?: string | number; [key: string]: unknown };
  exception?: {
    values?: { type?: string; value?: string; stacktrace?: { frames?: StackFrame[] } }[];
  };
  request?: {
    url?: string;
    data?: unknown;
    cookies?: unknown;
    query_string?: unknown;
    headers?: Record<string, string>;
    [key: string]: unknown;
  };
  extra?: Record<string, unknown>;
  tags?: Record<string, string | number | boolean | undefined>;
  fingerprint?: string[];
  [key: string]: unknown;
}

export interface Breadcrumb {
  category?: string;
  message?: string;
  data?: Record<string, unknown>;
  [key: string]: unknown;
}

export const EVENT_LISTENER_FINGERPRINT = ['event-listener-handler-id'];

/** Model load and download failures reported as warnings, not errors. */
export const WARNING_CODES = new Set([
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
]);

function eventTexts(event: ReportEvent): string[] {
  const texts: string[] = [];
  if (event.message) texts.push(event.message);
  for (const v of event.exception?.values ?? []) if (v.value) texts.push(v.value);
  return texts;
}

function frames(event: ReportEvent): StackFrame[] {
  return (event.exception?.values ?? []).flatMap((v) => v.stacktrace?.frames ?? []);
}

const DEV_FRAME = /\/@vite\/|\/@react-refresh|\/node_modules\/\.vite\/|\/@fs\/|localhost:1420\//;
const HOT_RELOAD = /hot[ -]?(module )?re(load|placement)|\[vite\]|\bhmr\b/i;

function fromDevTooling(event: ReportEvent): boolean {
  if (frames(event).some((f) => DEV_FRAME.test(`${f.filename ?? ''} ${f.abs_path ?? ''}`))) {
    return true;
  }
  return eventTexts(event).some((t) => HOT_RELOAD.test(t));
}

function isEventListenerHandlerError(event: ReportEvent): boolean {
  return eventTexts(event).some((t) => /handlerId|listeners?\[[^\]]*\]\.handler/.test(t));
}

/**
 * The filter every event passes before it is sent: null drops it, otherwise the answer is the
 * scrubbed event with its grouping and level.
 */
export function filterReportEvent(input: ReportEvent, consent: boolean): ReportEvent | null {
  if (!consent) return null;
  if (fromDevTooling(input)) return null;
  if (eventTexts(input).some((t) => t.includes('Download cancelled'))) return null;

  const event: ReportEvent = structuredClone(input);
  delete event.server_name;
  if (event.user) event.user = event.user.id !== undefined ? { id: event.user.id } : {};
  if (event.message !== undefined) event.message = scrubText(event.message);
  for (const value of event.exception?.values ?? []) {
    if (value.value !== undefined) value.value = scrubText(value.value);
    for (const frame of value.stacktrace?.frames ?? []) {
      if (frame.filename !== undefined) frame.filename = scrubText(frame.filename);
      if (frame.abs_path !== undefined) frame.abs_path = scrubText(frame.abs_path);
      delete frame.vars;
    }
  }
  if (event.request) {
    if (event.request.url !== undefined) event.request.url = scrubText(event.request.url);
    delete event.request.data;
    delete event.request.cookies;
    delete event.request.query_string;
    if (event.request.headers) {
      event.request.headers = scrubValue(event.request.headers) as Record<string, string>;
    }
  }
  if (event.extra) event.extra = scrubValue(event.extra) as Record<string, unknown>;

  if (isEventListenerHandlerError(event)) event.fingerprint = [...EVENT_LISTENER_FINGERPRINT];

  const feature = event.tags?.feature;
  if (feature === 'model_load' || feature === 'model_download') {
    const code = String(event.tags?.error_code ?? event.tags?.failure_reason ?? 'UNCLASSIFIED');
    event.fingerprint = [
      feature === 'model_load' ? 'model-load-failure' : 'model-download-failure',
      code,
    ];
    for (const value of event.exception?.values ?? []) {
      if (value.value !== undefined) value.value = value.value.split('\n')[0] ?? '';
    }
    if (WARNING_CODES.has(code)) event.level = 'warning';
  }
  return event;
}

/** The filter every breadcrumb passes; null drops it. */
export function filterBreadcrumb(input: Breadcrumb, consent: boolean): Breadcrumb | null {
  if (!consent) return null;
  if (input.category === 'ui.input' || input.category === 'console') return null;
  const crumb: Breadcrumb = { ...input };
  if (crumb.message !== undefined) crumb.message = scrubText(crumb.message);
  if (crumb.data) {
    const data = { ...crumb.data };
    delete data.body;
    delete data.request_body;
    delete data.response_body;
    crumb.data = scrubValue(data) as Record<string, unknown>;
  }
  return crumb;
}

export { REDACTED };
