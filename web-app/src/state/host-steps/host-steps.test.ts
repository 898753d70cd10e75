import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  installFakeBridge,
  removeFakeBridge,
  type FakeBridge,
} from '../../../tests/helpers/fake-bridge';
import {
  applyHostStepRunning,
  clearHostStep,
  PROMPT_ALREADY_OPEN,
  runHostStep,
  useHostSteps,
} from './host-steps';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  useHostSteps.setState({
    phase: 'idle',
    operationId: null,
    stepId: null,
    answer: null,
    error: null,
  });
});

afterEach(removeFakeBridge);

/** A host whose step answers when the test says so. */
function pendingStep() {
  let finish!: (answer: unknown) => void;
  let fail!: (error: unknown) => void;
  bridge.on(
    'quorix_core_run_host_step',
    () =>
      new Promise((resolve, reject) => {
        finish = resolve;
        fail = reject;
      }),
  );
  return { finish: (a: unknown) => finish(a), fail: (e: unknown) => fail(e) };
}

describe('a privileged host step', () => {
  it('goes from the prompt to running on the host event, then holds the answer', async () => {
    const host = pendingStep();
    const run = runHostStep('op-1');
    expect(bridge.callsOf('quorix_core_run_host_step')[0]!.args).toEqual({ operationId: 'op-1' });
    expect(useHostSteps.getState()).toMatchObject({ phase: 'prompting', operationId: 'op-1' });
    applyHostStepRunning({ operation_id: 'op-1', step_id: 'wsl-install' });
    expect(useHostSteps.getState()).toMatchObject({ phase: 'running', stepId: 'wsl-install' });
    host.finish({ outcome: 'reboot-required', log_tail: 'done' });
    await expect(run).resolves.toEqual({ outcome: 'reboot-required', log_tail: 'done' });
    expect(useHostSteps.getState()).toMatchObject({
      phase: 'done',
      answer: { outcome: 'reboot-required', log_tail: 'done' },
    });
  });

  it('keeps the command to run by hand when no prompt could be raised', async () => {
    const host = pendingStep();
    const run = runHostStep('op-1');
    host.finish({ outcome: 'manual', command: 'wsl --install' });
    await run;
    expect(useHostSteps.getState().answer).toEqual({ outcome: 'manual', command: 'wsl --install' });
  });

  it('refuses a second start while a prompt is open, without asking the host', async () => {
    const host = pendingStep();
    const first = runHostStep('op-1');
    await expect(runHostStep('op-2')).rejects.toThrow(PROMPT_ALREADY_OPEN);
    expect(bridge.callsOf('quorix_core_run_host_step')).toHaveLength(1);
    host.finish({ outcome: 'completed', log_tail: '' });
    await first;
    // Once over, another step may start.
    const again = runHostStep('op-2');
    host.finish({ outcome: 'completed', log_tail: '' });
    await again;
    expect(bridge.callsOf('quorix_core_run_host_step')).toHaveLength(2);
  });

  it('records the host refusal as the step failure', async () => {
    const host = pendingStep();
    const run = runHostStep('op-1');
    host.fail({
      code: 'MANAGED_HOST_STEP_INVALID',
      message: 'Could not prepare the privileged step.',
    });
    await expect(run).rejects.toBeTruthy();
    expect(useHostSteps.getState()).toMatchObject({
      phase: 'failed',
      error: 'Could not prepare the privileged step.',
    });
  });

  it('follows a step another window started, but not a late event of a finished one', async () => {
    applyHostStepRunning({ operation_id: 'op-9', step_id: 's1' });
    expect(useHostSteps.getState()).toMatchObject({ phase: 'running', operationId: 'op-9' });

    const host = pendingStep();
    useHostSteps.setState({ phase: 'idle', operationId: null, stepId: null });
    const run = runHostStep('op-1');
    host.finish({ outcome: 'completed', log_tail: '' });
    await run;
    applyHostStepRunning({ operation_id: 'op-1', step_id: 's1' });
    expect(useHostSteps.getState().phase).toBe('done');
    clearHostStep();
    expect(useHostSteps.getState().phase).toBe('idle');
  });

  it.each([[null], [{}], [{ operation_id: 'op-1' }], [{ operation_id: 1, step_id: 's' }]])(
    'ignores the malformed payload %j',
    (payload) => {
      applyHostStepRunning(payload);
      expect(useHostSteps.getState().phase).toBe('idle');
    },
  );
});
