import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

let bridge: FakeBridge;
const DATA = '/home/u/.local/share/quorix';
const NO_ROUTE = (method: string, path: string) => ({
  code: 'ROUTE_NOT_FOUND',
  message: `This core has no route ${method} /quorix/v1${path}.`,
});

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => [
    {
      id: 't1',
      object: 'thread',
      title: 'First',
      created: 1,
      updated: 1,
      assistants: [],
      metadata: {},
    },
  ]);
  bridge.on('list_local_sessions', () => []);
  bridge.on('get_velmo_data_folder_path', () => DATA);
  bridge.on('plugin:hardware|get_system_usage', () => ({
    cpu: 12.5,
    used_memory: 1000,
    total_memory: 8000,
    gpus: [],
  }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(tearDownApp);

/** A core that serves only the routes given; every other answers as our core does. */
function core(routes: Record<string, (body: unknown) => unknown>) {
  bridge.on('quorix_core_call', ({ method, path, body }) => {
    const handler = routes[`${String(method)} ${String(path)}`];
    return handler ? handler(body) : Promise.reject(NO_ROUTE(String(method), String(path)));
  });
}

describe('pages over core routes this core does not serve', () => {
  it.each([
    ['/images/', 'Images is not offered by this installation.'],
    ['/images/flux', 'Images is not offered by this installation.'],
    ['/videos/', 'Videos is not offered by this installation.'],
    ['/audios/', 'Audio is not offered by this installation.'],
    ['/settings/remote-lan', 'Remote access is not offered by this installation.'],
    ['/settings/media', 'Image and video generation is not offered by this installation.'],
    ['/settings/attachments', 'Embedding model is not offered by this installation.'],
    ['/settings/hardware', "The core's hardware report is not offered by this installation."],
  ])('%s says what is not offered, never the raw route error', async (path, text) => {
    bridge.on('plugin:hardware|get_system_info', () => ({ os_name: 'Debian', gpus: [] }));
    core({});
    await renderAppAt(path);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(document.body.textContent).not.toMatch(/no route|ROUTE_NOT_FOUND|not found/i);
    expect(document.body.textContent).not.toContain('not available in this build');
  });

  it('shows a real failure of the core as it is', async () => {
    bridge.on('quorix_core_call', () =>
      Promise.reject({ code: 'CORE_NOT_RUNNING', message: 'The Quorix Chat core is not running.' }),
    );
    await renderAppAt('/videos/');
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'The Quorix Chat core is not running.',
    );
  });
});

describe('image generation where the core offers it', () => {
  it('sends the prompt with the workflow and the search model, and follows the job', async () => {
    const jobs: unknown[] = [];
    core({
      'GET /diffusion/capabilities': () => ({ models: ['sd'] }),
      'GET /diffusion/gallery?offset=0&limit=24': () => ({ items: [] }),
      'POST /diffusion/jobs': (body) => {
        jobs.push(body);
        return { id: 'j1', status: 'queued' };
      },
    });
    await renderAppAt('/images/flux?model=sd&quant=q8');
    fireEvent.change(await screen.findByLabelText('Prompt'), { target: { value: ' a cat ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Generate' })));
    expect(jobs).toEqual([{ prompt: 'a cat', model: 'sd', quant: 'q8', workflow: 'flux' }]);
    expect(await screen.findByText('queued')).toBeInTheDocument();
    await act(async () =>
      bridge.emit('quorix-core://diffusion:progress', {
        id: 'j1',
        status: 'running',
        progress: 0.5,
      }),
    );
    expect(await screen.findByText(/running · 50%/)).toBeInTheDocument();
    await act(async () =>
      bridge.emit('quorix-core://diffusion:progress', { id: 'other', status: 'failed' }),
    );
    expect(screen.getByText(/running · 50%/)).toBeInTheDocument();
  });
});

