/** The page's client-side routes, their parameters and redirects (pure, no React). */

export type PageKey =
  | 'home'
  | 'thread'
  | 'project'
  | 'onboarding'
  | 'hub'
  | 'hubModel'
  | 'downloads'
  | 'images'
  | 'imageWorkflow'
  | 'videos'
  | 'audios'
  | 'cloud'
  | 'endpoints'
  | 'launch'
  | 'connectors'
  | 'skills'
  | 'api'
  | 'apiActivity'
  | 'apiConnections'
  | 'apiModel'
  | 'logs'
  | 'localApiServerLogs'
  | 'systemMonitor'
  | 'settingsProviders'
  | 'settingsProvider'
  | 'settingsGeneral'
  | 'settingsInterface'
  | 'settingsPrivacy'
  | 'settingsShortcuts'
  | 'settingsHardware'
  | 'settingsHttpsProxy'
  | 'settingsExtensions'
  | 'settingsAssistant'
  | 'settingsAttachments'
  | 'settingsVoice'
  | 'settingsMedia'
  | 'settingsLocalApiServer'
  | 'settingsRemoteLan'
  | 'settingsMcpServers';

export interface RouteDef {
  path: string;
  page: PageKey;
  /** Loaded on first visit, in its own chunk. */
  chunk: boolean;
  /** Search parameters the page reads. */
  search?: string[];
}

export const ROUTES: RouteDef[] = [
  { path: '/', page: 'home', chunk: true, search: ['threadModel', 'agentSkill'] },
  { path: '/threads/$threadId', page: 'thread', chunk: true, search: ['threadModel'] },
  { path: '/project/$projectId', page: 'project', chunk: true },
  { path: '/onboarding', page: 'onboarding', chunk: true },
  { path: '/hub/', page: 'hub', chunk: true, search: ['repo', 'engine', 'q', 'model'] },
  { path: '/hub/$modelId', page: 'hubModel', chunk: false },
  { path: '/downloads', page: 'downloads', chunk: true },
  { path: '/images/', page: 'images', chunk: true, search: ['model', 'quant'] },
  { path: '/images/$workflow', page: 'imageWorkflow', chunk: true, search: ['model', 'quant'] },
  { path: '/videos/', page: 'videos', chunk: true, search: ['model', 'quant'] },
  { path: '/audios/', page: 'audios', chunk: true },
  { path: '/cloud/', page: 'cloud', chunk: false, search: ['provider'] },
  { path: '/endpoints/', page: 'endpoints', chunk: false, search: ['provider'] },
  { path: '/launch/', page: 'launch', chunk: true },
  { path: '/connectors/', page: 'connectors', chunk: true },
  { path: '/skills/', page: 'skills', chunk: false },
  { path: '/api/', page: 'api', chunk: false },
  { path: '/api/activity', page: 'apiActivity', chunk: false },
  { path: '/api/connections', page: 'apiConnections', chunk: false },
  { path: '/api/model', page: 'apiModel', chunk: false },
  { path: '/logs', page: 'logs', chunk: true },
  { path: '/local-api-server/logs', page: 'localApiServerLogs', chunk: true },
  { path: '/system-monitor', page: 'systemMonitor', chunk: true },
  { path: '/settings/providers/', page: 'settingsProviders', chunk: true },
  {
    path: '/settings/providers/$providerName',
    page: 'settingsProvider',
    chunk: false,
    search: ['step', 'engineUpdate'],
  },
  { path: '/settings/general', page: 'settingsGeneral', chunk: true },
  { path: '/settings/interface', page: 'settingsInterface', chunk: true },
  { path: '/settings/privacy', page: 'settingsPrivacy', chunk: true },
  { path: '/settings/shortcuts', page: 'settingsShortcuts', chunk: true },
  { path: '/settings/hardware', page: 'settingsHardware', chunk: true },
  { path: '/settings/https-proxy', page: 'settingsHttpsProxy', chunk: true },
  { path: '/settings/extensions', page: 'settingsExtensions', chunk: true },
  { path: '/settings/assistant', page: 'settingsAssistant', chunk: true },
  { path: '/settings/attachments', page: 'settingsAttachments', chunk: true },
  { path: '/settings/voice', page: 'settingsVoice', chunk: true },
  { path: '/settings/media', page: 'settingsMedia', chunk: true },
  { path: '/settings/local-api-server', page: 'settingsLocalApiServer', chunk: false },
  { path: '/settings/remote-lan', page: 'settingsRemoteLan', chunk: false },
  { path: '/settings/mcp-servers', page: 'settingsMcpServers', chunk: false },
];

/** Paths that render without the main frame (the auxiliary windows). */
export const FRAMELESS_PAGES: ReadonlySet<PageKey> = new Set([
  'logs',
  'localApiServerLogs',
  'systemMonitor',
]);

/** Providers whose settings page lives under /settings/providers; every other goes to /cloud/. */
export const LOCAL_PROVIDERS: ReadonlySet<string> = new Set([
  'llamacpp',
  'llamacpp-upstream',
  'mlx',
  'quorix-prism',
  'foundation-models',
  'vodurid-local',
  'litert-lm',
  'geniex',
]);

export interface Location {
  pathname: string;
  search: URLSearchParams;
}

export interface RouteMatch {
  route: RouteDef;
  params: Record<string, string>;
}

function segments(path: string): string[] {
  return path.split('/').filter(Boolean);
}

/** Finds the route of a path; a trailing slash makes no difference. */
export function matchRoute(pathname: string): RouteMatch | null {
  const parts = segments(pathname);
  let best: RouteMatch | null = null;
  let bestStatic = -1;
  for (const route of ROUTES) {
    const pattern = segments(route.path);
    if (pattern.length !== parts.length) continue;
    const params: Record<string, string> = {};
    let statics = 0;
    let ok = true;
    pattern.forEach((seg, i) => {
      const part = parts[i]!;
      if (seg.startsWith('$')) {
        try {
          params[seg.slice(1)] = decodeURIComponent(part);
        } catch {
          ok = false;
        }
      } else if (seg === part) {
        statics++;
      } else {
        ok = false;
      }
    });
    // Static segments beat parameters ("/images/" over "/images/$workflow" for "/images").
    if (ok && statics > bestStatic) {
      best = { route, params };
      bestStatic = statics;
    }
  }
  return best;
}

export interface Redirect {
  to: string;
  replace: boolean;
}

function withSearch(path: string, search: URLSearchParams): string {
  const text = search.toString();
  return text ? `${path}?${text}` : path;
}

/** Where a location redirects to, or null when it stays. */
export function resolveRedirect(location: Location): Redirect | null {
  const match = matchRoute(location.pathname);
  if (!match) return null;
  switch (match.route.page) {
    case 'settingsMcpServers':
      return { to: '/connectors/', replace: true };
    case 'hubModel': {
      const search = new URLSearchParams();
      search.set('model', match.params.modelId ?? '');
      for (const key of ['repo', 'q']) {
        const value = location.search.get(key);
        if (value !== null) search.set(key, value);
      }
      return { to: withSearch('/hub/', search), replace: true };
    }
    case 'settingsProvider': {
      const name = match.params.providerName ?? '';
      if (LOCAL_PROVIDERS.has(name)) return null;
      const search = new URLSearchParams({ provider: name });
      return { to: withSearch('/cloud/', search), replace: true };
    }
    default:
      return null;
  }
}
