import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import type { SystemUsage } from '../../protocol/records';
import { engineLabel } from '../../state/chat/session-resolver';
import { reportFacts, shownAccelerators, useCoreState } from '../../state/core-state/core-state';
import { service } from '../../state/services/hub';
import { Button, ErrorNotice, Loading, Section } from '../../ui/components';
import { CoreAnswer, useCoreCall } from '../../ui/core-offer';
import { useAsync, useInterval } from '../../ui/hooks';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

interface GpuInfo {
  name?: string;
  vendor?: string;
  total_memory?: number;
  driver_version?: string;
  uuid?: string;
}

interface SystemInfo {
  cpu?: { name?: string; core_count?: number; arch?: string; extensions?: string[] };
  os_type?: string;
  os_name?: string;
  total_memory?: number;
  gpus?: GpuInfo[];
}

const USAGE_MS = 2_000;

function Facts({ rows }: { rows: [string, string | number | undefined][] }) {
  return (
    <table className="table facts">
      <tbody>
        {rows
          .filter(([, v]) => v !== undefined && v !== '')
          .map(([k, v]) => (
            <tr key={k}>
              <th>{k}</th>
              <td className="mono">{String(v)}</td>
            </tr>
          ))}
      </tbody>
    </table>
  );
}

/** What the core last reported about each offered runtime's accelerators; nothing before. */
function AcceleratorReports() {
  const t = useT();
  const reports = shownAccelerators(useCoreState((s) => s.accelerators));
  if (reports.length === 0) return null;
  return (
    <Section title={t('settings:hardwarePage.accelerators')}>
      {reports.map(([runtime, report]) => (
        <div key={runtime} className="accelerator-report" data-runtime={runtime}>
          <h3>{engineLabel(runtime).trim() || runtime}</h3>
          <Facts rows={reportFacts(report).map((f) => [f.name, f.value])} />
        </div>
      ))}
    </Section>
  );
}

export default function HardwareSettingsPage() {
  const t = useT();
  const info = useAsync<SystemInfo>(
    () => service('hardware').getSystemInfo() as Promise<SystemInfo>,
    [],
  );
  const core = useCoreCall<Record<string, unknown>>('GET', '/hardware/info');
  const [usage, setUsage] = useState<SystemUsage | null>(null);
  const [usageError, setUsageError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  useInterval(
    () =>
      service('hardware')
        .getSystemUsage()
        .then(
          (u) => {
            setUsage(u);
            setUsageError(null);
          },
          (e: unknown) => setUsageError(errorText(e)),
        ),
    USAGE_MS,
    true,
  );
  const refresh = async () => {
    setRefreshing(true);
    try {
      await service('hardware').refreshSystemInfo();
      info.reload();
      core.reload();
    } catch (e) {
      setUsageError(errorText(e));
    } finally {
      setRefreshing(false);
    }
  };
  const s = info.data;
  return (
    <SettingsLayout title={t('settings:hardware')}>
      <div className="row">
        <Button onClick={() => void refresh()} disabled={refreshing}>
          {t('refresh')}
        </Button>
      </div>
      <Section title={t('settings:hardwarePage.system')}>
        <ErrorNotice error={info.error} onRetry={info.reload} />
        {info.loading && !s && <Loading />}
        {s && (
          <Facts
            rows={[
              [t('settings:hardwarePage.os'), s.os_name ?? s.os_type],
              [t('settings:hardwarePage.cpu'), s.cpu?.name],
              [t('settings:hardwarePage.cores'), s.cpu?.core_count],
              [t('settings:hardwarePage.arch'), s.cpu?.arch],
              [t('settings:hardwarePage.extensions'), s.cpu?.extensions?.join(' ')],
              [
                t('settings:hardwarePage.memory'),
                s.total_memory !== undefined ? `${s.total_memory} MiB` : undefined,
              ],
            ]}
          />
        )}
        {s && (s.gpus ?? []).length === 0 && (
          <p className="muted">{t('settings:hardwarePage.noGpu')}</p>
        )}
        {(s?.gpus ?? []).map((g, i) => (
          <Facts
            key={g.uuid ?? i}
            rows={[
              [`${t('settings:hardwarePage.gpu')} ${i + 1}`, g.name],
              [t('settings:hardwarePage.vendor'), g.vendor],
              [
                t('settings:hardwarePage.memory'),
                g.total_memory !== undefined ? `${g.total_memory} MiB` : undefined,
              ],
              [t('settings:hardwarePage.driver'), g.driver_version],
            ]}
          />
        ))}
      </Section>
      <Section title={t('settings:hardwarePage.usage')}>
        <ErrorNotice error={usageError} />
        {usage && (
          <Facts
            rows={[
              [t('settings:hardwarePage.cpuUse'), `${usage.cpu.toFixed(1)} %`],
              [
                t('settings:hardwarePage.memoryUse'),
                `${usage.used_memory} / ${usage.total_memory} MiB`,
              ],
            ]}
          />
        )}
      </Section>
      <AcceleratorReports />
      <Section title={t('settings:hardwarePage.coreReport')}>
        <CoreAnswer state={core} what={t('settings:hardwarePage.coreReport')}>
          {(data) => (
            <Facts
              rows={Object.entries(data).map(([k, v]) => [
                k,
                typeof v === 'object' ? JSON.stringify(v) : (v as string | number),
              ])}
            />
          )}
        </CoreAnswer>
      </Section>
    </SettingsLayout>
  );
}
