import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { create as createVoice } from '../../state/services/shell/voice';
import { create as createEvents } from '../../state/services/shell/events';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import {
  dictationOptions,
  localServerRoot,
  useVoiceSettings,
  VOICE_DEFAULTS,
} from '../../state/stores/voice-settings';
import { Dictation, withDictation } from '../../state/voice/dictation';

let bridge: FakeBridge;
const SESSION = 'dictation-1-0';

function audioListeners(): number {
  return ['state', 'level', 'transcript', 'error']
    .map((e) => bridge.listenerCount(`quorix-audio://${e}`))
    .reduce((a, b) => a + b, 0);
}

function state(state: string, reason?: string) {
  bridge.fire('quorix-audio://state', { sessionId: SESSION, state, ...(reason ? { reason } : {}) });
}

beforeEach(() => {
  localStorage.clear();
  useVoiceSettings.setState({ ...VOICE_DEFAULTS });
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('plugin:quorix-audio|get_dictation_status', () => ({ active: false, sessionId: null }));
  bridge.on('plugin:quorix-audio|get_microphone_permission', () => 'unsupported');
  bridge.on('plugin:quorix-audio|list_input_devices', () => [
    {
      id: 'alsa:default',
      name: 'default',
      isDefault: true,
      supports16k: true,
      defaultSampleRate: 44100,
      channels: 2,
    },
    {
      id: 'alsa:pulse',
      name: 'pulse',
      isDefault: false,
      supports16k: true,
      defaultSampleRate: 44100,
      channels: 2,
    },
  ]);
});

afterEach(tearDownApp);

describe('voice settings', () => {
  it('default to the local API server and leave the target out without a model', () => {
    const server = {
      serverHost: '0.0.0.0',
      serverPort: 1337,
      apiPrefix: '/v1',
      apiKey: 'local-key',
    };
    expect(localServerRoot(server)).toBe('http://127.0.0.1:1337/v1');
    expect(dictationOptions({ ...VOICE_DEFAULTS, deviceId: 'alsa:pulse' }, server)).toEqual({
      deviceId: 'alsa:pulse',
    });
    expect(dictationOptions({ ...VOICE_DEFAULTS, model: ' whisper ' }, server)).toEqual({
      baseUrl: 'http://127.0.0.1:1337/v1',
      apiKey: 'local-key',
      model: 'whisper',
      language: 'auto',
      requestTimeoutSecs: 60,
    });
    expect(
      dictationOptions(
        {
          ...VOICE_DEFAULTS,
          model: 'm',
          baseUrl: 'http://gpu:9/v1',
          apiKey: 'k',
          requestTimeoutSecs: 0,
        },
        server,
      ),
    ).toEqual({ baseUrl: 'http://gpu:9/v1', apiKey: 'k', model: 'm', language: 'auto' });
    expect(withDictation('', 'hello')).toBe('hello');
    expect(withDictation('Note:', 'hello')).toBe('Note: hello');
    expect(withDictation('Note: ', 'hello')).toBe('Note: hello');
  });

  it('lists the microphones, shows the permission as the system’s and keeps what is typed', async () => {
    await renderAppAt('/settings/voice');
    const select = await screen.findByLabelText('Microphone to use');
    await screen.findByRole('option', { name: 'pulse' });
    expect(screen.getByRole('option', { name: 'default (default)' })).toBeInTheDocument();
    expect(await screen.findByText(/managed by the system/)).toBeInTheDocument();
    fireEvent.change(select, { target: { value: 'alsa:pulse' } });
    fireEvent.change(screen.getByLabelText(/^Transcription model/), {
      target: { value: 'whisper-1' },
    });
    fireEvent.change(screen.getByLabelText(/^Time-out/), { target: { value: '0' } });
    expect(await screen.findByText(/between 1 and 3600/)).toBeInTheDocument();
    const stored = JSON.parse(localStorage.getItem('setting-voice')!) as {
      state: Record<string, unknown>;
    };
    expect(stored.state).toMatchObject({ deviceId: 'alsa:pulse', model: 'whisper-1' });
    expect(screen.getByPlaceholderText('http://127.0.0.1:1337/v1')).toBeInTheDocument();
  });

  it('tests the microphone with a session that only listens', async () => {
    bridge.on('plugin:quorix-audio|start_dictation', () => {
      state('starting');
      return {
        sessionId: SESSION,
        deviceId: 'alsa:default',
        deviceName: 'default',
        sampleRate: 16000,
        resampled: false,
        fellBackToDefault: false,
      };
    });
    bridge.on('plugin:quorix-audio|stop_dictation', () => {
      state('stopping');
      bridge.fire('quorix-audio://level', {
        sessionId: SESSION,
        rms: 0,
        db: 0,
        speaking: false,
        elapsedMs: 900,
      });
      state('stopped', 'no_speech');
      return null;
    });
    await renderAppAt('/settings/voice');
    fireEvent.click(await screen.findByRole('button', { name: 'Test the microphone' }));
    const stop = await screen.findByRole('button', { name: 'Stop the test' });
    expect(bridge.callsOf('plugin:quorix-audio|start_dictation')[0]!.args).toEqual({ options: {} });
    act(() =>
      bridge.fire('quorix-audio://level', {
        sessionId: SESSION,
        rms: 0.1,
        db: -20,
        speaking: true,
        elapsedMs: 100,
      }),
    );
    expect(await screen.findByText('Loudest level: -20 dB')).toBeInTheDocument();
    fireEvent.click(stop);
    expect(
      await screen.findByText('The test ended; nothing was sent for transcription.'),
    ).toBeInTheDocument();
    expect(audioListeners()).toBe(0);
  });
});

