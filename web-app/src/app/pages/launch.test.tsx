import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { useInstallRuns, useLaunchPrefs } from '../../state/launch/launch-store';
import {
  LOCAL_API_SERVER_DEFAULTS,
  useLocalApiServerSettings,
} from '../../state/stores/local-api-server-settings';
import { PROXY_DEFAULTS, useProxySettings } from '../../state/stores/proxy-settings';

let bridge: FakeBridge;
let configured: string[];

const card = (name: string) => within(screen.getByRole('article', { name }));
const toasts = () => document.querySelector('.toaster')!.textContent ?? '';

beforeEach(() => {
  bridge = installFakeBridge();
  configured = [];
  useLaunchPrefs.setState({ customPaths: {}, connected: [] });
  useInstallRuns.setState({ logs: {}, running: {} });
  useLocalApiServerSettings.setState({ ...LOCAL_API_SERVER_DEFAULTS });
  useProxySettings.setState({ ...PROXY_DEFAULTS });
  bridge.on('list_threads', () => []);
  bridge.on('detect_agent_installed', ({ bin }) => ({
    installed: bin === 'claude' || bin === 'goose' || bin === 'openclaw',
    viaWsl: false,
    path: null,
  }));
  bridge.on('detect_configured_agents', () => configured);
});

afterEach(tearDownApp);

async function openPage() {
  await renderAppAt('/launch/');
  await screen.findByRole('heading', { name: 'Launch coding agents' });
  await waitFor(() => expect(card('Claude Code').getByText('Installed')).toBeInTheDocument());
}

