import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../../tests/helpers/fake-bridge';
import { installFakeBridge, removeFakeBridge } from '../../../tests/helpers/fake-bridge';
import type { ToolCallRequest } from '../chat/chat-completion';
import { createLegacyRouteTable } from '../legacy/routes';
import { answerToolApproval, toolApprovals, useToolApproval } from './tool-approval';
import {
  CANCELLED_RESULT,
  DENIED_RESULT,
  createToolRunner,
  offerTools,
  resultText,
  type CallToolResult,
} from './tool-calls';

const REFUSAL =
  "Server 'everything' is not available: this chat belongs to a secure environment project, and only the connectors the project allows can be used. Tell the user instead of retrying.";

const echo = (args = '{"message":"hi"}'): ToolCallRequest => ({
  id: 'call-1',
  type: 'function',
  function: { name: 'echo', arguments: args },
});

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  localStorage.clear();
  useToolApproval.setState({ approvedTools: {}, pending: [] });
});
afterEach(() => removeFakeBridge());

function runner(autoApprove = false) {
  const routes = createLegacyRouteTable();
  return createToolRunner({
    routes: {
      callTool: (args) => routes.callTool!(args),
      cancelToolCall: (args) => routes.cancelToolCall!(args),
    },
    threadId: 't1',
    serverOf: new Map([['echo', 'everything']]),
    autoApprove,
    approvals: toolApprovals,
  });
}

/** Answers the question that is (or will be) open. */
async function answer(decision: 'allow_once' | 'always_allow' | 'deny') {
  await vi.waitFor(() => expect(useToolApproval.getState().pending).toHaveLength(1));
  const [request] = useToolApproval.getState().pending;
  answerToolApproval(request!, decision);
}

