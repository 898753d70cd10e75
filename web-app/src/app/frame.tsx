import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { PageEvents } from '../protocol/events';
import type { ThreadRecord } from '../protocol/records';
import { service } from '../state/services/hub';
import { useProjects } from '../state/services/page/page-services';
import { createPersistedStore, createStore } from '../state/stores/store';
import { ACTIONS, shortcutLabel } from '../ui/actions';
import { HostStepPanel } from '../ui/host-step/host-step-panel';
import { useT } from '../ui/i18n';
import { ConsentPrompt } from './consent-prompt';
import { FOOTER_NAV, MAIN_NAV, MORE_NAV, inMore, isActive, type NavItem } from './navigation';
import { Link, navigate, useRouter } from './router';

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

/** How the user left the navigation column: folded, and whether "More" is open. */
export const useLeftPanel = createPersistedStore<{ collapsed: boolean; moreOpen: boolean }>(
  { name: 'left-panel', version: 0 },
  () => ({ collapsed: false, moreOpen: false }),
);

function NavLink({ item }: { item: NavItem }) {
  const t = useT();
  const { pathname } = useRouter();
  const shortcut = item.action && ACTIONS.find((a) => a.name === item.action)?.shortcut;
  return (
    <li>
      <Link
        to={item.to}
        className="nav-link"
        activeClassName="active"
        active={isActive(item, pathname)}
        title={shortcut ? `${t(item.key)} (${shortcutLabel(shortcut)})` : undefined}
      >
        {t(item.key)}
      </Link>
    </li>
  );
}

/** Projects: each opens its own page; a new one is named here and opened at once. */
function ProjectList() {
  const t = useT();
  const projects = useProjects((s) => s.projects);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const create = (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    const project = service('projects').create(name);
    setName('');
    setNaming(false);
    navigate(`/project/${encodeURIComponent(project.id)}`);
  };
  return (
    <>
      <div className="nav-section-head">
        <h3 className="nav-section">{t('navProjects')}</h3>
        <button
          type="button"
          className="btn btn-plain nav-add"
          aria-label={t('navNewProject')}
          title={t('navNewProject')}
          onClick={() => setNaming(!naming)}
        >
          +
        </button>
      </div>
      {naming && (
        <form className="nav-form" onSubmit={create} aria-label={t('navNewProject')}>
          <input
            aria-label={t('navProjectName')}
            placeholder={t('navProjectName')}
            value={name}
            autoFocus
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" className="btn btn-plain" disabled={!name.trim()}>
            {t('navCreate')}
          </button>
        </form>
      )}
      <ul className="nav-threads">
        {projects.map((project) => (
          <li key={project.id}>
            <Link
              to={`/project/${encodeURIComponent(project.id)}`}
              className="nav-link"
              activeClassName="active"
            >
              {project.name}
            </Link>
          </li>
        ))}
      </ul>
    </>
  );
}

export function Frame({ children }: { children: ReactNode }) {
  const t = useT();
  const { pathname } = useRouter();
  const { threads, error } = useThreadList();
  const { collapsed, moreOpen } = useLeftPanel();
  useEffect(() => {
    void reloadThreads();
    let dispose: (() => void) | undefined;
    service('events')
      .listen(PageEvents.threadMessagesChanged, () => void reloadThreads())
      .then((d) => (dispose = d))
      .catch(() => {});
    return () => dispose?.();
  }, []);
  // The page shown is one of "More": its entry stays in sight.
  const showMore = moreOpen || inMore(pathname);
  return (
    <div className={`frame ${collapsed ? 'frame-collapsed' : ''}`}>
      <nav className="nav" aria-label={t('navigation')}>
        <div className="nav-head">
          <img src="/images/transparent-logo.png" alt="" width={24} height={24} />
          <span className="brand">Quorix Chat</span>
          <button
            type="button"
            className="btn btn-plain nav-toggle"
            aria-label={t(collapsed ? 'navExpand' : 'navCollapse')}
            aria-expanded={!collapsed}
            onClick={() => useLeftPanel.setState({ collapsed: !collapsed })}
          >
            {collapsed ? '»' : '«'}
          </button>
        </div>
        <div className="nav-body">
          <ul className="nav-links">
            {MAIN_NAV.map((item) => (
              <NavLink key={item.to} item={item} />
            ))}
          </ul>
          <button
            type="button"
            className="btn btn-plain nav-more"
            aria-expanded={showMore}
            aria-controls="nav-more"
            onClick={() => useLeftPanel.setState({ moreOpen: !showMore })}
          >
            {t('navMore')} {showMore ? '▾' : '▸'}
          </button>
          {showMore && (
            <div id="nav-more" className="nav-more-groups">
              {MORE_NAV.map((group) => (
                <div key={group.key} className="nav-group" role="group" aria-label={t(group.key)}>
                  <h3 className="nav-section">{t(group.key)}</h3>
                  <ul className="nav-links">
                    {group.items.map((item) => (
                      <NavLink key={item.to} item={item} />
                    ))}
                  </ul>
                </div>
              ))}
            </div>
          )}
          <ProjectList />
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
        </div>
        <ul className="nav-links nav-footer">
          {FOOTER_NAV.map((item) => (
            <NavLink key={item.to} item={item} />
          ))}
        </ul>
      </nav>
      <main className="content">
        <ConsentPrompt />
        <HostStepPanel />
        {children}
      </main>
    </div>
  );
}
