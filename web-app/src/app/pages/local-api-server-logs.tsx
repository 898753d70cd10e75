import type { LogEntry } from '../../protocol/records';
import { useT } from '../../ui/i18n';
import { LogView } from './log-view';

/** The server's own lines: the core's log and the host's proxy and MCP targets. */
export function isServerLogEntry(entry: LogEntry): boolean {
  return (
    entry.source === 'core' ||
    entry.target.startsWith('app_lib::core::server') ||
    entry.target.startsWith('app_lib::core::mcp')
  );
}

export default function LocalApiServerLogsPage() {
  const t = useT();
  return <LogView title={t('logs:serverLogs')} keep={isServerLogEntry} />;
}
