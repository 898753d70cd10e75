import type { LogEntry } from '../../protocol/records';

/** Payload of log://log: one formatted line of the host's log and its level (1 TRACE … 5 ERROR). */
export interface LogEvent {
  message: string;
  level: number;
}

/**
 * The host's targets whose lines the log windows show as they are logged; a target names its
 * module and every module below it ("<name>::…"), as the host's own level settings do.
 */
export const LIVE_TARGETS = ['app_lib::core::mcp', 'app_lib::core::server::proxy'] as const;

/** How many live lines a log window keeps before the oldest go. */
export const LIVE_TAIL_LIMIT = 1_000;

export function isLiveTarget(target: string): boolean {
  return LIVE_TARGETS.some((name) => target === name || target.startsWith(`${name}::`));
}

// "[YYYY-MM-DD][HH:MM:SS][<target>][<LEVEL>] <message>", the host's line format; a message may
// span several lines.
const LINE =
  /^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]*)\]\[(TRACE|DEBUG|INFO|WARN|ERROR)\] ([\s\S]*)$/;

/** The entry of one live line, dated as read_unified_logs dates it; null for any other text. */
export function parseLogEvent(payload: unknown): LogEntry | null {
  const message = (payload as Partial<LogEvent> | null | undefined)?.message;
  if (typeof message !== 'string') return null;
  const m = LINE.exec(message);
  if (!m) return null;
  return {
    timestamp: `${m[1]}T${m[2]}Z`,
    source: 'app',
    target: m[3]!,
    level: m[4] as LogEntry['level'],
    message: m[5]!,
  };
}

/** The live entry of a log://log payload when its target is one the log windows follow. */
export function liveEntry(payload: unknown): LogEntry | null {
  const entry = parseLogEvent(payload);
  return entry && isLiveTarget(entry.target) ? entry : null;
}

function keyOf(e: LogEntry): string {
  return `${e.timestamp}\u0000${e.source}\u0000${e.target}\u0000${e.level}\u0000${e.message}`;
}

/**
 * The read log followed by the live lines it does not hold yet. A live line reaches the file
 * too, so the next read brings it again: each read entry stands for one live line of the same
 * text, and only the live lines beyond those are added.
 */
export function mergeLiveTail(read: LogEntry[], live: LogEntry[]): LogEntry[] {
  if (live.length === 0) return read;
  const inRead = new Map<string, number>();
  for (const e of read) {
    const k = keyOf(e);
    inRead.set(k, (inRead.get(k) ?? 0) + 1);
  }
  const added: LogEntry[] = [];
  for (const e of live) {
    const k = keyOf(e);
    const left = inRead.get(k) ?? 0;
    if (left > 0) inRead.set(k, left - 1);
    else added.push(e);
  }
  return added.length === 0 ? read : [...read, ...added];
}

/** Adds one live line, dropping the oldest beyond the limit. */
export function appendLive(live: LogEntry[], entry: LogEntry, limit = LIVE_TAIL_LIMIT): LogEntry[] {
  const next = [...live, entry];
  return next.length > limit ? next.slice(next.length - limit) : next;
}
