import { describe, expect, it } from 'vitest';
import type { LogEntry } from '../../protocol/records';
import { appendLive, isLiveTarget, liveEntry, mergeLiveTail, parseLogEvent } from './log-tail';

const entry = (message: string, over: Partial<LogEntry> = {}): LogEntry => ({
  timestamp: '2026-12-17T23:10:15Z',
  source: 'app',
  target: 'app_lib::core::mcp::commands',
  level: 'INFO',
  message,
  ...over,
});

describe('reading a log://log line', () => {
  it('takes date, time, target, level and the whole message, as the log reader dates them', () => {
    expect(
      parseLogEvent({
        message: '[2026-12-17][23:10:15][app_lib::core::mcp::commands][WARN] server x: exit 1',
        level: 4,
      }),
    ).toEqual(entry('server x: exit 1', { level: 'WARN' }));
    // A message of several lines stays one entry.
    expect(
      parseLogEvent({
        message: '[2026-12-17][23:10:15][app_lib::core::mcp::commands][INFO] first\nsecond',
        level: 3,
      })?.message,
    ).toBe('first\nsecond');
  });

  it.each([
    ['no header', { message: 'plain text', level: 3 }],
    ['unknown level', { message: '[2026-12-17][23:10:15][t][NOTICE] x', level: 3 }],
    ['no message member', { level: 3 }],
    ['a bare string', '[2026-12-17][23:10:15][t][INFO] x'],
    ['nothing', null],
  ])('is no entry for %s', (_, payload) => {
    expect(parseLogEvent(payload)).toBeNull();
  });
});

describe('the followed targets', () => {
  it.each([
    ['app_lib::core::mcp', true],
    ['app_lib::core::mcp::oauth::store', true],
    ['app_lib::core::server::proxy', true],
    ['app_lib::core::server::proxy::stream', true],
    ['app_lib::core::server', false],
    ['app_lib::core::server::commands', false],
    ['app_lib::core::mcpx', false],
    ['app_lib::core::setup', false],
  ])('%s is followed: %s', (target, followed) => {
    expect(isLiveTarget(target)).toBe(followed);
    const line = { message: `[2026-12-17][23:10:15][${target}][INFO] m`, level: 3 };
    expect(liveEntry(line) !== null).toBe(followed);
  });
});

describe('live lines next to the read log', () => {
  const a = entry('a');
  const b = entry('b');

  it('adds the live lines the read log lacks, after it', () => {
    expect(mergeLiveTail([a], [b])).toEqual([a, b]);
  });

  it('shows a live line once when a later read brings it from the file', () => {
    expect(mergeLiveTail([a, b], [b])).toEqual([a, b]);
  });

  it('keeps a repeated live line that the read log holds only once', () => {
    expect(mergeLiveTail([a, b], [b, { ...b }])).toEqual([a, b, b]);
  });

  it('tells apart lines that differ only in level or source', () => {
    const warn = entry('a', { level: 'WARN' });
    const core = entry('a', { source: 'core' });
    expect(mergeLiveTail([a], [warn, core])).toEqual([a, warn, core]);
  });

  it('drops the oldest live lines beyond the limit', () => {
    let live: LogEntry[] = [];
    for (const m of ['1', '2', '3', '4']) live = appendLive(live, entry(m), 3);
    expect(live.map((e) => e.message)).toEqual(['2', '3', '4']);
  });
});
