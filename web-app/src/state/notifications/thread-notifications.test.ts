import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  installFakeBridge,
  removeFakeBridge,
  type FakeBridge,
} from '../../../tests/helpers/fake-bridge';
import type { MessageRecord } from '../../protocol/records';
import { sendChatMessage } from '../chat/thread-chat';
import type { LocalSessionResolver } from '../chat/session-resolver';
import type { MessagesService } from '../services/types';
import {
  enableThreadNotifications,
  hostNotifier,
  notifyReplyFinished,
  replyPreview,
  useThreadNotifications,
  type NotifierDeps,
} from './thread-notifications';

function reply(text: string, status: MessageRecord['status'] = 'ready'): MessageRecord {
  return {
    id: 'r1',
    thread_id: 't1',
    object: 'thread.message',
    role: 'assistant',
    content: [{ type: 'text', text: { value: text } }],
    status,
    created_at: 1,
    completed_at: 1,
  };
}

function fakeDeps(over: Partial<NotifierDeps> = {}) {
  const shown: { title: string; body: string }[] = [];
  const deps: NotifierDeps = {
    windowFocused: () => false,
    permissionGranted: async () => true,
    threadTitle: async () => 'Trip to Lisbon',
    show: async (title, body) => {
      shown.push({ title, body });
    },
    ...over,
  };
  return { deps, shown };
}

beforeEach(() => {
  useThreadNotifications.setState({ enabled: true });
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  removeFakeBridge();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('a finished reply', () => {
  it('is announced once with the thread title and the start of the reply', async () => {
    const { deps, shown } = fakeDeps();
    expect(await notifyReplyFinished('t1', reply('  Lisbon has\n\ntrams.  '), deps)).toBe(true);
    expect(shown).toEqual([{ title: 'Trip to Lisbon', body: 'Lisbon has trams.' }]);
  });

  it.each([
    ['the setting is off', { enabled: false }, {}, reply('hi')],
    ['the window is focused', {}, { windowFocused: () => true }, reply('hi')],
    ['notifications are not allowed', {}, { permissionGranted: async () => false }, reply('hi')],
    ['the reply was stopped', {}, {}, reply('hal', 'stopped')],
    ['the reply failed', {}, {}, reply('', 'error')],
  ] as const)('is not announced when %s', async (_, settings, over, finished) => {
    useThreadNotifications.setState(settings);
    const { deps, shown } = fakeDeps(over);
    expect(await notifyReplyFinished('t1', finished, deps)).toBe(false);
    expect(shown).toEqual([]);
  });

  it('falls back to the untitled name and a plain text when title or text are missing', async () => {
    const { deps, shown } = fakeDeps({
      threadTitle: async () => {
        throw new Error('threads unavailable');
      },
    });
    await notifyReplyFinished('t1', reply(''), deps);
    expect(shown).toEqual([{ title: 'New thread', body: 'The reply is ready.' }]);
  });

  it('never fails the reply when the permission check or the notification fails', async () => {
    const refused = fakeDeps({
      permissionGranted: async () => {
        throw new Error('no notifier');
      },
    });
    expect(await notifyReplyFinished('t1', reply('hi'), refused.deps)).toBe(false);
    const broken = fakeDeps({
      show: async () => {
        throw new Error('the notification daemon is gone');
      },
    });
    expect(await notifyReplyFinished('t1', reply('hi'), broken.deps)).toBe(false);
    expect(console.warn).toHaveBeenCalledWith(
      '[notifications] the finished reply could not be announced:',
      expect.objectContaining({ message: 'the notification daemon is gone' }),
    );
  });

  it.each([
    ['short', 'Done.', 'Done.'],
    // The 120th character falls inside "longword": the preview ends at the word before it.
    ['cut at a word', `${'word '.repeat(23)}longword end`, `${'word '.repeat(23).trimEnd()}…`],
    ['cut inside one long word', 'x'.repeat(200), `${'x'.repeat(120)}…`],
  ])('preview: %s', (_, text, want) => {
    expect(replyPreview(text)).toBe(want);
    expect(replyPreview(text).length).toBeLessThanOrEqual(121);
  });
});

describe('the host notifier', () => {
  it('asks the notification plugin and sends the title and body to the host', async () => {
    const bridge: FakeBridge = installFakeBridge();
    bridge.on('plugin:notification|is_permission_granted', () => true);
    bridge.on('show_desktop_notification', () => null);
    expect(await hostNotifier.permissionGranted()).toBe(true);
    await hostNotifier.show('Trip to Lisbon', 'Lisbon has trams.');
    expect(bridge.callsOf('plugin:notification|is_permission_granted')[0]!.args).toEqual({});
    expect(bridge.callsOf('show_desktop_notification')[0]!.args).toEqual({
      title: 'Trip to Lisbon',
      body: 'Lisbon has trams.',
    });
  });

  it('is called when a thread reply finishes in the background', async () => {
    const bridge = installFakeBridge();
    bridge.on('plugin:notification|is_permission_granted', () => true);
    bridge.on('show_desktop_notification', () => null);
    const messages = { create: async (m: MessageRecord) => m } as unknown as MessagesService;
    const session = { port: 41234, model_id: 'corvid-4b', api_key: '' };
    const resolver = {
      lookup: async () => session,
      sessionFor: async () => session,
    } as unknown as LocalSessionResolver;
    const sse = `data: ${JSON.stringify({ choices: [{ delta: { content: 'Trams run all day.' } }] })}\n\ndata: [DONE]\n\n`;
    const fetch = async () =>
      new Response(sse, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    await sendChatMessage(
      { threadId: 't1', model: { id: 'corvid-4b', provider: 'llamacpp' }, history: [], text: 'Hi' },
      { messages, resolver, fetch },
    );
    await vi.waitFor(() => expect(bridge.callsOf('show_desktop_notification')).toHaveLength(1));
    // No thread list in this window: the untitled name stands in.
    expect(bridge.callsOf('show_desktop_notification')[0]!.args).toEqual({
      title: 'New thread',
      body: 'Trams run all day.',
    });
  });
});

describe('switching the notifications on', () => {
  it.each([
    ['allowed', async (): Promise<boolean> => true, null, true],
    [
      'refused',
      async (): Promise<boolean> => false,
      'Desktop notifications are not allowed for Quorix Chat on this system.',
      false,
    ],
    [
      'unknown',
      async (): Promise<boolean> => {
        throw new Error('no notifier');
      },
      'Whether desktop notifications are allowed could not be checked: no notifier',
      false,
    ],
  ] as const)('when they are %s', async (_, permissionGranted, message, on) => {
    useThreadNotifications.setState({ enabled: false });
    expect(await enableThreadNotifications({ permissionGranted })).toBe(message);
    expect(useThreadNotifications.getState().enabled).toBe(on);
  });

  it('is kept under the thread-notifications key', () => {
    useThreadNotifications.getState().setEnabled(false);
    expect(JSON.parse(localStorage.getItem('thread-notifications')!)).toEqual({
      state: { enabled: false },
      version: 0,
    });
  });
});
