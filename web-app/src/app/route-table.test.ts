import { describe, expect, it } from 'vitest';
import { FRAMELESS_PAGES, ROUTES, matchRoute, resolveRedirect } from './route-table';

function at(url: string) {
  const u = new URL(url, 'http://app.local');
  return resolveRedirect({ pathname: u.pathname, search: u.searchParams });
}

describe('routes', () => {
  it('has the 39 routes, each path once', () => {
    expect(ROUTES).toHaveLength(39);
    expect(new Set(ROUTES.map((r) => r.path)).size).toBe(39);
  });

  interface Case {
    path: string;
    page: string;
    params?: Record<string, string>;
  }
  const cases: Case[] = [
    { path: '/', page: 'home' },
    { path: '/threads/abc', page: 'thread', params: { threadId: 'abc' } },
    { path: '/threads/a%20b', page: 'thread', params: { threadId: 'a b' } },
    { path: '/project/p1', page: 'project', params: { projectId: 'p1' } },
    { path: '/hub', page: 'hub' },
    { path: '/hub/', page: 'hub' },
    { path: '/hub/org%2Frepo', page: 'hubModel', params: { modelId: 'org/repo' } },
    { path: '/images/', page: 'images' },
    { path: '/images/flux', page: 'imageWorkflow', params: { workflow: 'flux' } },
    { path: '/api/', page: 'api' },
    { path: '/api/activity', page: 'apiActivity' },
    { path: '/local-api-server/logs', page: 'localApiServerLogs' },
    { path: '/settings/providers', page: 'settingsProviders' },
    {
      path: '/settings/providers/llamacpp',
      page: 'settingsProvider',
      params: { providerName: 'llamacpp' },
    },
    { path: '/settings/remote-lan', page: 'settingsRemoteLan' },
  ];
  it.each(cases)('$path shows $page', ({ path, page, params }) => {
    const match = matchRoute(path);
    expect(match?.route.page).toBe(page);
    expect(match?.params).toEqual(params ?? {});
  });

  it.each(['/nowhere', '/threads', '/threads/a/b', '/settings'])('%s has no route', (path) => {
    expect(matchRoute(path)).toBeNull();
  });

  it('renders only the three auxiliary windows without the frame', () => {
    expect([...FRAMELESS_PAGES].sort()).toEqual(['localApiServerLogs', 'logs', 'systemMonitor']);
  });
});

describe('redirects', () => {
  interface Case {
    from: string;
    to: string | null;
  }
  const cases: Case[] = [
    { from: '/settings/mcp-servers', to: '/connectors/' },
    { from: '/hub/abc?q=x', to: '/hub/?model=abc&q=x' },
    { from: '/hub/abc?repo=r&q=x&engine=e', to: '/hub/?model=abc&repo=r&q=x' },
    { from: '/hub/org%2Frepo', to: '/hub/?model=org%2Frepo' },
    { from: '/settings/providers/openai', to: '/cloud/?provider=openai' },
    { from: '/settings/providers/llamacpp?step=2', to: null },
    { from: '/settings/providers/mlx', to: null },
    { from: '/hub/?q=x', to: null },
    { from: '/settings/general', to: null },
  ];
  it.each(cases)('$from', ({ from, to }) => {
    const redirect = at(from);
    expect(redirect?.to ?? null).toBe(to);
    if (redirect) expect(redirect.replace).toBe(true);
  });
});
