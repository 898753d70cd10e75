import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  installFakeBridge,
  removeFakeBridge,
  type FakeBridge,
} from '../../../tests/helpers/fake-bridge';
import type { MessageRecord } from '../../protocol/records';
import {
  handleAgentEvent,
  reseedAgentSession,
  reseedMessages,
  useConsent,
} from '../../state/agent/consent';
import { AgentConsentPrompts } from './agent-consent-prompts';

let bridge: FakeBridge;

const approval = (id: string, canRemember: boolean) => ({
  type: 'approval_requested',
  run_id: 'run-1',
  approval_id: id,
  tool: 'os.shell.run',
  reason: 'tool is approval-gated',
  preview: { cmd: 'rm', args: ['-r', 'build'] },
  affected_resources: [{ kind: 'path', value: '/w/build', operation: 'delete' }],
  can_remember: canRemember,
});
const folder = (id: string) => ({
  type: 'folder_access_requested',
  run_id: 'run-1',
  access_id: id,
  tool: 'os.fs.read',
  path: '/home/u/other',
  display_name: 'other',
  root_id: 'root-abc',
  reason: 'the call reaches outside the connected roots',
});
const dialog = (name: string) => screen.getByRole('dialog', { name });

beforeEach(() => {
  bridge = installFakeBridge();
  useConsent.setState({ prompts: [], notices: [] });
  render(<AgentConsentPrompts />);
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('the agent’s questions', () => {
  it('show the approval with its reason, resources and preview, and answer with the decision', async () => {
    bridge.on('agent_resolve_approval', () => null);
    act(() => handleAgentEvent(approval('a1', true)));
    const d = dialog('Approve tool call');
    expect(d.textContent).toContain('tool is approval-gated');
    expect(d.textContent).toContain('/w/build');
    expect(d.textContent).toContain('"build"');
    fireEvent.click(within(d).getByRole('button', { name: 'Always allow' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(bridge.callsOf('agent_resolve_approval')[0]!.args).toEqual({
      decision: { approval_id: 'a1', decision: 'always_allow' },
    });
  });

  it('offer "always allow" only when the call can be remembered, and show the host’s refusal', async () => {
    bridge.on('agent_resolve_approval', () => {
      throw "Approval 'a2' is no longer active";
    });
    act(() => handleAgentEvent(approval('a2', false)));
    const d = dialog('Approve tool call');
    expect(within(d).queryByRole('button', { name: 'Always allow' })).toBeNull();
    fireEvent.click(within(d).getByRole('button', { name: 'Allow once' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      "Approval 'a2' is no longer active",
    );
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('agent_resolve_approval')[0]!.args).toEqual({
      decision: { approval_id: 'a2', decision: 'allow_once' },
    });
  });

  it('answer a folder question for its own run; a refusal for another run keeps it open', async () => {
    let calls = 0;
    bridge.on('agent_resolve_folder_access', () => {
      calls += 1;
      if (calls === 1) throw "Folder access 'f1' belongs to another Agent run";
      return null;
    });
    act(() => handleAgentEvent(folder('f1')));
    const d = dialog('Allow access to a folder');
    expect(d.textContent).toContain('other');
    fireEvent.click(within(d).getByRole('button', { name: 'Allow folder' }));
    await screen.findByRole('alert');
    expect(dialog('Allow access to a folder')).toBeTruthy();
    fireEvent.click(
      within(dialog('Allow access to a folder')).getByRole('button', { name: 'Deny' }),
    );
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(bridge.callsOf('agent_resolve_folder_access').map((c) => c.args)).toEqual([
      { decision: { access_id: 'f1', run_id: 'run-1', allow: true } },
      { decision: { access_id: 'f1', run_id: 'run-1', allow: false } },
    ]);
  });

  it('wait side by side and go with the end of their turn', () => {
    act(() => {
      handleAgentEvent(approval('a1', true));
      handleAgentEvent(folder('f1'));
      handleAgentEvent({ type: 'step_started', step_index: 1 });
    });
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    act(() =>
      handleAgentEvent({ type: 'turn_finished', reason: 'cancelled', step_count: 1 }, 'run-2'),
    );
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    act(() =>
      handleAgentEvent({ type: 'turn_finished', reason: 'cancelled', step_count: 1 }, 'run-1'),
    );
    expect(screen.queryAllByRole('dialog')).toHaveLength(0);
  });
});

describe('the session reseed', () => {
  const message = (id: string, role: string, text: string) =>
    ({
      id,
      thread_id: 't1',
      role,
      content: [{ type: 'text', text: { value: text, annotations: [] } }],
      status: 'ready',
      created_at: 1,
      completed_at: 1,
      metadata: {},
    }) as unknown as MessageRecord;

  it('sends the user and assistant texts in order for the thread', async () => {
    bridge.on('agent_session_reseed', () => null);
    const messages = [
      message('1', 'user', 'hi'),
      message('2', 'system', 'rules'),
      message('3', 'assistant', 'hello'),
    ];
    expect(reseedMessages(messages)).toEqual([
      { role: 'user', text: 'hi' },
      { role: 'assistant', text: 'hello' },
    ]);
    await reseedAgentSession('t1', messages);
    expect(bridge.callsOf('agent_session_reseed')[0]!.args).toEqual({
      sessionId: 't1',
      messages: [
        { role: 'user', text: 'hi' },
        { role: 'assistant', text: 'hello' },
      ],
    });
  });
});
