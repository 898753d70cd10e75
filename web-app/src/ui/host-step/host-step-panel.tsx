import { useState } from 'react';
import { errorText } from '../../protocol/errors';
import { useCoreState, type EnvironmentOperation } from '../../state/core-state/core-state';
import {
  clearHostStep,
  finishSessionStep,
  runHostStep,
  useHostSteps,
  type HostStepAnswer,
  type HostStepState,
} from '../../state/host-steps/host-steps';
import { Button, ErrorNotice } from '../components';
import { useT } from '../i18n';

interface PendingStep {
  operationId: string;
  action: string;
}

/** The operations the core reported as waiting for a privileged step, oldest first. */
export function pendingSteps(operations: Record<string, EnvironmentOperation>): PendingStep[] {
  const out: PendingStep[] = [];
  for (const op of Object.values(operations)) {
    const pending = op.pending_host_step;
    if (!pending || typeof pending !== 'object' || Array.isArray(pending)) continue;
    const action = (pending as { action?: unknown }).action;
    out.push({ operationId: op.operation_id, action: typeof action === 'string' ? action : '' });
  }
  return out;
}

function busy(step: HostStepState): boolean {
  return step.phase === 'prompting' || step.phase === 'running';
}

/**
 * The machine-wide part of an environment's set-up: the core cannot run it without the user's
 * password, so it waits until the user lets the host ask the system for it. Shown above every
 * page, since the step may be wanted while the user is anywhere in the app.
 */
export function HostStepPanel() {
  const t = useT();
  const operations = useCoreState((s) => s.operations);
  const step = useHostSteps();
  const pending = pendingSteps(operations);
  if (pending.length === 0 && step.phase === 'idle') return null;
  const start = (operationId: string) => {
    // The store keeps the command's error for the panel; nothing else waits for it.
    runHostStep(operationId).catch(() => {});
  };
  return (
    <section className="host-step-panel" aria-label={t('setup:hostStep.title')}>
      <h2 className="host-step-title">{t('setup:hostStep.title')}</h2>
      {step.phase !== 'idle' && <StepStatus step={step} />}
      {!busy(step) &&
        pending
          // The operation whose step was tried shows its outcome until it is dismissed.
          .filter((p) => step.phase === 'idle' || step.operationId !== p.operationId)
          .map((p) => (
            <div className="host-step-row" key={p.operationId}>
              <span>
                {p.action
                  ? t('setup:hostStep.pendingAction', { action: p.action })
                  : t('setup:hostStep.pending')}
              </span>
              <Button variant="primary" onClick={() => start(p.operationId)}>
                {t('setup:hostStep.continue')}
              </Button>
            </div>
          ))}
    </section>
  );
}

function StepStatus({ step }: { step: HostStepState }) {
  const t = useT();
  if (step.phase === 'prompting') return <p role="status">{t('setup:hostStep.prompting')}</p>;
  if (step.phase === 'running') return <p role="status">{t('setup:hostStep.running')}</p>;
  if (step.phase === 'failed') {
    return (
      <>
        <ErrorNotice error={step.error} />
        <Button onClick={clearHostStep}>{t('setup:hostStep.dismiss')}</Button>
      </>
    );
  }
  if (!step.answer) return null;
  return <StepAnswer answer={step.answer} />;
}

function StepAnswer({ answer }: { answer: HostStepAnswer }) {
  const t = useT();
  const dismiss = <Button onClick={clearHostStep}>{t('setup:hostStep.dismiss')}</Button>;
  switch (answer.outcome) {
    case 'manual':
      return (
        <div role="status">
          <p>{t('setup:hostStep.manual')}</p>
          <pre className="mono host-step-command">{answer.command}</pre>
          {dismiss}
        </div>
      );
    case 'reboot-required':
      return (
        <div role="status">
          <p>{t('setup:hostStep.rebootRequired')}</p>
          <RestartOffer />
          {dismiss}
        </div>
      );
    case 'failed':
      return (
        <div role="status">
          <ErrorNotice error={t('setup:hostStep.failed')} />
          {answer.log_tail && <pre className="mono host-step-log">{answer.log_tail}</pre>}
          {dismiss}
        </div>
      );
    case 'declined':
      return (
        <div role="status">
          <p>{t('setup:hostStep.declined')}</p>
          {dismiss}
        </div>
      );
    default:
      return (
        <div role="status">
          <p>{t('setup:hostStep.completed')}</p>
          {dismiss}
        </div>
      );
  }
}

/** Restarting ends every program of the session, so it is asked twice. */
function RestartOffer() {
  const t = useT();
  const [asking, setAsking] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const restart = async () => {
    setRestarting(true);
    setError(null);
    try {
      await finishSessionStep('restart');
    } catch (e) {
      setError(errorText(e));
      setRestarting(false);
    }
  };
  if (restarting && !error) return <p role="status">{t('setup:hostStep.restarting')}</p>;
  return (
    <div className="host-step-row">
      <ErrorNotice error={error} />
      {asking ? (
        <>
          <span>{t('setup:hostStep.restartConfirm')}</span>
          <Button variant="danger" onClick={() => void restart()}>
            {t('setup:hostStep.restart')}
          </Button>
          <Button onClick={() => setAsking(false)}>{t('setup:hostStep.cancel')}</Button>
        </>
      ) : (
        <Button variant="primary" onClick={() => setAsking(true)}>
          {t('setup:hostStep.restartNow')}
        </Button>
      )}
    </div>
  );
}
