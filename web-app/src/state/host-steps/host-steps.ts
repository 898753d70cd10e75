import { invoke } from '../../bridge/bridge';
import { errorText } from '../../protocol/errors';
import { createStore } from '../stores/store';

/** What quorix_core_run_host_step answers once the privileged step is over. */
export type HostStepAnswer =
  | { outcome: 'completed' | 'reboot-required' | 'failed' | 'declined'; log_tail: string }
  | { outcome: 'manual'; command: string };

/** Payload of managed-host-step-running: the step whose elevated process has started. */
export interface HostStepRunning {
  operation_id: string;
  step_id: string;
}

/**
 * idle: no step; prompting: the system password prompt is (about to be) shown; running: the
 * user accepted and the step's process runs; done: the answer is in `answer`; failed: the
 * command itself failed (`error`).
 */
export type HostStepPhase = 'idle' | 'prompting' | 'running' | 'done' | 'failed';

export interface HostStepState {
  phase: HostStepPhase;
  operationId: string | null;
  stepId: string | null;
  answer: HostStepAnswer | null;
  error: string | null;
}

export const PROMPT_ALREADY_OPEN = 'The system password prompt for this step is already open.';

const IDLE: HostStepState = {
  phase: 'idle',
  operationId: null,
  stepId: null,
  answer: null,
  error: null,
};

export const useHostSteps = createStore<HostStepState>(() => ({ ...IDLE }));

function inProgress(state: HostStepState): boolean {
  return state.phase === 'prompting' || state.phase === 'running';
}

/**
 * Runs the pending privileged step of an environment operation. Only one system prompt is open
 * at a time, so a second start while one runs is refused here as the host would refuse it.
 */
export async function runHostStep(operationId: string): Promise<HostStepAnswer> {
  if (inProgress(useHostSteps.getState())) throw new Error(PROMPT_ALREADY_OPEN);
  useHostSteps.setState({ ...IDLE, phase: 'prompting', operationId });
  try {
    const answer = await invoke<HostStepAnswer>('quorix_core_run_host_step', { operationId });
    useHostSteps.setState({ phase: 'done', answer, error: null });
    return answer;
  } catch (error) {
    useHostSteps.setState({ phase: 'failed', answer: null, error: errorText(error) });
    throw error;
  }
}

/** The host started the step's elevated process: the prompt was accepted. */
export function applyHostStepRunning(payload: unknown): void {
  const p = (payload ?? {}) as Partial<HostStepRunning>;
  if (typeof p.operation_id !== 'string' || typeof p.step_id !== 'string') return;
  const state = useHostSteps.getState();
  // A step started from another window is followed too; one whose answer came first (the event
  // and the answer travel apart) is not reopened.
  const late = state.operationId === p.operation_id && state.stepId === p.step_id;
  if (late && !inProgress(state)) return;
  if (state.phase === 'done' && state.operationId === p.operation_id && state.stepId === null)
    return;
  useHostSteps.setState({
    phase: 'running',
    operationId: p.operation_id,
    stepId: p.step_id,
    answer: null,
    error: null,
  });
}

/** Finishes what a step left to the session: "restart" restarts the computer. */
export async function finishSessionStep(action: 'restart'): Promise<void> {
  await invoke('quorix_core_finish_session_step', { action });
}

/** Forgets a finished step, once its answer has been shown. */
export function clearHostStep(): void {
  if (!inProgress(useHostSteps.getState())) useHostSteps.setState({ ...IDLE });
}
