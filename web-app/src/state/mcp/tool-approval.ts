/**
 * The user's approval of the chat's MCP tool calls: the questions open in this window, and the
 * tools a thread may run without asking again (kept under "tool-approval").
 */
import { createPersistedStore } from '../stores/store';

export type ApprovalDecision = 'allow_once' | 'always_allow' | 'deny';

export interface ToolApprovalRequest {
  /** The model's id of the call; unique within a reply. */
  id: string;
  threadId: string;
  tool: string;
  server: string | null;
  /** The arguments' JSON text as the model wrote it. */
  arguments: string;
}

export interface ToolApprovalState {
  /** Per thread: the "<server>::<tool>" pairs the user always allows there. */
  approvedTools: Record<string, string[]>;
  /** Questions waiting for the user, oldest first (never stored). */
  pending: ToolApprovalRequest[];
}

export const TOOL_APPROVAL_KEY = 'tool-approval';

const approvalKey = (server: string | null, tool: string) => `${server ?? ''}::${tool}`;

/** Who waits for each open question. */
const waiting = new Map<ToolApprovalRequest, (decision: ApprovalDecision) => void>();

export const useToolApproval = createPersistedStore<ToolApprovalState>(
  {
    name: TOOL_APPROVAL_KEY,
    version: 1,
    partialize: (s) => ({ approvedTools: s.approvedTools }),
    migrate: (persisted) => ({
      approvedTools:
        typeof persisted.approvedTools === 'object' && persisted.approvedTools !== null
          ? persisted.approvedTools
          : {},
    }),
  },
  () => ({ approvedTools: {}, pending: [] }),
);

export function isToolApproved(threadId: string, server: string | null, tool: string): boolean {
  const list = useToolApproval.getState().approvedTools[threadId];
  return Array.isArray(list) && list.includes(approvalKey(server, tool));
}

export function approveToolAlways(threadId: string, server: string | null, tool: string): void {
  if (isToolApproved(threadId, server, tool)) return;
  useToolApproval.setState((s) => ({
    approvedTools: {
      ...s.approvedTools,
      [threadId]: [...(s.approvedTools[threadId] ?? []), approvalKey(server, tool)],
    },
  }));
}

function settle(request: ToolApprovalRequest, decision: ApprovalDecision): void {
  const resolve = waiting.get(request);
  if (!resolve) return;
  waiting.delete(request);
  useToolApproval.setState((s) => ({ pending: s.pending.filter((p) => p !== request) }));
  resolve(decision);
}

/**
 * Asks the user and waits for the answer; a stop of the reply withdraws the question and counts
 * as a refusal.
 */
export function requestToolApproval(
  request: ToolApprovalRequest,
  signal?: AbortSignal,
): Promise<ApprovalDecision> {
  if (signal?.aborted) return Promise.resolve('deny');
  return new Promise((resolve) => {
    const onAbort = () => settle(request, 'deny');
    waiting.set(request, (decision) => {
      signal?.removeEventListener('abort', onAbort);
      resolve(decision);
    });
    signal?.addEventListener('abort', onAbort, { once: true });
    useToolApproval.setState((s) => ({ pending: [...s.pending, request] }));
  });
}

export function answerToolApproval(request: ToolApprovalRequest, decision: ApprovalDecision): void {
  settle(request, decision);
}

export const toolApprovals = {
  isApproved: isToolApproved,
  approveAlways: approveToolAlways,
  request: requestToolApproval,
};
