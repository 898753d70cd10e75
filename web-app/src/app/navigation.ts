/** The navigation column's entries: a short main list, the rest under "More", and a footer. */

export interface NavItem {
  to: string;
  /** Translation key of the label. */
  key: string;
  /** The entry counts as the current page for every path under this prefix. */
  activePrefix?: string;
  /** Name of the UI action whose shortcut opens this entry. */
  action?: string;
}

export interface NavGroup {
  key: string;
  items: NavItem[];
}

export const MAIN_NAV: NavItem[] = [
  { to: '/', key: 'newChat', action: 'newChat' },
  { to: '/hub/', key: 'hub' },
  { to: '/downloads', key: 'downloads' },
];

export const MORE_NAV: NavGroup[] = [
  {
    key: 'navModels',
    items: [
      { to: '/cloud/', key: 'navCloud' },
      { to: '/endpoints/', key: 'navEndpoints' },
      { to: '/settings/providers/', key: 'navLocalEngines', activePrefix: '/settings/providers/' },
    ],
  },
  {
    key: 'navTools',
    items: [
      { to: '/connectors/', key: 'navConnectors' },
      { to: '/skills/', key: 'navSkills' },
      { to: '/launch/', key: 'navLaunch' },
      { to: '/api/', key: 'apiServer', activePrefix: '/api/' },
    ],
  },
  {
    key: 'navMedia',
    items: [
      { to: '/images/', key: 'navImages', activePrefix: '/images/' },
      { to: '/videos/', key: 'navVideos' },
      { to: '/audios/', key: 'navAudios' },
    ],
  },
];

export const FOOTER_NAV: NavItem[] = [
  { to: '/settings/general', key: 'settings', activePrefix: '/settings/', action: 'openSettings' },
  { to: '/onboarding', key: 'navWelcome' },
];

const trimSlash = (path: string) => (path.length > 1 ? path.replace(/\/$/, '') : path);

/** Whether `item` is the page at `pathname`. */
export function isActive(item: NavItem, pathname: string): boolean {
  const here = trimSlash(pathname);
  if (item.activePrefix) {
    // The local engines have their own entry, inside the settings' prefix.
    if (item.activePrefix === '/settings/' && here.startsWith('/settings/providers')) return false;
    return here === trimSlash(item.activePrefix) || here.startsWith(item.activePrefix);
  }
  return here === trimSlash(item.to.split('?')[0]!);
}

/** Whether the current page is one of the "More" entries, which then shows them open. */
export function inMore(pathname: string): boolean {
  return MORE_NAV.some((g) => g.items.some((i) => isActive(i, pathname)));
}
