import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import type { LogEntry } from '../../protocol/records';

let bridge: FakeBridge;
let read: LogEntry[];

const READ_LINE: LogEntry = {
  timestamp: '2026-12-17T23:00:00Z',
  source: 'core',
  target: 'quorix_core::server',
  level: 'INFO',
  message: 'read from the file',
};

const line = (target: string, message: string, level = 'INFO') => ({
  message: `[2026-12-17][23:10:15][${target}][${level}] ${message}`,
  level: 3,
});

function rows(): string[] {
  return [...document.querySelectorAll('.log-table .log-message')].map((c) => c.textContent ?? '');
}

beforeEach(() => {
  bridge = installFakeBridge('logs-app-window');
  read = [READ_LINE];
  bridge.on('read_unified_logs', () => read);
});

afterEach(tearDownApp);

describe.each(['/logs', '/local-api-server/logs'])('the live tail of %s', (path) => {
  it('shows MCP and proxy lines as they are logged, and no other live line', async () => {
    await renderAppAt(path);
    await screen.findByText('read from the file');
    await waitFor(() => expect(bridge.listenerCount('log://log')).toBe(1));
    act(() => {
      bridge.fire('log://log', line('app_lib::core::mcp::commands', 'mcp server up'));
      bridge.fire('log://log', line('app_lib::core::server::proxy', 'proxied /v1/models'));
      bridge.fire('log://log', line('app_lib::core::setup', 'setup step'));
      bridge.fire('log://log', { message: 'not a log line', level: 3 });
    });
    await screen.findByText('proxied /v1/models');
    expect(rows()).toEqual(['read from the file', 'mcp server up', 'proxied /v1/models']);
  });

  it('shows a live line once after the next read brings it from the file', async () => {
    await renderAppAt(path);
    await screen.findByText('read from the file');
    await waitFor(() => expect(bridge.listenerCount('log://log')).toBe(1));
    act(() => bridge.fire('log://log', line('app_lib::core::mcp', 'once only')));
    await screen.findByText('once only');
    read = [
      READ_LINE,
      {
        timestamp: '2026-12-17T23:10:15Z',
        source: 'app',
        target: 'app_lib::core::mcp',
        level: 'INFO',
        message: 'once only',
      },
    ];
    const readsBefore = bridge.callsOf('read_unified_logs').length;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() =>
      expect(bridge.callsOf('read_unified_logs').length).toBeGreaterThan(readsBefore),
    );
    await waitFor(() => expect(rows()).toEqual(['read from the file', 'once only']));
  });

  it('filters live lines by level and text like the read ones', async () => {
    await renderAppAt(path);
    await screen.findByText('read from the file');
    await waitFor(() => expect(bridge.listenerCount('log://log')).toBe(1));
    act(() => {
      bridge.fire('log://log', line('app_lib::core::mcp', 'debug detail', 'DEBUG'));
      bridge.fire('log://log', line('app_lib::core::mcp', 'tool call failed', 'ERROR'));
    });
    await screen.findByText('tool call failed');
    expect(rows()).not.toContain('debug detail');
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'tool' } });
    expect(rows()).toEqual(['tool call failed']);
  });

  it('stops listening when the view closes', async () => {
    await renderAppAt(path);
    await waitFor(() => expect(bridge.listenerCount('log://log')).toBe(1));
    tearDownApp();
    expect(bridge.listenerCount('log://log')).toBe(0);
  });
});
