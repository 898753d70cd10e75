import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import type { SystemUsage } from '../../protocol/records';
import { service } from '../../state/services/hub';
import { ErrorNotice, Loading } from '../../ui/components';
import { useInterval } from '../../ui/hooks';
import { useT } from '../../ui/i18n';

export const USAGE_INTERVAL_MS = 2_000;

function Meter({ label, value, text }: { label: string; value: number; text: string }) {
  return (
    <div className="meter">
      <div className="meter-label">
        <span>{label}</span>
        <span>{text}</span>
      </div>
      <div className="meter-bar">
        <div className="meter-fill" style={{ width: `${Math.min(100, Math.max(0, value))}%` }} />
      </div>
    </div>
  );
}

export default function SystemMonitorPage() {
  const t = useT();
  const [usage, setUsage] = useState<SystemUsage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const sample = () => {
    service('hardware')
      .getSystemUsage()
      .then(
        (u) => {
          setUsage(u);
          setError(null);
        },
        (e: unknown) => setError(errorText(e)),
      );
  };
  useInterval(sample, USAGE_INTERVAL_MS, true);
  return (
    <div className="page system-monitor">
      <h1>{t('system-monitor:title')}</h1>
      <ErrorNotice error={error} />
      {!usage && !error && <Loading />}
      {usage && (
        <>
          <Meter
            label={t('system-monitor:cpu')}
            value={usage.cpu}
            text={`${usage.cpu.toFixed(1)} %`}
          />
          <Meter
            label={t('system-monitor:memory')}
            value={usage.total_memory ? (usage.used_memory / usage.total_memory) * 100 : 0}
            text={`${usage.used_memory} / ${usage.total_memory} MiB`}
          />
          {usage.gpus.map((gpu, i) => {
            const used = Number(gpu.used_memory ?? 0);
            const total = Number(gpu.total_memory ?? 0);
            return (
              <Meter
                key={String(gpu.uuid ?? i)}
                label={`${t('system-monitor:gpu')} ${i + 1}`}
                value={total ? (used / total) * 100 : 0}
                text={`${used} / ${total} MiB`}
              />
            );
          })}
        </>
      )}
    </div>
  );
}
