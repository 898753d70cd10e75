/**
 * The agent's questions to the user: `approval_requested` and `folder_access_requested` events
 * of a turn become pending prompts, answered with agent_resolve_approval and
 * agent_resolve_folder_access; and agent_session_reseed after a thread's messages were edited.
 */

import { invoke } from '../../bridge/bridge';
import type { MessageRecord } from '../../protocol/records';
import { messageText } from '../chat/thread-chat';
import { createStore } from '../stores/store';

export interface ApprovalResource {
  kind: string;
  value: string;
  operation: string;
}

export interface ApprovalPrompt {
  type: 'approval_requested';
  run_id: string;
  approval_id: string;
  tool: string;
  reason: string;
  preview: unknown;
  affected_resources: ApprovalResource[];
  can_remember: boolean;
}

export interface FolderAccessPrompt {
  type: 'folder_access_requested';
  run_id: string;
  access_id: string;
  tool: string;
  path: string;
  display_name: string;
  root_id: string;
  reason: string;
}

export type ConsentPrompt = ApprovalPrompt | FolderAccessPrompt;
export type ApprovalDecision = 'deny' | 'allow_once' | 'always_allow';

interface ConsentState {
  prompts: ConsentPrompt[];
  /** The host's refusals of answers, newest last: a question it no longer holds is dropped. */
  notices: string[];
}

export const useConsent = createStore<ConsentState>(() => ({ prompts: [], notices: [] }));

export const promptId = (p: ConsentPrompt) =>
  p.type === 'approval_requested' ? p.approval_id : p.access_id;

const drop = (id: string) =>
  useConsent.setState((s) => ({ prompts: s.prompts.filter((p) => promptId(p) !== id) }));

const notice = (error: unknown) => {
  const text =
    typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  useConsent.setState((s) => ({ notices: [...s.notices, text] }));
  return text;
};

/** Takes one agent event: questions are added, the end of a turn drops its questions. */
export function handleAgentEvent(event: unknown, runId?: string): void {
  if (typeof event !== 'object' || event === null) return;
  const e = event as { type?: unknown };
  if (e.type === 'approval_requested' || e.type === 'folder_access_requested') {
    const prompt = event as ConsentPrompt;
    useConsent.setState((s) => ({ prompts: [...s.prompts, prompt] }));
  } else if (e.type === 'turn_finished' && runId !== undefined) {
    useConsent.setState((s) => ({ prompts: s.prompts.filter((p) => p.run_id !== runId) }));
  }
}

/**
 * The host takes an approval out of its table before it answers, so after any refusal the
 * question is gone ("always allow" that could not be stored has denied the call).
 */
export async function answerApproval(
  prompt: ApprovalPrompt,
  decision: ApprovalDecision,
): Promise<void> {
  try {
    await invoke('agent_resolve_approval', {
      decision: { approval_id: prompt.approval_id, decision },
    });
  } catch (error) {
    notice(error);
  }
  drop(prompt.approval_id);
}

/** A folder answer of the wrong run leaves the question open; any other refusal ends it. */
export async function answerFolderAccess(
  prompt: FolderAccessPrompt,
  allow: boolean,
): Promise<void> {
  try {
    await invoke('agent_resolve_folder_access', {
      decision: { access_id: prompt.access_id, run_id: prompt.run_id, allow },
    });
  } catch (error) {
    if (/belongs to another Agent run/.test(notice(error))) return;
  }
  drop(prompt.access_id);
}

/** The chat's messages as the agent session's conversation: user and assistant texts, in order. */
export function reseedMessages(
  messages: MessageRecord[],
): { role: 'user' | 'assistant'; text: string }[] {
  return messages
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .map((m) => ({ role: m.role as 'user' | 'assistant', text: messageText(m) }));
}

/** After an edit of an agent thread's messages: the session follows the chat. */
export function reseedAgentSession(threadId: string, messages: MessageRecord[]): Promise<void> {
  return invoke('agent_session_reseed', {
    sessionId: threadId,
    messages: reseedMessages(messages),
  });
}
