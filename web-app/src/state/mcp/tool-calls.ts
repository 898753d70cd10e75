/**
 * The chat's MCP tools: the listed tools offered to a model as functions, and one call run after
 * the user's approval through the host, cancellable while it runs.
 */
import { errorText } from '../../protocol/errors';
import type { ToolCallRequest } from '../chat/chat-completion';
import type { McpTool } from '../services/types';
import type { ApprovalDecision, ToolApprovalRequest } from './tool-approval';

/** An MCP `CallToolResult` as the host answers it. */
export interface CallToolResult {
  content: ContentItem[];
  structuredContent?: Record<string, unknown>;
  isError?: boolean;
  _meta?: Record<string, unknown>;
}

type ContentItem =
  | { type: 'text'; text: string }
  | { type: 'image' | 'audio'; data: string; mimeType: string }
  | { type: 'resource'; resource: { uri: string; text?: string } }
  | { type: 'resource_link'; uri: string; name?: string }
  | { type: string; [key: string]: unknown };

export type ToolCallState = 'running' | 'done' | 'error' | 'denied' | 'cancelled';

/** One tool call of a reply, as the reply keeps and shows it. */
export interface ToolCallRecord {
  id: string;
  name: string;
  server: string | null;
  /** The arguments' JSON text as the model wrote it. */
  arguments: string;
  state: ToolCallState;
  /** What the model is handed back: the tool's text, or why it did not run. */
  result?: string;
}

/** An OpenAI-compatible function definition. */
export interface FunctionTool {
  type: 'function';
  function: { name: string; description?: string; parameters: Record<string, unknown> };
}

export interface OfferedTools {
  definitions: FunctionTool[];
  /** The server that offers each function name. */
  serverOf: Map<string, string>;
}

/**
 * The tools as functions for the model. A name offered by several servers goes to the first
 * listed one, since the model can only name the function.
 */
export function offerTools(tools: McpTool[]): OfferedTools {
  const definitions: FunctionTool[] = [];
  const serverOf = new Map<string, string>();
  for (const tool of tools) {
    if (serverOf.has(tool.name)) continue;
    serverOf.set(tool.name, tool.server);
    definitions.push({
      type: 'function',
      function: {
        name: tool.name,
        ...(tool.description ? { description: tool.description } : {}),
        parameters:
          tool.inputSchema && typeof tool.inputSchema === 'object'
            ? tool.inputSchema
            : { type: 'object', properties: {} },
      },
    });
  }
  return { definitions, serverOf };
}

/** The text a model gets back for a result: its text items, and a note for anything else. */
export function resultText(result: CallToolResult | null | undefined): string {
  if (!result || !Array.isArray(result.content)) return JSON.stringify(result ?? null);
  const parts = result.content.map((item) => {
    if (item.type === 'text' && typeof item.text === 'string') return item.text;
    if (item.type === 'resource' && typeof item.resource === 'object' && item.resource) {
      const r = item.resource as { uri?: string; text?: string };
      return typeof r.text === 'string' ? r.text : `[resource ${r.uri ?? ''}]`;
    }
    if (item.type === 'resource_link') return `[resource ${String(item.uri ?? '')}]`;
    if (item.type === 'image' || item.type === 'audio') {
      return `[${item.type} ${String(item.mimeType ?? '')}]`;
    }
    return JSON.stringify(item);
  });
  if (parts.length === 0 && result.structuredContent) {
    return JSON.stringify(result.structuredContent);
  }
  return parts.join('\n');
}

/** The host routes a tool call goes through. */
export interface ToolRoutes {
  callTool(args: {
    toolName: string;
    serverName: string | null;
    arguments: Record<string, unknown> | null;
    threadId: string | null;
    cancellationToken: string;
  }): Promise<unknown>;
  cancelToolCall(args: { cancellationToken: string }): Promise<unknown>;
}

export interface ToolRunnerOptions {
  routes: ToolRoutes;
  threadId: string;
  serverOf: Map<string, string>;
  /** Calls run without asking (the page's switch for it). */
  autoApprove: boolean;
  approvals: {
    isApproved(threadId: string, server: string | null, tool: string): boolean;
    approveAlways(threadId: string, server: string | null, tool: string): void;
    request(request: ToolApprovalRequest, signal?: AbortSignal): Promise<ApprovalDecision>;
  };
}

/** What the model is told when the user says no. */
export const DENIED_RESULT = 'The user declined to run this tool.';
/** What the model is told when the user stopped the reply while the call ran. */
export const CANCELLED_RESULT = 'The user stopped this tool call.';
/** What the model is told when the user stopped the reply before the call ran. */
export const STOPPED_RESULT = 'The user stopped the reply before this tool ran.';

function parseArguments(text: string): Record<string, unknown> | null | Error {
  if (!text.trim()) return null;
  try {
    const value = JSON.parse(text) as unknown;
    if (value === null) return null;
    if (typeof value === 'object' && !Array.isArray(value)) return value as Record<string, unknown>;
    return new Error('Tool arguments must be a JSON object');
  } catch (e) {
    return new Error(`Tool arguments are not valid JSON: ${errorText(e)}`);
  }
}

/**
 * Runs the model's calls one by one: each asks the user first unless it is approved already;
 * a refusal of the host or a failure of the tool is the call's result, so the model can say so.
 */
export function createToolRunner(options: ToolRunnerOptions) {
  return async function run(call: ToolCallRequest, signal?: AbortSignal): Promise<ToolCallRecord> {
    const name = call.function.name;
    const server = options.serverOf.get(name) ?? null;
    const record: ToolCallRecord = {
      id: call.id,
      name,
      server,
      arguments: call.function.arguments,
      state: 'running',
    };
    const args = parseArguments(call.function.arguments);
    if (args instanceof Error) return { ...record, state: 'error', result: args.message };
    if (signal?.aborted) return { ...record, state: 'cancelled', result: STOPPED_RESULT };

    if (!options.autoApprove && !options.approvals.isApproved(options.threadId, server, name)) {
      const decision = await options.approvals.request(
        {
          id: call.id,
          threadId: options.threadId,
          tool: name,
          server,
          arguments: call.function.arguments,
        },
        signal,
      );
      if (signal?.aborted) return { ...record, state: 'cancelled', result: STOPPED_RESULT };
      if (decision === 'deny') return { ...record, state: 'denied', result: DENIED_RESULT };
      if (decision === 'always_allow')
        options.approvals.approveAlways(options.threadId, server, name);
    }

    const cancellationToken = crypto.randomUUID();
    // A stop ends the wait at once and asks the host to drop the call; the call's own answer,
    // which follows, is no longer waited for.
    let onAbort = () => {};
    const stopped = new Promise<ToolCallRecord>((resolve) => {
      onAbort = () => {
        options.routes.cancelToolCall({ cancellationToken }).catch(() => {});
        resolve({ ...record, state: 'cancelled', result: CANCELLED_RESULT });
      };
    });
    signal?.addEventListener('abort', onAbort, { once: true });
    const called = options.routes
      .callTool({
        toolName: name,
        serverName: server,
        arguments: args,
        threadId: options.threadId,
        cancellationToken,
      })
      .then(
        (answer): ToolCallRecord => {
          const result = answer as CallToolResult | null;
          return {
            ...record,
            state: result?.isError ? 'error' : 'done',
            result: resultText(result),
          };
        },
        (e: unknown): ToolCallRecord => ({ ...record, state: 'error', result: errorText(e) }),
      );
    try {
      return await Promise.race([called, stopped]);
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }
  };
}