describe('remote providers', () => {
  /** The shell's HTTP client answering one request with `status` and `body`. */
  function httpAnswers(status: number, body: string) {
    let read = false;
    bridge.on('plugin:http|fetch', () => 5);
    bridge.on('plugin:http|fetch_send', () => ({
      status,
      statusText: '',
      url: '',
      headers: [['content-type', 'application/json']],
      rid: 5,
    }));
    bridge.on('plugin:http|fetch_read_body', () => {
      const piece = read ? [] : [...new TextEncoder().encode(body)];
      read = true;
      return piece;
    });
  }

  it('checks the key with the model list, keeps it with the host and out of storage', async () => {
    bridge.on('register_provider_config', () => null);
    bridge.on('set_provider_api_key', () => null);
    httpAnswers(200, '{"data":[{"id":"gpt-a"},{"id":"gpt-b"}]}');
    await renderAppAt('/cloud/?provider=openai');
    const form = await screen.findByRole('form', { name: 'OpenAI' });
    fireEvent.change(within(form).getByLabelText(/API key/), { target: { value: 'sk-test-123' } });
    await act(async () => fireEvent.click(within(form).getByRole('button', { name: 'Save' })));
    expect(await screen.findByText('Saved and registered.')).toBeInTheDocument();
    expect(screen.queryByRole('form', { name: 'OpenAI' })).toBeNull();
    const asked = bridge.callsOf('plugin:http|fetch')[0]!.args.clientConfig as {
      url: string;
      headers: [string, string][];
    };
    expect(asked.url).toBe('https://api.openai.com/v1/models');
    expect(asked.headers).toContainEqual(['authorization', 'Bearer sk-test-123']);
    expect(bridge.callsOf('set_provider_api_key')[0]!.args).toEqual({
      provider: 'openai',
      apiKey: 'sk-test-123',
    });
    expect(bridge.callsOf('register_provider_config')[0]!.args).toEqual({
      request: {
        provider: 'openai',
        api_key: 'sk-test-123',
        base_url: 'https://api.openai.com/v1',
        custom_headers: [],
        models: ['gpt-a', 'gpt-b'],
      },
    });
    const stored = Object.keys(localStorage).map((k) => localStorage.getItem(k) ?? '');
    expect(stored.some((v) => v.includes('gpt-b'))).toBe(true);
    expect(stored.some((v) => v.includes('sk-test-123'))).toBe(false);
    expect(JSON.parse(localStorage.getItem('provider-key-status')!).state.keys).toEqual({
      openai: true,
    });
  });

  it('shows a refused key and saves only when the user saves anyway', async () => {
    bridge.on('register_provider_config', () => null);
    bridge.on('set_provider_api_key', () => null);
    httpAnswers(401, '{"error":{"message":"Incorrect API key provided"}}');
    await renderAppAt('/cloud/?provider=mistral');
    const form = await screen.findByRole('form', { name: 'Mistral AI' });
    fireEvent.change(within(form).getByLabelText(/API key/), { target: { value: 'sk-wrong' } });
    await act(async () => fireEvent.click(within(form).getByRole('button', { name: 'Save' })));
    expect(await within(form).findByText(/The provider refused the API key/)).toBeInTheDocument();
    expect(within(form).getByText(/Incorrect API key provided/)).toBeInTheDocument();
    expect(bridge.callsOf('register_provider_config')).toEqual([]);
    expect(bridge.callsOf('set_provider_api_key')).toEqual([]);
    await act(async () =>
      fireEvent.click(within(form).getByRole('button', { name: 'Save anyway' })),
    );
    expect(
      await screen.findByText('Saved and registered without a check of its models.'),
    ).toBeInTheDocument();
    expect(bridge.callsOf('register_provider_config')).toHaveLength(1);
  });

  it('refuses an endpoint without a usable address; an offline one is saved anyway', async () => {
    bridge.on('register_provider_config', () => null);
    bridge.on('get_local_http', () =>
      Promise.reject('error sending request: Could not connect to server (connect)'),
    );
    await renderAppAt('/endpoints/?provider=');
    const form = await screen.findByRole('form', { name: 'New endpoint' });
    fireEvent.change(within(form).getByLabelText(/^Name/), { target: { value: 'My Box' } });
    fireEvent.change(within(form).getByLabelText(/Base URL/), { target: { value: 'box:80' } });
    expect(within(form).getByRole('button', { name: 'Save' })).toBeDisabled();
    fireEvent.change(within(form).getByLabelText(/Base URL/), {
      target: { value: 'http://127.0.0.1:9000/v1' },
    });
    await act(async () => fireEvent.click(within(form).getByRole('button', { name: 'Save' })));
    expect(
      await within(form).findByText(/Could not connect to http:\/\/127.0.0.1:9000\/v1\/models/),
    ).toBeInTheDocument();
    expect(bridge.callsOf('register_provider_config')).toEqual([]);
    await act(async () =>
      fireEvent.click(within(form).getByRole('button', { name: 'Save anyway' })),
    );
    await waitFor(() => expect(bridge.callsOf('register_provider_config')).toHaveLength(1));
    expect(bridge.callsOf('register_provider_config')[0]!.args.request).toMatchObject({
      provider: 'my-box',
      base_url: 'http://127.0.0.1:9000/v1',
    });
  });
});

