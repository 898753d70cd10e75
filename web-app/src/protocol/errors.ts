/** Error record of core-backed commands, as the host writes it. */
export interface CoreErrorRecord {
  code: string;
  message: string;
  details?: unknown;
}

/**
 * Codes the page branches on. Core-backed commands bring their own upper-snake codes
 * (CORE_NOT_RUNNING, ROUTE_NOT_FOUND, ...); plain host error texts are classified once, at the
 * bridge, into the page's own codes below.
 */
export type PageErrorCode =
  | 'NOT_IN_SHELL'
  | 'NOT_FOUND'
  | 'NOT_ALLOWED'
  | 'COMMAND_FAILED'
  | 'FEATURE_UNAVAILABLE'
  | 'TIMEOUT';

export type BridgeErrorCode = PageErrorCode | (string & {});

/** The one error type that crosses from the bridge into the page. */
export class BridgeError extends Error {
  readonly code: BridgeErrorCode;
  readonly details: unknown;

  constructor(code: BridgeErrorCode, message: string, details?: unknown) {
    super(message);
    this.name = 'BridgeError';
    this.code = code;
    this.details = details;
  }
}

export function isCoreErrorRecord(value: unknown): value is CoreErrorRecord {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { code?: unknown }).code === 'string' &&
    typeof (value as { message?: unknown }).message === 'string'
  );
}

/** The user-facing text of any rejection value. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (isCoreErrorRecord(error)) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The text of a rejection with the technical detail a core error carries, for a failure reason. */
export function errorReason(error: unknown): string {
  const text = errorText(error);
  const details =
    error instanceof BridgeError
      ? error.details
      : isCoreErrorRecord(error)
        ? error.details
        : undefined;
  if (typeof details !== 'string' || !details.trim() || text.includes(details.trim())) return text;
  return `${text}\n${details.trim()}`;
}