describe('the launch page', () => {
  it('shows each card installed and connected as the host finds it', async () => {
    configured = ['claude-code'];
    await openPage();
    expect(card('Claude Code').getByText('Connected')).toBeInTheDocument();
    expect(card('Codex').getByText('Not installed')).toBeInTheDocument();
    expect(card('Codex').getByText('Not connected')).toBeInTheDocument();
    expect(card('Codex').getByRole('button', { name: 'Open terminal' })).toBeDisabled();
    expect(card('Claude Code').queryByRole('button', { name: 'Install' })).toBeNull();
    expect(bridge.callsOf('detect_configured_agents')[0]!.args).toEqual({ port: 1337 });
    expect(bridge.callsOf('detect_agent_installed').map((c) => c.args.bin)).toContain('pool');
    expect(document.body.textContent).not.toContain('not available in this build');
  });

  it('listens to the install log before installing, shows the live log and stops listening', async () => {
    useProxySettings.setState({ proxyEnabled: true, proxyUrl: ' http://proxy:3128 ' });
    let finish!: () => void;
    bridge.on('install_agent', () => new Promise<null>((r) => (finish = () => r(null))));
    await openPage();
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Install' })));
    const event = 'agent_install_log:codex';
    expect(bridge.timeline.indexOf(`listen:${event}`)).toBeLessThan(
      bridge.timeline.indexOf('invoke:install_agent'),
    );
    expect(bridge.callsOf('install_agent')[0]!.args).toEqual({
      agentId: 'codex',
      proxy: { url: 'http://proxy:3128' },
    });
    expect(card('Codex').getByRole('button', { name: 'Installing…' })).toBeDisabled();
    act(() => {
      bridge.fire(event, 'added 1 package');
      bridge.fire(event, 'done');
    });
    expect(screen.getByLabelText('Install log of Codex').textContent).toBe('added 1 package\ndone');
    bridge.on('detect_agent_installed', ({ bin }) => ({
      installed: bin === 'codex',
      viaWsl: false,
      path: null,
    }));
    await act(async () => finish());
    await waitFor(() => expect(card('Codex').getByText('Installed')).toBeInTheDocument());
    expect(bridge.listenerCount(event)).toBe(0);
    expect(toasts()).toContain('Codex is installed.');
  });

  it("shows the installer's error as a toast and keeps its log", async () => {
    bridge.on('install_agent', (_args, b) => {
      b.fire('agent_install_log:codex', 'npm ERR! 404');
      return Promise.reject(
        "The installer for 'codex' exited with a non-zero status. See the install log for details.",
      );
    });
    await openPage();
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Install' })));
    await waitFor(() => expect(toasts()).toContain("The installer for 'codex' exited"));
    expect(screen.getByLabelText('Install log of Codex').textContent).toBe('npm ERR! 404');
    expect(card('Codex').getByRole('button', { name: 'Install' })).toBeEnabled();
    expect(bridge.listenerCount('agent_install_log:codex')).toBe(0);
  });

  it('connects Claude Code without the API prefix and Codex with it, and disconnects', async () => {
    useLocalApiServerSettings.setState({
      serverHost: '0.0.0.0',
      serverPort: 1400,
      apiKey: 'sk-local',
      defaultModelLocalApiServer: { model: 'qwen-7b', provider: 'llamacpp' },
    });
    bridge.on('configure_claude_code', () => {
      configured = ['claude-code'];
      return null;
    });
    bridge.on('configure_codex', () => null);
    bridge.on('disconnect_agent', () => {
      configured = [];
      return null;
    });
    await openPage();
    fireEvent.change(screen.getByLabelText(/Context length/), { target: { value: '32768' } });
    await act(async () =>
      fireEvent.click(card('Claude Code').getByRole('button', { name: 'Connect' })),
    );
    expect(bridge.callsOf('configure_claude_code')[0]!.args).toEqual({
      apiUrl: 'http://127.0.0.1:1400',
      model: 'qwen-7b',
      apiKey: 'sk-local',
      contextLength: 32768,
    });
    await waitFor(() => expect(card('Claude Code').getByText('Connected')).toBeInTheDocument());
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Connect' })));
    expect(bridge.callsOf('configure_codex')[0]!.args.apiUrl).toBe('http://127.0.0.1:1400/v1');

    await act(async () =>
      fireEvent.click(card('Claude Code').getByRole('button', { name: 'Disconnect' })),
    );
    expect(bridge.callsOf('disconnect_agent')[0]!.args).toEqual({ agentId: 'claude-code' });
    await waitFor(() => expect(card('Claude Code').getByText('Not connected')).toBeInTheDocument());
  });

  it('refuses to connect an agent whose API the running core does not serve', async () => {
    useLocalApiServerSettings.setState({
      defaultModelLocalApiServer: { model: 'qwen-7b', provider: 'llamacpp' },
    });
    // A core of an earlier release: its status lists no routes, so it serves chat completions only.
    bridge.on('quorix_core_call', ({ path }) =>
      path === '/server' ? { running: true, port: 1337 } : null,
    );
    bridge.on('configure_codex', () => null);
    bridge.on('configure_claude_code', () => null);
    bridge.on('configure_opencode', () => null);
    await openPage();
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Connect' })));
    await waitFor(() =>
      expect(toasts()).toContain(
        'The running Quorix Chat core does not serve /v1/responses, which Codex uses: Codex was not connected.',
      ),
    );
    expect(bridge.callsOf('configure_codex')).toHaveLength(0);
    await act(async () =>
      fireEvent.click(card('OpenCode').getByRole('button', { name: 'Connect' })),
    );
    await waitFor(() => expect(bridge.callsOf('configure_opencode')).toHaveLength(1));

    // This core lists the routes it serves, Anthropic's messages among them.
    bridge.on('quorix_core_call', () => ({
      running: true,
      routes: ['models', 'chat/completions', 'messages'],
    }));
    await act(async () =>
      fireEvent.click(card('Claude Code').getByRole('button', { name: 'Connect' })),
    );
    await waitFor(() => expect(toasts()).toContain('Claude Code now uses the local API server.'));
    expect(bridge.callsOf('configure_claude_code')).toHaveLength(1);
  });

  it('keeps what the latest detection found when the one asked at load answers last', async () => {
    const answers: ((ids: string[]) => void)[] = [];
    bridge.on('detect_configured_agents', () => new Promise((done) => answers.push(done)));
    bridge.on('configure_claude_code', () => null);
    await renderAppAt('/launch/');
    await waitFor(() => expect(card('Claude Code').getByText('Installed')).toBeInTheDocument());
    await act(async () =>
      fireEvent.click(card('Claude Code').getByRole('button', { name: 'Connect' })),
    );
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]!(['claude-code']));
    await act(async () => answers[0]!([]));
    expect(card('Claude Code').getByText('Connected')).toBeInTheDocument();
  });

  it('refuses to connect an agent that needs a model without one, and a bad context length', async () => {
    bridge.on('configure_codex', () => null);
    await openPage();
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Connect' })));
    expect(toasts()).toContain('Choose a model before connecting Codex.');
    fireEvent.change(within(screen.getByRole('main')).getByLabelText(/^Model/), {
      target: { value: 'm' },
    });
    fireEvent.change(screen.getByLabelText(/Context length/), { target: { value: '12k' } });
    expect(
      screen.getByText('Enter a whole number of tokens, or leave the context length empty.'),
    ).toBeInTheDocument();
    await act(async () => fireEvent.click(card('Codex').getByRole('button', { name: 'Connect' })));
    expect(bridge.callsOf('configure_codex')).toHaveLength(0);
  });

  it("shows the host's refusal to connect as a toast and stays not connected", async () => {
    bridge.on('configure_claude_code', () =>
      Promise.reject('Could not parse /home/u/.claude/settings.json: bad JSON'),
    );
    await openPage();
    await act(async () =>
      fireEvent.click(card('Claude Code').getByRole('button', { name: 'Connect' })),
    );
    await waitFor(() =>
      expect(toasts()).toContain('Could not parse /home/u/.claude/settings.json'),
    );
    expect(card('Claude Code').getByText('Not connected')).toBeInTheDocument();
  });

  it('remembers the agents detection never reports, across a reload', async () => {
    bridge.on('configure_goose', () => null);
    bridge.on('disconnect_agent', () => null);
    await openPage();
    fireEvent.change(within(screen.getByRole('main')).getByLabelText(/^Model/), {
      target: { value: 'm' },
    });
    await act(async () => fireEvent.click(card('Goose').getByRole('button', { name: 'Connect' })));
    await waitFor(() => expect(card('Goose').getByText('Connected')).toBeInTheDocument());
    expect(JSON.parse(localStorage.getItem('launch-custom-paths')!).state.connected).toEqual([
      'goose',
    ]);
    await act(async () =>
      fireEvent.click(card('Goose').getByRole('button', { name: 'Disconnect' })),
    );
    await waitFor(() => expect(card('Goose').getByText('Not connected')).toBeInTheDocument());
    expect(JSON.parse(localStorage.getItem('launch-custom-paths')!).state.connected).toEqual([]);
  });

  it('opens a terminal with the composed command and the agent record', async () => {
    bridge.on('open_agent_terminal', () => 'opened');
    bridge.on('launch_openclaw_app', () => ({
      installed: false,
      launched: false,
      gatewayRunning: true,
    }));
    await openPage();
    fireEvent.change(within(screen.getByRole('main')).getByLabelText(/^Model/), {
      target: { value: 'qwen' },
    });
    await act(async () =>
      fireEvent.click(card('Goose').getByRole('button', { name: 'Open terminal' })),
    );
    expect(bridge.callsOf('open_agent_terminal')[0]!.args).toEqual({
      command: `GOOSE_PROVIDER='openai' GOOSE_MODEL='qwen' OPENAI_BASE_URL='http://127.0.0.1:1337/v1' OPENAI_API_KEY='quorix' 'goose' 'session'`,
      proxy: null,
      agent: {
        agentId: 'goose',
        agentName: 'Goose',
        endpoint: 'http://127.0.0.1:1337/v1',
        model: 'qwen',
      },
    });
    await waitFor(() => expect(toasts()).toContain('Opened a terminal for Goose.'));
    await act(async () =>
      fireEvent.click(card('OpenClaw').getByRole('button', { name: 'Open terminal' })),
    );
    expect(bridge.timeline.indexOf('invoke:launch_openclaw_app')).toBeGreaterThan(-1);
    expect(bridge.callsOf('open_agent_terminal')[1]!.args.command).toBe('openclaw tui');
  });

  it('keeps a custom path, looks there, and runs it', async () => {
    bridge.on('open_agent_terminal', () => 'focused');
    await openPage();
    const codex = card('Codex');
    fireEvent.change(codex.getByLabelText(/Custom path/), { target: { value: ' /opt/codex ' } });
    bridge.on('detect_agent_installed', ({ customPath }) => ({
      installed: customPath === '/opt/codex',
      viaWsl: false,
      path: customPath,
    }));
    await act(async () => fireEvent.click(codex.getByRole('button', { name: 'Use this path' })));
    await waitFor(() => expect(codex.getByText('Installed')).toBeInTheDocument());
    expect(codex.getByText(/\/opt\/codex/, { selector: 'span' })).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem('launch-custom-paths')!).state.customPaths).toEqual({
      codex: '/opt/codex',
    });
    await act(async () => fireEvent.click(codex.getByRole('button', { name: 'Open terminal' })));
    expect(bridge.callsOf('open_agent_terminal')[0]!.args.command).toBe(
      `'/opt/codex' '--profile' 'quorix-chat'`,
    );
    await waitFor(() => expect(toasts()).toContain('Brought the terminal of Codex to the front.'));
  });

  it('opens the editors and says when ZCode is missing', async () => {
    bridge.on('launch_editor', ({ editorId }) =>
      editorId === 'vscode'
        ? null
        : Promise.reject(
            "Couldn't find jetbrains on this system. Install it (or enable its command-line launcher) and try again.",
          ),
    );
    bridge.on('detect_agent_installed', ({ bin }) => ({
      installed: bin === 'claude' || bin === 'zcode',
      viaWsl: false,
      path: null,
    }));
    bridge.on('launch_zcode', () => ({ installed: false, launched: false }));
    await openPage();
    await act(async () =>
      fireEvent.click(card('Visual Studio Code').getByRole('button', { name: 'Open' })),
    );
    expect(bridge.callsOf('launch_editor')[0]!.args).toEqual({ editorId: 'vscode' });
    await act(async () =>
      fireEvent.click(card('JetBrains IDEs').getByRole('button', { name: 'Open' })),
    );
    await waitFor(() => expect(toasts()).toContain("Couldn't find jetbrains on this system."));
    await act(async () => fireEvent.click(card('ZCode').getByRole('button', { name: 'Open' })));
    expect(bridge.callsOf('launch_zcode')[0]!.args).toEqual({ path: null });
    await waitFor(() => expect(toasts()).toContain('ZCode was not found on this system.'));
  });
});