describe('a dictation session', () => {
  it('keeps events that come before the answer, orders transcripts and ignores other sessions', async () => {
    const states: string[] = [];
    const texts: string[] = [];
    const d = new Dictation(createVoice(), createEvents(), {
      onState: (s, r) => states.push(r ? `${s}:${r}` : s),
      onText: (t) => texts.push(t),
    });
    bridge.on('plugin:quorix-audio|start_dictation', () => {
      state('starting');
      state('recording', 'device_fallback');
      return { sessionId: SESSION };
    });
    await d.start({ model: 'm', baseUrl: 'b', apiKey: 'k' });
    expect(states).toEqual(['starting', 'recording:device_fallback']);
    bridge.fire('quorix-audio://transcript', {
      sessionId: SESSION,
      index: 1,
      text: 'world',
      durationMs: 1,
      latencyMs: 1,
    });
    bridge.fire('quorix-audio://transcript', {
      sessionId: 'other',
      index: 2,
      text: 'nope',
      durationMs: 1,
      latencyMs: 1,
    });
    bridge.fire('quorix-audio://transcript', {
      sessionId: SESSION,
      index: 0,
      text: ' hello ',
      durationMs: 1,
      latencyMs: 1,
    });
    expect(texts).toEqual(['world', 'hello world']);
    bridge.on('plugin:quorix-audio|set_transcription_target', () => null);
    await d.retarget({ baseUrl: 'b2', apiKey: 'k2', model: 'm2' });
    expect(bridge.callsOf('plugin:quorix-audio|set_transcription_target')[0]!.args).toEqual({
      sessionId: SESSION,
      baseUrl: 'b2',
      apiKey: 'k2',
      model: 'm2',
    });
    state('stopped');
    expect(d.finished).toBe(true);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('a failed start leaves nothing subscribed', async () => {
    bridge.on('plugin:quorix-audio|start_dictation', () => {
      throw { code: 'NO_INPUT_DEVICE', message: 'No microphone was found.' };
    });
    const d = new Dictation(createVoice(), createEvents(), {});
    await expect(d.start({})).rejects.toThrow('No microphone was found.');
    expect(bridge.listenerCount()).toBe(0);
  });
});

describe('the composer’s microphone', () => {
  beforeEach(() => {
    useVoiceSettings.setState({ ...VOICE_DEFAULTS, model: 'whisper', deviceId: 'alsa:pulse' });
    useLocalApiServerSettings.setState({
      serverHost: '127.0.0.1',
      serverPort: 1337,
      apiPrefix: '/v1',
      apiKey: 'key',
    });
    bridge.on('plugin:quorix-audio|start_dictation', () => {
      state('starting');
      state('recording');
      return { sessionId: SESSION };
    });
  });

  it('dictates after the text the composer held and stops on Done', async () => {
    bridge.on('plugin:quorix-audio|stop_dictation', () => {
      state('stopping');
      bridge.fire('quorix-audio://transcript', {
        sessionId: SESSION,
        index: 1,
        text: 'two',
        durationMs: 1,
        latencyMs: 1,
      });
      state('stopped');
      return null;
    });
    await renderAppAt('/');
    const input = (await screen.findByPlaceholderText(/Write a message/)) as HTMLTextAreaElement;
    fireEvent.change(input, { target: { value: 'Note:' } });
    fireEvent.click(screen.getByRole('button', { name: 'Dictate' }));
    await screen.findByText('Listening…');
    expect(bridge.callsOf('plugin:quorix-audio|start_dictation')[0]!.args).toEqual({
      options: {
        deviceId: 'alsa:pulse',
        baseUrl: 'http://127.0.0.1:1337/v1',
        apiKey: 'key',
        model: 'whisper',
        language: 'auto',
        requestTimeoutSecs: 60,
      },
    });
    act(() =>
      bridge.fire('quorix-audio://level', {
        sessionId: SESSION,
        rms: 0.2,
        db: -14,
        speaking: true,
        elapsedMs: 50,
      }),
    );
    expect(screen.getByRole('meter')).toHaveAttribute('aria-valuenow', '-14');
    act(() =>
      bridge.fire('quorix-audio://transcript', {
        sessionId: SESSION,
        index: 0,
        text: 'one',
        durationMs: 1,
        latencyMs: 1,
      }),
    );
    expect(input.value).toBe('Note: one');
    // A new voice model while dictating goes to the running session.
    bridge.on('plugin:quorix-audio|set_transcription_target', () => null);
    act(() => useVoiceSettings.getState().set('model', 'bigger'));
    await waitFor(() =>
      expect(bridge.callsOf('plugin:quorix-audio|set_transcription_target')).toHaveLength(1),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await screen.findByRole('button', { name: 'Dictate' });
    expect(input.value).toBe('Note: one two');
  });

  it('shows a failed start as a toast', async () => {
    bridge.on('plugin:quorix-audio|start_dictation', () => {
      throw { code: 'DEVICE_UNAVAILABLE', message: 'The microphone did not start in time.' };
    });
    await renderAppAt('/');
    fireEvent.click(await screen.findByRole('button', { name: 'Dictate' }));
    expect(await screen.findByText('The microphone did not start in time.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Dictate' })).toBeInTheDocument();
  });
});