describe('settings pages', () => {
  it('shows the hardware report of the host', async () => {
    bridge.on('plugin:hardware|get_system_info', () => ({
      cpu: { name: 'Test CPU', core_count: 8, arch: 'x86_64', extensions: ['avx2'] },
      os_name: 'Debian 12',
      total_memory: 16000,
      gpus: [],
    }));
    core({ 'GET /hardware/info': () => ({ backend: 'cpu' }) });
    await renderAppAt('/settings/hardware');
    expect(await screen.findByText('Test CPU')).toBeInTheDocument();
    expect(screen.getByText('16000 MiB')).toBeInTheDocument();
    expect(await screen.findByText('cpu')).toBeInTheDocument();
    expect(await screen.findByText('12.5 %')).toBeInTheDocument();
  });

  it("creates a thread's assistant through the assistant commands", async () => {
    let assistant: unknown = null;
    // The host says so for a thread without an assistant.
    bridge.on('get_thread_assistant', () => assistant ?? Promise.reject('Assistant not found'));
    bridge.on('create_thread_assistant', ({ assistant: a }) => (assistant = a));
    await renderAppAt('/settings/assistant');
    fireEvent.change(await screen.findByLabelText(/^Name/), { target: { value: 'Poet' } });
    fireEvent.change(screen.getByLabelText(/Instructions/), {
      target: { value: 'Answer in rhyme.' },
    });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    await waitFor(() => expect(bridge.callsOf('create_thread_assistant')).toHaveLength(1));
    expect(await screen.findByText('Saved.')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.callsOf('create_thread_assistant')[0]!.args).toMatchObject({
      threadId: 't1',
      assistant: { name: 'Poet', instructions: 'Answer in rhyme.' },
    });
  });

  it('refuses a number out of range in the attachment settings and reads a document', async () => {
    core({});
    bridge.on('plugin:rag|parse_document', ({ filePath }) => `text of ${String(filePath)}`);
    await renderAppAt('/settings/attachments');
    const size = await screen.findByLabelText(/Largest file/);
    fireEvent.change(size, { target: { value: '0' } });
    expect(screen.getByText('Enter a whole number from 1 to 512.')).toBeInTheDocument();
    fireEvent.change(size, { target: { value: '64' } });
    expect(JSON.parse(localStorage.getItem('setting-attachments')!).state.maxFileSizeMb).toBe(64);
    fireEvent.change(screen.getByLabelText(/Read a document/), { target: { value: '/d/a.pdf' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Read' })));
    expect(await screen.findByText('text of /d/a.pdf')).toBeInTheDocument();
    expect(bridge.callsOf('plugin:rag|parse_document')[0]!.args).toEqual({
      filePath: '/d/a.pdf',
      fileType: 'pdf',
    });
    bridge.on('plugin:rag|parse_document', () => Promise.reject({ IoError: 'No such file' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Read' })));
    expect(await screen.findByRole('alert')).toHaveTextContent('IO error: No such file');
  });

  it('adds a folder with models in onboarding and refuses one without', async () => {
    bridge.on('exists_sync', () => true);
    bridge.on('readdir_sync', ({ args }) =>
      (args as string[])[0] === '/models' ? ['/models/a.gguf'] : [],
    );
    bridge.on('file_stat', () => ({ isDirectory: false }));
    await renderAppAt('/onboarding');
    const folder = await screen.findByLabelText(/folder of GGUF/);
    fireEvent.change(folder, { target: { value: '/empty' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Use this folder' })));
    expect(await screen.findByText('No model file was found in /empty.')).toBeInTheDocument();
    fireEvent.change(folder, { target: { value: '/models' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Use this folder' })));
    expect(await screen.findByText(/1 model found in \/models/)).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem('setting-general')!).state.localScanFolders).toEqual([
      '/models',
    ]);
  });
});