describe('the tools offered to a model', () => {
  it('are the listed tools as functions, a name taken by the first server offering it', () => {
    const { definitions, serverOf } = offerTools([
      { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' }, server: 'a' },
      { name: 'echo', description: 'Other', inputSchema: { type: 'object' }, server: 'b' },
      { name: 'now', description: null, inputSchema: { type: 'object' }, server: 'b' },
    ]);
    expect(definitions).toEqual([
      {
        type: 'function',
        function: { name: 'echo', description: 'Echoes', parameters: { type: 'object' } },
      },
      { type: 'function', function: { name: 'now', parameters: { type: 'object' } } },
    ]);
    expect([...serverOf]).toEqual([
      ['echo', 'a'],
      ['now', 'b'],
    ]);
  });

  it.each<[string, CallToolResult, string]>([
    [
      'text items, joined',
      {
        content: [
          { type: 'text', text: 'a' },
          { type: 'text', text: 'b' },
        ],
      },
      'a\nb',
    ],
    [
      'a resource by its text',
      { content: [{ type: 'resource', resource: { uri: 'file:///x', text: 'body' } }] },
      'body',
    ],
    [
      'an image as a note',
      { content: [{ type: 'image', data: 'AA', mimeType: 'image/png' }] },
      '[image image/png]',
    ],
    ['only structured content', { content: [], structuredContent: { n: 1 } }, '{"n":1}'],
  ])('hand %s back to the model', (_, result, text) => {
    expect(resultText(result)).toBe(text);
  });
});

describe('running a tool call', () => {
  it('asks first, then sends call_tool with a fresh cancellation token and returns the result', async () => {
    bridge.on('call_tool', () => ({ content: [{ type: 'text', text: 'Echo: hi' }] }));
    const run = runner();
    const done = run(echo());
    await answer('allow_once');
    expect(await done).toEqual({
      id: 'call-1',
      name: 'echo',
      server: 'everything',
      arguments: '{"message":"hi"}',
      state: 'done',
      result: 'Echo: hi',
    });
    const [sent] = bridge.callsOf('call_tool');
    expect(sent!.args).toEqual({
      toolName: 'echo',
      serverName: 'everything',
      arguments: { message: 'hi' },
      threadId: 't1',
      cancellationToken: expect.stringMatching(/^[0-9a-f-]{36}$/),
    });
    // Allowed once: the next call asks again.
    const again = run(echo());
    await answer('allow_once');
    await again;
    expect(bridge.callsOf('call_tool')[1]!.args.cancellationToken).not.toBe(
      sent!.args.cancellationToken,
    );
  });

  it('remembers "always allow" for the thread and keeps it under tool-approval', async () => {
    bridge.on('call_tool', () => ({ content: [] }));
    const run = runner();
    const first = run(echo());
    await answer('always_allow');
    await first;
    expect((await run(echo())).state).toBe('done');
    expect(bridge.callsOf('call_tool')).toHaveLength(2);
    expect(useToolApproval.getState().pending).toEqual([]);
    expect(JSON.parse(localStorage.getItem('tool-approval')!)).toEqual({
      state: { approvedTools: { t1: ['everything::echo'] } },
      version: 1,
    });
    // Another thread is asked.
    expect(toolApprovals.isApproved('t2', 'everything', 'echo')).toBe(false);
  });

  it('a denied call never reaches the host', async () => {
    const run = runner();
    const done = run(echo());
    await answer('deny');
    expect(await done).toMatchObject({ state: 'denied', result: DENIED_RESULT });
    expect(bridge.callsOf('call_tool')).toEqual([]);
  });

  it('runs without asking when calls are approved automatically', async () => {
    bridge.on('call_tool', () => ({ content: [{ type: 'text', text: 'ok' }] }));
    expect((await runner(true)(echo())).result).toBe('ok');
    expect(useToolApproval.getState().pending).toEqual([]);
  });

  it.each([
    ['the host’s refusal', REFUSAL],
    ['a missing tool', 'Tool echo not found'],
  ])('%s is the call’s result', async (_, text) => {
    bridge.on('call_tool', () => Promise.reject(text));
    expect(await runner(true)(echo())).toMatchObject({ state: 'error', result: text });
  });

  it('an error result of the server is a result marked as failed', async () => {
    bridge.on('call_tool', () => ({
      content: [{ type: 'text', text: 'bad input' }],
      isError: true,
    }));
    expect(await runner(true)(echo())).toMatchObject({ state: 'error', result: 'bad input' });
  });

  it('arguments that are not a JSON object are answered without a call', async () => {
    const run = runner(true);
    expect((await run(echo('{"message":'))).result).toMatch(/^Tool arguments are not valid JSON/);
    expect((await run(echo('[1]'))).result).toBe('Tool arguments must be a JSON object');
    expect(bridge.callsOf('call_tool')).toEqual([]);
  });

  it('a stop while the call runs cancels it under its token and ends the wait', async () => {
    // The host's answer to the cancelled call never comes here: the stop alone ends the wait.
    bridge.on('call_tool', () => new Promise(() => {}));
    bridge.on('cancel_tool_call', () => Promise.reject('Cancellation token x not found'));
    const abort = new AbortController();
    const done = runner(true)(echo(), abort.signal);
    await vi.waitFor(() => expect(bridge.callsOf('call_tool')).toHaveLength(1));
    abort.abort();
    expect(await done).toMatchObject({
      state: 'cancelled',
      result: CANCELLED_RESULT,
    });
    expect(bridge.callsOf('cancel_tool_call').map((c) => c.args)).toEqual([
      { cancellationToken: bridge.callsOf('call_tool')[0]!.args.cancellationToken },
    ]);
  });

  it('a stop while the question is open withdraws it and sends nothing', async () => {
    const abort = new AbortController();
    const done = runner()(echo(), abort.signal);
    await vi.waitFor(() => expect(useToolApproval.getState().pending).toHaveLength(1));
    abort.abort();
    expect((await done).state).toBe('cancelled');
    expect(useToolApproval.getState().pending).toEqual([]);
    expect(bridge.calls.filter((c) => c.cmd.includes('tool'))).toEqual([]);
  });
});
