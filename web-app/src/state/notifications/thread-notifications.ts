import { invoke } from '../../bridge/bridge';
import type { MessageRecord } from '../../protocol/records';
import { t } from '../i18n/i18n';
import { service } from '../services/hub';
import { createPersistedStore } from '../stores/store';

export const THREAD_NOTIFICATIONS_KEY = 'thread-notifications';

interface ThreadNotifications {
  /** A finished reply is announced on the desktop while the window is in the background. */
  enabled: boolean;
  setEnabled(enabled: boolean): void;
}

export const useThreadNotifications = createPersistedStore<ThreadNotifications>(
  { name: THREAD_NOTIFICATIONS_KEY, version: 0 },
  (set) => ({
    enabled: true,
    setEnabled: (enabled) => set({ enabled }),
  }),
);

/** What the notifier needs from the window and the host. */
export interface NotifierDeps {
  windowFocused(): boolean;
  permissionGranted(): Promise<boolean>;
  threadTitle(threadId: string): Promise<string | undefined>;
  show(title: string, body: string): Promise<void>;
}

export const hostNotifier: NotifierDeps = {
  windowFocused: () => document.hasFocus(),
  permissionGranted: async () =>
    (await invoke<unknown>('plugin:notification|is_permission_granted')) === true,
  threadTitle: async (threadId) =>
    (await service('threads').list()).find((thread) => thread.id === threadId)?.title,
  show: async (title, body) => {
    await invoke('show_desktop_notification', { title, body });
  },
};

export const PREVIEW_LENGTH = 120;

/** The start of a reply as one line, cut at a word where it is long. */
export function replyPreview(text: string, max = PREVIEW_LENGTH): string {
  const line = text.replace(/\s+/g, ' ').trim();
  if (line.length <= max) return line;
  const cut = line.slice(0, max);
  const space = cut.lastIndexOf(' ');
  return `${(space > max / 2 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

function replyText(reply: MessageRecord): string {
  return (reply.content ?? [])
    .map((part) => (part?.type === 'text' ? (part.text?.value ?? '') : ''))
    .join('');
}

/**
 * Announces a finished reply on the desktop when the setting is on, the window is not focused
 * and the system allows notifications. Never fails: the reply is stored whatever happens here.
 * Resolves with whether a notification was sent.
 */
export async function notifyReplyFinished(
  threadId: string,
  reply: MessageRecord,
  deps: NotifierDeps = hostNotifier,
): Promise<boolean> {
  // A stopped reply was stopped by someone at the window; a failed one says so in the thread.
  if (reply.status !== 'ready') return false;
  try {
    if (!useThreadNotifications.getState().enabled || deps.windowFocused()) return false;
    if (!(await deps.permissionGranted())) {
      console.info('[notifications] desktop notifications are not allowed; none is shown');
      return false;
    }
    const title = (await deps.threadTitle(threadId).catch(() => undefined)) || t('chat:untitled');
    const body = replyPreview(replyText(reply)) || t('settings:threadNotifications.replyReady');
    await deps.show(title, body);
    return true;
  } catch (error) {
    console.warn('[notifications] the finished reply could not be announced:', error);
    return false;
  }
}

/**
 * Switches the notifications on only when the system allows them; resolves with the refusal to
 * show the user, or null once the setting is on.
 */
export async function enableThreadNotifications(
  deps: Pick<NotifierDeps, 'permissionGranted'> = hostNotifier,
): Promise<string | null> {
  let granted: boolean;
  try {
    granted = await deps.permissionGranted();
  } catch (error) {
    return t('settings:threadNotifications.checkFailed', {
      error: error instanceof Error ? error.message : String(error),
    });
  }
  if (!granted) return t('settings:threadNotifications.notAllowed');
  useThreadNotifications.getState().setEnabled(true);
  return null;
}
