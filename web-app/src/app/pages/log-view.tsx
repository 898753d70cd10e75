import { useMemo, useState } from 'react';
import { HostEvents } from '../../protocol/events';
import type { LogEntry } from '../../protocol/records';
import { appendLive, liveEntry, mergeLiveTail } from '../../state/logs/log-tail';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Loading } from '../../ui/components';
import { useAsync, useHostEvent, useInterval } from '../../ui/hooks';
import { useT } from '../../ui/i18n';

const LEVELS = ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'] as const;

export const LOG_REFRESH_MS = 5_000;

/** The MCP and proxy lines as the host logs them, kept while the view is open. */
function useLiveTail(): LogEntry[] {
  const [live, setLive] = useState<LogEntry[]>([]);
  useHostEvent(HostEvents.log, (payload) => {
    const entry = liveEntry(payload);
    if (entry) setLive((lines) => appendLive(lines, entry));
  });
  return live;
}

/**
 * The merged application and core log, newest last, filtered in the page; the followed targets'
 * lines appear as they are logged, between two reads.
 */
export function LogView({ title, keep }: { title: string; keep?: (entry: LogEntry) => boolean }) {
  const t = useT();
  const logs = useAsync<LogEntry[]>(() => service('app').readUnifiedLogs(), []);
  const [minLevel, setMinLevel] = useState<(typeof LEVELS)[number]>('INFO');
  const [query, setQuery] = useState('');
  const live = useLiveTail();
  useInterval(logs.reload, LOG_REFRESH_MS);
  const entries = useMemo(() => mergeLiveTail(logs.data ?? [], live), [logs.data, live]);
  const shown = useMemo(() => {
    const min = LEVELS.indexOf(minLevel);
    const q = query.toLowerCase();
    return entries.filter(
      (e) =>
        (keep ? keep(e) : true) &&
        LEVELS.indexOf(e.level) >= min &&
        (!q || e.message.toLowerCase().includes(q) || e.target.toLowerCase().includes(q)),
    );
  }, [entries, minLevel, query, keep]);
  return (
    <div className="page logs">
      <header className="page-header">
        <h1>{title}</h1>
        <div className="page-actions">
          <select
            aria-label={t('logs:level')}
            value={minLevel}
            onChange={(e) => setMinLevel(e.target.value as (typeof LEVELS)[number])}
          >
            {LEVELS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
          <input
            type="search"
            placeholder={t('search')}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <Button onClick={logs.reload}>{t('refresh')}</Button>
        </div>
      </header>
      <ErrorNotice error={logs.error} onRetry={logs.reload} />
      {logs.loading && !logs.data && <Loading />}
      {(logs.data || live.length > 0) && shown.length === 0 && <Empty text={t('logs:empty')} />}
      <table className="log-table">
        <tbody>
          {shown.map((e, i) => (
            <tr key={`${e.timestamp}-${i}`} className={`log-${e.level.toLowerCase()}`}>
              <td className="mono">{e.timestamp}</td>
              <td>{e.source}</td>
              <td>{e.level}</td>
              <td className="mono">{e.target}</td>
              <td className="log-message">{e.message}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
