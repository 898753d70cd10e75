import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  installFakeBridge,
  removeFakeBridge,
  type FakeBridge,
} from '../../../tests/helpers/fake-bridge';
import { applyCoreEvent, useCoreState } from '../../state/core-state/core-state';
import { useHostSteps } from '../../state/host-steps/host-steps';
import { HostEvents } from '../../protocol/events';
import { HostStepPanel, pendingSteps } from './host-step-panel';

let bridge: FakeBridge;

const waiting = (id: string, action = 'enable-feature') => ({
  operation_id: id,
  revision: 3,
  pending_host_step: { step_id: `${id}-s`, action, nonce: 'n', expected_operation_revision: 3 },
});

beforeEach(() => {
  bridge = installFakeBridge();
  useCoreState.setState({ operations: {} });
  useHostSteps.setState({
    phase: 'idle',
    operationId: null,
    stepId: null,
    answer: null,
    error: null,
  });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('pendingSteps', () => {
  it('keeps only operations whose step waits, with their action', () => {
    expect(
      pendingSteps({
        a: waiting('a'),
        b: { operation_id: 'b', pending_host_step: null },
        c: { operation_id: 'c', pending_host_step: [] },
        d: { operation_id: 'd', pending_host_step: { step_id: 'x' } },
      }),
    ).toEqual([
      { operationId: 'a', action: 'enable-feature' },
      { operationId: 'd', action: '' },
    ]);
  });
});

describe('HostStepPanel', () => {
  it('shows nothing while no operation waits', () => {
    const { container } = render(<HostStepPanel />);
    expect(container.innerHTML).toBe('');
  });

  it.each([
    [{ outcome: 'completed', log_tail: '' }, 'The step with administrator rights finished.'],
    [{ outcome: 'declined', log_tail: '' }, 'The system password prompt was declined.'],
    [{ outcome: 'manual', command: 'wsl --install' }, 'wsl --install'],
    [{ outcome: 'failed', log_tail: 'verify: mismatch' }, 'verify: mismatch'],
  ])('runs the waiting step and shows its answer %j', async (answer, text) => {
    bridge.on('quorix_core_run_host_step', () => answer);
    act(() => applyCoreEvent(HostEvents.environmentOperation, waiting('op-1')));
    render(<HostStepPanel />);
    expect(screen.getByText(/administrator rights on this computer: enable-feature/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText(text, { exact: false });
    expect(bridge.callsOf('quorix_core_run_host_step')).toEqual([
      { cmd: 'quorix_core_run_host_step', args: { operationId: 'op-1' } },
    ]);
    // The answer replaces the offer until it is dismissed.
    expect(screen.queryByRole('button', { name: 'Continue' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.getByRole('button', { name: 'Continue' })).toBeTruthy();
  });

  it('shows the host refusal as it was said, and the offer leaves once the core reports the receipt', async () => {
    bridge.on('quorix_core_run_host_step', () =>
      Promise.reject({
        code: 'MANAGED_HOST_STEP_INVALID',
        message: 'Could not prepare the privileged step.',
      }),
    );
    act(() => applyCoreEvent(HostEvents.environmentOperation, waiting('op-2')));
    render(<HostStepPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText(/Could not prepare the privileged step\./);
    act(() =>
      applyCoreEvent(HostEvents.environmentOperation, {
        operation_id: 'op-2',
        revision: 4,
        pending_host_step: null,
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('button', { name: 'Continue' })).toBeNull();
  });

  it('restarts the computer only after a second yes, and shows a refused restart', async () => {
    bridge.on('quorix_core_run_host_step', () => ({ outcome: 'reboot-required', log_tail: '' }));
    bridge.on('quorix_core_finish_session_step', () => Promise.reject('systemctl exited with 1'));
    act(() => applyCoreEvent(HostEvents.environmentOperation, waiting('op-3')));
    render(<HostStepPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Restart now' }));
    expect(bridge.callsOf('quorix_core_finish_session_step')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }));
    fireEvent.click(screen.getByRole('button', { name: 'Restart' }));
    await screen.findByText('systemctl exited with 1');
    expect(bridge.callsOf('quorix_core_finish_session_step')).toEqual([
      { cmd: 'quorix_core_finish_session_step', args: { action: 'restart' } },
    ]);
  });
});
