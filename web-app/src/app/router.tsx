import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { addBreadcrumb } from '../state/errors/reporter';
import { matchRoute, resolveRedirect, type RouteMatch } from './route-table';

interface RouterValue {
  pathname: string;
  search: URLSearchParams;
  match: RouteMatch | null;
}

const RouterContext = createContext<RouterValue>({
  pathname: '/',
  search: new URLSearchParams(),
  match: null,
});

const listeners = new Set<() => void>();

function current(): RouterValue {
  const { pathname, search } = window.location;
  return { pathname, search: new URLSearchParams(search), match: matchRoute(pathname) };
}

/** Applies redirects to the address until it stays. */
function settle(): void {
  for (let i = 0; i < 4; i++) {
    const redirect = resolveRedirect({
      pathname: window.location.pathname,
      search: new URLSearchParams(window.location.search),
    });
    if (!redirect) return;
    window.history.replaceState(null, '', redirect.to);
  }
}

export function navigate(to: string, options: { replace?: boolean } = {}): void {
  addBreadcrumb({ category: 'navigation', message: `${window.location.pathname} -> ${to}` });
  if (options.replace) window.history.replaceState(null, '', to);
  else window.history.pushState(null, '', to);
  settle();
  for (const listener of listeners) listener();
}

export function RouterProvider({ children }: { children: ReactNode }) {
  const [value, setValue] = useState<RouterValue>(() => {
    settle();
    return current();
  });
  useEffect(() => {
    const update = () => setValue(current());
    const onPop = () => {
      settle();
      update();
    };
    listeners.add(update);
    window.addEventListener('popstate', onPop);
    return () => {
      listeners.delete(update);
      window.removeEventListener('popstate', onPop);
    };
  }, []);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  return useContext(RouterContext);
}

export function useParams(): Record<string, string> {
  return useRouter().match?.params ?? {};
}

export function useSearch(): URLSearchParams {
  return useRouter().search;
}

export function Link({
  to,
  children,
  className,
  activeClassName,
  active: activeOverride,
  title,
}: {
  to: string;
  children: ReactNode;
  className?: string;
  activeClassName?: string;
  /** Whether the link is the current page, where the caller knows better than the path. */
  active?: boolean;
  title?: string;
}) {
  const { pathname } = useRouter();
  const path = to.split('?')[0]!;
  const active =
    activeOverride ??
    (path === '/'
      ? pathname === '/'
      : pathname.replace(/\/$/, '').startsWith(path.replace(/\/$/, '')));
  return (
    <a
      href={to}
      title={title}
      aria-current={active ? 'page' : undefined}
      className={`${className ?? ''} ${active && activeClassName ? activeClassName : ''}`.trim()}
      onClick={(e) => {
        if (
          e.defaultPrevented ||
          e.button !== 0 ||
          e.metaKey ||
          e.ctrlKey ||
          e.shiftKey ||
          e.altKey
        )
          return;
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}
