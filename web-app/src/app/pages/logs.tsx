import { useT } from '../../ui/i18n';
import { LogView } from './log-view';

export default function LogsPage() {
  const t = useT();
  return <LogView title={t('logs:appLogs')} />;
}
