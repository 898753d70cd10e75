import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { RequestInspector, type InspectorView } from '../../state/server/inspector';
import { service } from '../../state/services/hub';
import { Button, Empty, ErrorNotice, Section } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { ApiLayout } from './layouts';

export function ApiActivityPage() {
  const t = useT();
  const [view, setView] = useState<InspectorView>({ records: [], inFlight: 0, droppedEvents: 0 });
  const [error, setError] = useState<string | null>(null);
  const inspector = useRef<RequestInspector | null>(null);
  useEffect(() => {
    const current = new RequestInspector(service('events'), service('core'), setView);
    inspector.current = current;
    current.start().catch((e: unknown) => setError(errorText(e)));
    return () => {
      void current.stop().catch(() => {});
    };
  }, []);
  return (
    <ApiLayout>
      <Section title={t('api:activity')}>
        <div className="row">
          <span>{t('api:inFlight', { count: view.inFlight })}</span>
          {view.droppedEvents > 0 && (
            <span className="muted">{t('api:dropped', { count: view.droppedEvents })}</span>
          )}
          <Button
            onClick={() => inspector.current?.clear().catch((e: unknown) => setError(errorText(e)))}
          >
            {t('clear')}
          </Button>
        </div>
        <ErrorNotice error={error} />
        {view.records.length === 0 && <Empty text={t('api:noRequests')} />}
        {view.records.length > 0 && (
          <table className="table" aria-label={t('api:activity')}>
            <thead>
              <tr>
                <th scope="col">{t('api:columnMethod')}</th>
                <th scope="col">{t('api:columnEndpoint')}</th>
                <th scope="col">{t('api:columnModel')}</th>
                <th scope="col">{t('api:columnStatus')}</th>
                <th scope="col">{t('api:columnTime')}</th>
                <th scope="col">{t('api:columnError')}</th>
              </tr>
            </thead>
            <tbody>
              {view.records.map((r, i) => (
                <tr key={String(r.id ?? r.seq ?? i)}>
                  <td className="mono">{r.method}</td>
                  <td className="mono">{r.endpoint}</td>
                  <td>{r.model_id ?? ''}</td>
                  <td>{r.status ?? '…'}</td>
                  <td>{r.duration_ms != null ? `${r.duration_ms} ms` : ''}</td>
                  <td className="field-error">{r.error_kind ?? ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
    </ApiLayout>
  );
}
