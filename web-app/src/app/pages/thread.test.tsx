import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import type { MessageRecord, ThreadRecord } from '../../protocol/records';
import { useToolApproval } from '../../state/mcp/tool-approval';

const DATA = '/home/u/.local/share/quorix';
const MODELS = `${DATA}/llamacpp/models`;
const SESSION = {
  pid: 9,
  port: 40111,
  model_id: 'tiny',
  model_path: `${MODELS}/tiny.gguf`,
  is_embedding: false,
  api_key: 'k',
  mmproj_path: null,
  provider: 'llamacpp',
};
const THREAD: ThreadRecord = {
  id: 't1',
  object: 'thread',
  title: 'Talk',
  created: 1,
  updated: 1,
  assistants: [],
  metadata: { model: { id: 'tiny', provider: 'llamacpp' } },
};

function message(id: string, role: 'user' | 'assistant', text: string): MessageRecord {
  return {
    id,
    thread_id: 't1',
    object: 'thread.message',
    role,
    content: [{ type: 'text', text: { value: text } }],
    status: 'ready',
    created_at: 1,
    completed_at: 1,
  };
}

let bridge: FakeBridge;
let stored: MessageRecord[];

/** One installed model "tiny" in the models folder, with one backend. */
function installedTiny() {
  bridge.on('exists_sync', ({ args }) => (args as string[])[0] === MODELS);
  bridge.on('readdir_sync', () => [`${MODELS}/tiny.gguf`]);
  bridge.on('file_stat', () => ({ isDirectory: false, size: 1 }));
  bridge.on('plugin:llamacpp|install_bundled_backend', () => ({ installed: false }));
  bridge.on('plugin:llamacpp|get_local_installed_backends', () => [
    { version: 'b1', backend: 'linux-cpu' },
  ]);
  bridge.on('plugin:llamacpp|prioritize_backends', () => ({ backend_string: 'b1/linux-cpu' }));
  bridge.on('plugin:llamacpp|read_gguf_metadata', () => ({ metadata: {} }));
}

