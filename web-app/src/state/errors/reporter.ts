/**
 * The page's error reports: uncaught errors and rejected promises become report events that pass
 * the filter before they are sent. Reports are sent only when the build names a report address.
 */
import {
  REDACTED,
  filterBreadcrumb,
  filterReportEvent,
  type Breadcrumb,
  type ReportEvent,
  type StackFrame,
} from './report-filter';

export interface ReportAddress {
  endpoint: string;
  publicKey: string;
  dsn: string;
}

/** "https://<key>@<host>/<project>" -> the address reports are posted to. */
export function parseDsn(dsn: string): ReportAddress | null {
  try {
    const url = new URL(dsn);
    const project = url.pathname.replace(/^\/+|\/+$/g, '');
    if (!url.username || !project || !/^https?:$/.test(url.protocol)) return null;
    return {
      endpoint: `${url.protocol}//${url.host}/api/${project}/envelope/`,
      publicKey: url.username,
      dsn,
    };
  } catch {
    return null;
  }
}

export interface ReporterOptions {
  dsn: string;
  release: string;
  consent: () => boolean;
  send?: (url: string, body: string) => Promise<unknown>;
  maxBreadcrumbs?: number;
  /** Secret values the page holds; any occurrence in a report becomes "<redacted>". */
  secrets?: () => string[];
}

const MIN_SECRET_LENGTH = 6;

/** Replaces every occurrence of the given secrets anywhere in a JSON-like value. */
export function redactKnownSecrets<T>(value: T, secrets: string[]): T {
  const usable = secrets.filter((s) => s && s.length >= MIN_SECRET_LENGTH);
  if (usable.length === 0) return value;
  let text = JSON.stringify(value);
  for (const secret of usable) {
    const encoded = JSON.stringify(secret).slice(1, -1);
    text = text.split(encoded).join(REDACTED);
  }
  return JSON.parse(text) as T;
}

function framesOf(stack: string | undefined): StackFrame[] {
  if (!stack) return [];
  const frames: StackFrame[] = [];
  for (const line of stack.split('\n')) {
    const match =
      /at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/.exec(line.trim()) ??
      /^(.*?)@(.+?):(\d+):(\d+)$/.exec(line.trim());
    if (!match) continue;
    frames.push({
      function: match[1] || '?',
      filename: match[2],
      abs_path: match[2],
      lineno: Number(match[3]),
      colno: Number(match[4]),
    });
  }
  // Reports list the outermost frame first.
  return frames.reverse();
}

export function eventFromError(error: unknown, release: string): ReportEvent {
  const err =
    error instanceof Error
      ? error
      : new Error(typeof error === 'string' ? error : JSON.stringify(error));
  return {
    event_id: crypto.randomUUID().replace(/-/g, ''),
    timestamp: Date.now() / 1000,
    platform: 'javascript',
    level: 'error',
    release,
    environment: 'production',
    exception: {
      values: [{ type: err.name, value: err.message, stacktrace: { frames: framesOf(err.stack) } }],
    },
    request: { url: location.href },
  };
}

export class ErrorReporter {
  private readonly address: ReportAddress;
  private readonly options: ReporterOptions;
  private readonly breadcrumbs: Breadcrumb[] = [];

  constructor(address: ReportAddress, options: ReporterOptions) {
    this.address = address;
    this.options = options;
  }

  addBreadcrumb(crumb: Breadcrumb): void {
    const kept = filterBreadcrumb(
      { timestamp: Date.now() / 1000, ...crumb },
      this.options.consent(),
    );
    if (!kept) return;
    this.breadcrumbs.push(kept);
    const max = this.options.maxBreadcrumbs ?? 50;
    if (this.breadcrumbs.length > max) this.breadcrumbs.splice(0, this.breadcrumbs.length - max);
  }

  /** Sends a report; answers whether one was sent. */
  async capture(event: ReportEvent): Promise<boolean> {
    const scrubbed = filterReportEvent(
      { ...event, breadcrumbs: [...this.breadcrumbs] },
      this.options.consent(),
    );
    if (!scrubbed) return false;
    const filtered = redactKnownSecrets(scrubbed, this.options.secrets?.() ?? []);
    const header = JSON.stringify({
      event_id: filtered.event_id,
      sent_at: new Date().toISOString(),
      dsn: this.address.dsn,
    });
    const body = `${header}\n${JSON.stringify({ type: 'event' })}\n${JSON.stringify(filtered)}`;
    const url = `${this.address.endpoint}?sentry_key=${encodeURIComponent(this.address.publicKey)}&sentry_version=7`;
    const send = this.options.send ?? ((u, b) => fetch(u, { method: 'POST', body: b }));
    await send(url, body).catch(() => {});
    return true;
  }

  captureError(error: unknown, tags?: ReportEvent['tags']): Promise<boolean> {
    const event = eventFromError(error, this.options.release);
    if (tags) event.tags = tags;
    return this.capture(event);
  }
}

let reporter: ErrorReporter | undefined;

/** Starts reporting uncaught errors; does nothing without a valid report address. */
export function startErrorReports(options: ReporterOptions): ErrorReporter | undefined {
  const address = parseDsn(options.dsn);
  if (!address) return undefined;
  reporter = new ErrorReporter(address, options);
  const current = reporter;
  window.addEventListener('error', (e) => void current.captureError(e.error ?? e.message));
  window.addEventListener('unhandledrejection', (e) => void current.captureError(e.reason));
  return reporter;
}

export function addBreadcrumb(crumb: Breadcrumb): void {
  reporter?.addBreadcrumb(crumb);
}
