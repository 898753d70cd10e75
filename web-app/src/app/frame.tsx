import { useEffect, useState, type ReactNode } from 'react';
import { PageEvents } from '../protocol/events';
import type { ThreadRecord } from '../protocol/records';
import { service } from '../state/services/hub';
import { createStore } from '../state/stores/store';
import { HostStepPanel } from '../ui/host-step/host-step-panel';
import { useT } from '../ui/i18n';
import { Link } from './router';

interface ThreadList {
  threads: ThreadRecord[];
  error: string | null;
}

/** The thread list of the navigation column, refreshed after every change of a thread. */
export const useThreadList = createStore<ThreadList>(() => ({ threads: [], error: null }));

export async function reloadThreads(): Promise<void> {
  try {
    const threads = await service('threads').list();
    threads.sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0));
    useThreadList.setState({ threads, error: null });
  } catch (error) {
    useThreadList.setState({ error: error instanceof Error ? error.message : String(error) });
  }
}

const NAV: { to: string; key: string }[] = [
  { to: '/', key: 'newChat' },
  { to: '/hub/', key: 'hub' },
  { to: '/downloads', key: 'downloads' },
  { to: '/api/', key: 'apiServer' },
  { to: '/settings/general', key: 'settings' },
];

export function Frame({ children }: { children: ReactNode }) {
  const t = useT();
  const { threads, error } = useThreadList();
  const [collapsed, setCollapsed] = useState(false);
  useEffect(() => {
    void reloadThreads();
    let dispose: (() => void) | undefined;
    service('events')
      .listen(PageEvents.threadMessagesChanged, () => void reloadThreads())
      .then((d) => (dispose = d))
      .catch(() => {});
    return () => dispose?.();
  }, []);
  return (
    <div className={`frame ${collapsed ? 'frame-collapsed' : ''}`}>
      <nav className="nav" aria-label={t('navigation')}>
        <div className="nav-head">
          <img src="/images/transparent-logo.png" alt="" width={24} height={24} />
          <span className="brand">Quorix Chat</span>
          <button
            type="button"
            className="btn btn-plain nav-toggle"
            onClick={() => setCollapsed(!collapsed)}
          >
            {collapsed ? '»' : '«'}
          </button>
        </div>
        <ul className="nav-links">
          {NAV.map((item) => (
            <li key={item.to}>
              <Link to={item.to} className="nav-link" activeClassName="active">
                {t(item.key)}
              </Link>
            </li>
          ))}
        </ul>
        <h3 className="nav-section">{t('threads')}</h3>
        {error && <p className="field-error">{error}</p>}
        <ul className="nav-threads">
          {threads.map((thread) => (
            <li key={thread.id}>
              <Link
                to={`/threads/${encodeURIComponent(thread.id)}`}
                className="nav-link"
                activeClassName="active"
              >
                {thread.title || t('chat:untitled')}
              </Link>
            </li>
          ))}
        </ul>
      </nav>
      <main className="content">
        <HostStepPanel />
        {children}
      </main>
    </div>
  );
}