beforeEach(() => {
  bridge = installFakeBridge();
  stored = [message('m1', 'user', 'hi'), message('m2', 'assistant', 'old **reply**')];
  bridge.on('list_threads', () => [THREAD]);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_velmo_data_folder_path', () => DATA);
  bridge.on('list_messages', () => [...stored]);
  bridge.on('create_message', ({ message: m }) => {
    stored.push(m as MessageRecord);
    return m;
  });
  bridge.on('modify_message', ({ message: m }) => m);
  bridge.on('delete_message', () => null);
  bridge.on('modify_thread', ({ thread }) => thread);
  bridge.on('delete_thread', () => null);
  bridge.on('plugin:event|emit', () => null);
  bridge.on('cancel_local_stream', () => null);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(tearDownApp);

async function sendText(text: string) {
  const input = await screen.findByPlaceholderText(/Write a message/);
  fireEvent.change(input, { target: { value: text } });
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send' })));
}

describe('sending in a thread', () => {
  it('starts a stopped model, asks again and streams the Markdown reply', async () => {
    installedTiny();
    bridge.on('get_thread_assistant', () => ({ id: 'a', name: 'P', instructions: 'Be brief.' }));
    let running = false;
    bridge.on('resolve_local_session', () => (running ? SESSION : null));
    bridge.on('quorix_core_call', () => {
      running = true;
      return SESSION;
    });
    bridge.on('stream_local_http', ({ onChunk }, b) => {
      b.send(onChunk, { data: 'data: {"choices":[{"delta":{"content":"# Title\\n\\n"}}]}\n\n' });
      b.send(onChunk, {
        data: 'data: {"choices":[{"delta":{"content":"```js\\nconst x = 1;\\n```"}}]}\n\n',
      });
      b.send(onChunk, { data: 'data: [DONE]\n\n', done: true });
      return 200;
    });
    await renderAppAt('/threads/t1');
    // The thread's history is on the page before anything is sent: it goes with the question.
    await screen.findByText('reply');
    await sendText('make code');
    const heading = await screen.findByRole('heading', { name: 'Title' });
    const reply = heading.closest('.message')!;
    expect(reply.querySelector('code.language-js .hljs-keyword')?.textContent).toBe('const');
    expect(
      within(reply as HTMLElement).getByRole('button', { name: 'Copy code' }),
    ).toBeInTheDocument();
    expect(bridge.callsOf('quorix_core_call')[0]!.args).toMatchObject({
      method: 'POST',
      path: '/models/tiny/load',
      body: { model_path: `${MODELS}/tiny.gguf`, provider: 'llamacpp' },
    });
    expect(bridge.callsOf('resolve_local_session')).toHaveLength(2);
    const request = bridge.callsOf('stream_local_http')[0]!.args;
    expect(request.url).toBe('http://127.0.0.1:40111/v1/chat/completions');
    // The thread assistant's instructions go first.
    expect((JSON.parse(String(request.body)) as { messages: unknown[] }).messages).toEqual([
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'old **reply**' },
      { role: 'user', content: 'make code' },
    ]);
  });

  it.each([
    {
      name: 'a failed start carries the core reason',
      load: () =>
        Promise.reject({
          code: 'MODEL_LOAD_FAILED',
          message: 'The model server did not start.',
          details: 'the model server exited before it was ready (exit 1)\nerror: out of memory',
        }),
      shown:
        /Failed to start model: The model server did not start\.\s+the model server exited before it was ready \(exit 1\)\s+error: out of memory/,
    },
    {
      name: 'a start that leaves no session names the engine',
      load: () => SESSION,
      shown: /^No running llama\.cpp session found for model: tiny$/,
    },
  ])('$name', async ({ load, shown }) => {
    installedTiny();
    bridge.on('resolve_local_session', () => null);
    bridge.on('quorix_core_call', load);
    await renderAppAt('/threads/t1');
    await sendText('hello');
    const alert = await screen.findByText(shown);
    expect(alert.closest('.message-assistant')).not.toBeNull();
    expect(document.querySelector('.message-pending')).toBeNull();
    expect(bridge.callsOf('stream_local_http')).toHaveLength(0);
  });

  it('ends the pending reply with the model server error at once', async () => {
    bridge.on('resolve_local_session', () => SESSION);
    bridge.on('stream_local_http', () =>
      Promise.reject(
        'HTTP 400: {"error":{"code":400,"message":"the request exceeds the available context size (300 >= 256), try increasing it","type":"exceed_context_size_error"}}',
      ),
    );
    await renderAppAt('/threads/t1');
    await sendText('too long');
    expect(
      await screen.findByText(
        'HTTP 400: the request exceeds the available context size (300 >= 256), try increasing it',
      ),
    ).toBeInTheDocument();
    expect(document.querySelector('.message-pending')).toBeNull();
    expect(screen.getByRole('button', { name: 'Send' })).toBeInTheDocument();
  });

  it('stops on Esc and keeps what had arrived', async () => {
    bridge.on('resolve_local_session', () => SESSION);
    bridge.on('stream_local_http', ({ onChunk }, b) => {
      b.send(onChunk, { data: 'data: {"choices":[{"delta":{"content":"partial"}}]}\n\n' });
      return new Promise(() => {});
    });
    await renderAppAt('/threads/t1');
    await sendText('go');
    await screen.findByText('partial');
    await act(async () => fireEvent.keyDown(window, { key: 'Escape' }));
    expect(await screen.findByText('Stopped before the end.')).toBeInTheDocument();
    expect(bridge.callsOf('cancel_local_stream')).toHaveLength(1);
    expect(stored[stored.length - 1]).toMatchObject({ status: 'stopped', role: 'assistant' });
  });
});

describe('thread and message actions', () => {
  it('renames the thread, and deletes it only after the confirmation', async () => {
    await renderAppAt('/threads/t1');
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Rename' })));
    fireEvent.change(screen.getByLabelText('Thread name'), { target: { value: '  New name ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(bridge.callsOf('modify_thread')[0]!.args.thread).toMatchObject({
      id: 't1',
      title: 'New name',
    });

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Delete thread' })));
    expect(bridge.callsOf('delete_thread')).toHaveLength(0);
    const confirm = screen.getByRole('group', { name: /Delete this thread/ });
    await act(async () => fireEvent.click(within(confirm).getByRole('button', { name: 'Delete' })));
    expect(bridge.callsOf('delete_thread')[0]!.args).toEqual({ threadId: 't1' });
    await waitFor(() => expect(window.location.pathname).toBe('/'));
  });

  it('edits and deletes a message through the message commands', async () => {
    await renderAppAt('/threads/t1');
    const user = (await screen.findByText('hi')).closest('.message') as HTMLElement;
    await act(async () => fireEvent.click(within(user).getByRole('button', { name: 'Edit' })));
    fireEvent.change(within(user).getByLabelText('Message text'), {
      target: { value: 'hi there' },
    });
    await act(async () => fireEvent.click(within(user).getByRole('button', { name: 'Save' })));
    expect(await screen.findByText('hi there')).toBeInTheDocument();
    expect(bridge.callsOf('modify_message')[0]!.args.message).toMatchObject({
      id: 'm1',
      content: [{ type: 'text', text: { value: 'hi there' } }],
    });

    const reply = screen.getByText('reply').closest('.message') as HTMLElement;
    await act(async () => fireEvent.click(within(reply).getByRole('button', { name: 'Delete' })));
    expect(bridge.callsOf('delete_message')[0]!.args).toEqual({ threadId: 't1', messageId: 'm2' });
    await waitFor(() => expect(screen.queryByText('reply')).toBeNull());
  });
});

describe('MCP tools in a thread', () => {
  const ECHO = {
    name: 'echo',
    description: 'Echoes back the input',
    inputSchema: { type: 'object', properties: { message: { type: 'string' } } },
    server: 'everything',
  };
  const toolCallChunk =
    'data: ' +
    JSON.stringify({
      choices: [
        {
          delta: {
            tool_calls: [
              { index: 0, id: 'c1', function: { name: 'echo', arguments: '{"message":"hi"}' } },
            ],
          },
          finish_reason: 'tool_calls',
        },
      ],
    }) +
    '\n\ndata: [DONE]\n\n';

  /** A model that calls echo first and then answers with the tool's text. */
  function toolModel() {
    bridge.on('resolve_local_session', () => SESSION);
    bridge.on('get_tools', () => ({ tools: [ECHO], servers: [] }));
    bridge.on('stream_local_http', ({ onChunk, body }, b) => {
      const messages = (
        JSON.parse(String(body)) as { messages: { role: string; content: string }[] }
      ).messages;
      const last = messages[messages.length - 1]!;
      const data =
        last.role === 'tool'
          ? `data: {"choices":[{"delta":{"content":"The tool said: ${last.content}"}}]}\n\ndata: [DONE]\n\n`
          : toolCallChunk;
      b.send(onChunk, { data, done: true });
      return 200;
    });
  }

  it('asks before the call, sends it with the thread and shows the result and the answer', async () => {
    toolModel();
    bridge.on('call_tool', () => ({ content: [{ type: 'text', text: 'Echo: hi' }] }));
    await renderAppAt('/threads/t1');
    await sendText('echo hi');
    const prompt = await screen.findByRole('dialog', { name: 'Approve tool call' });
    expect(prompt).toHaveTextContent('The model wants to run echo on everything.');
    expect(bridge.callsOf('call_tool')).toHaveLength(0);
    const offered = JSON.parse(String(bridge.callsOf('stream_local_http')[0]!.args.body)) as {
      tools: unknown;
    };
    expect(offered.tools).toEqual([
      {
        type: 'function',
        function: { name: 'echo', description: ECHO.description, parameters: ECHO.inputSchema },
      },
    ]);
    await act(async () =>
      fireEvent.click(within(prompt).getByRole('button', { name: 'Allow once' })),
    );
    expect(await screen.findByText('The tool said: Echo: hi')).toBeInTheDocument();
    expect(screen.queryByRole('dialog', { name: 'Approve tool call' })).toBeNull();
    expect(bridge.callsOf('call_tool')[0]!.args).toMatchObject({
      toolName: 'echo',
      serverName: 'everything',
      arguments: { message: 'hi' },
      threadId: 't1',
    });
    const call = document.querySelector('.message-assistant [data-tool-call="echo"]')!;
    expect(call.getAttribute('data-state')).toBe('done');
    expect(call.querySelector('.tool-call-result')?.textContent).toBe('Echo: hi');
    // The reply is stored with its call.
    expect(stored[stored.length - 1]!.metadata?.tool_calls).toMatchObject([
      { name: 'echo', server: 'everything', state: 'done', result: 'Echo: hi' },
    ]);
  });

  it('shows the host’s refusal as the tool’s result, and a denial sends nothing', async () => {
    toolModel();
    const refusal =
      "Server 'everything' is not available: this chat belongs to a secure environment project, and only the connectors the project allows can be used. Tell the user instead of retrying.";
    bridge.on('call_tool', () => Promise.reject(refusal));
    await renderAppAt('/threads/t1');
    await sendText('echo hi');
    let prompt = await screen.findByRole('dialog', { name: 'Approve tool call' });
    await act(async () =>
      fireEvent.click(within(prompt).getByRole('button', { name: 'Allow once' })),
    );
    await screen.findByText(`The tool said: ${refusal}`);
    const refused = document.querySelector('.message-assistant [data-tool-call="echo"]')!;
    expect(refused.getAttribute('data-state')).toBe('error');
    expect(refused.querySelector('.tool-call-result')?.textContent).toBe(refusal);

    await sendText('echo again');
    prompt = await screen.findByRole('dialog', { name: 'Approve tool call' });
    await act(async () => fireEvent.click(within(prompt).getByRole('button', { name: 'Deny' })));
    await screen.findByText('The tool said: The user declined to run this tool.');
    expect(bridge.callsOf('call_tool')).toHaveLength(1);
  });

  it('stop cancels a running call under its token', async () => {
    toolModel();
    bridge.on('call_tool', () => new Promise(() => {}));
    bridge.on('cancel_tool_call', () => null);
    useToolApproval.setState({ approvedTools: { t1: ['everything::echo'] } });
    await renderAppAt('/threads/t1');
    await sendText('echo hi');
    await waitFor(() => expect(bridge.callsOf('call_tool')).toHaveLength(1));
    // Allowed always in this thread: no question.
    expect(screen.queryByRole('dialog', { name: 'Approve tool call' })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Stop' })));
    await screen.findByText('Stopped before the end.');
    expect(bridge.callsOf('cancel_tool_call').map((c) => c.args)).toEqual([
      { cancellationToken: bridge.callsOf('call_tool')[0]!.args.cancellationToken },
    ]);
  });
});
