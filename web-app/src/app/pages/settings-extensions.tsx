import { errorText } from '../../protocol/errors';
import type { ExtensionRecord } from '../../protocol/records';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Loading, Section } from '../../ui/components';
import { useAsync } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { SettingsLayout } from './layouts';

export default function ExtensionsSettingsPage() {
  const t = useT();
  const list = useAsync<ExtensionRecord[]>(() => service('app').getActiveExtensions(), []);
  return (
    <SettingsLayout title={t('settings:extensions')}>
      <Section title={t('settings:installedExtensions')}>
        <ErrorNotice error={list.error} onRetry={list.reload} />
        {list.loading && !list.data && <Loading />}
        {list.data && list.data.length === 0 && <Empty />}
        <table className="table">
          <tbody>
            {(list.data ?? []).map((e) => (
              <tr key={e.name ?? e.url ?? ''}>
                <td>{e.productName ?? e.name}</td>
                <td className="mono">{e.version}</td>
                <td className="muted">{e.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <Button
          onClick={() =>
            service('app')
              .installExtensions()
              .then(list.reload, (e: unknown) => showToast('error', errorText(e)))
          }
        >
          {t('settings:reinstallExtensions')}
        </Button>
      </Section>
    </SettingsLayout>
  );
}
