import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../tests/helpers/render-app';
import { RESOURCES } from '../state/i18n/i18n';
import { translate } from '../state/i18n/translate';
import { handleShortcut } from '../ui/actions';
import { registerAppActions } from './app-actions';
import { firstStartRedirect } from './first-start';
import { FOOTER_NAV, MAIN_NAV, MORE_NAV, isActive, type NavItem } from './navigation';
import { API_NAV, SETTINGS_NAV } from './pages/layouts';
import { FRAMELESS_PAGES, ROUTES, type PageKey } from './route-table';

const FRAME_ITEMS: NavItem[] = [...MAIN_NAV, ...MORE_NAV.flatMap((g) => g.items), ...FOOTER_NAV];

// Pages whose path has a parameter are opened from a list, not from a fixed entry.
const FROM_LISTS: Partial<Record<PageKey, string>> = {
  thread: 'the thread list of the navigation column',
  project: 'the project list of the navigation column',
  settingsProvider: 'the local engines page',
  // Opened from the image page's workflows, which only a core that generates images lists.
  imageWorkflow: 'the image page',
};
// Redirects, never shown themselves.
const REDIRECTS: ReadonlySet<PageKey> = new Set(['hubModel', 'settingsMcpServers']);

describe('the navigation entries', () => {
  it('link every page a user opens, from the column or from the settings and API tabs', () => {
    const linked = new Set(
      [
        ...FRAME_ITEMS.map((i) => i.to),
        ...SETTINGS_NAV.map(([to]) => to),
        ...API_NAV.map(([to]) => to),
      ].map((to) => to.split('?')[0]),
    );
    const unreached = ROUTES.filter(
      (r) =>
        !FRAMELESS_PAGES.has(r.page) &&
        !REDIRECTS.has(r.page) &&
        !FROM_LISTS[r.page] &&
        !linked.has(r.path),
    ).map((r) => r.path);
    expect(unreached).toEqual([]);
    // Every fixed entry leads to a route that exists.
    for (const to of linked)
      expect(
        ROUTES.some((r) => r.path === to),
        to,
      ).toBe(true);
  });

  it('have English labels', () => {
    const keys = [...FRAME_ITEMS.map((i) => i.key), ...MORE_NAV.map((g) => g.key)];
    const missing = keys.filter(
      (key) => translate(RESOURCES, 'en', key, { defaultValue: '\u0000' }, () => {}) === '\u0000',
    );
    expect(missing).toEqual([]);
  });

  it.each([
    ['/', 'newChat'],
    ['/hub/', 'hub'],
    ['/settings/general', 'settings'],
    ['/settings/privacy', 'settings'],
    ['/settings/providers/', 'navLocalEngines'],
    ['/settings/providers/llamacpp', 'navLocalEngines'],
    ['/api/', 'apiServer'],
    ['/api/activity', 'apiServer'],
    ['/images/', 'navImages'],
    ['/images/flux', 'navImages'],
    ['/threads/t1', null],
  ])('mark one entry as the page at %s', (path, key) => {
    expect(FRAME_ITEMS.filter((i) => isActive(i, path)).map((i) => i.key)).toEqual(
      key ? [key] : [],
    );
  });
});

describe('where the main window opens', () => {
  it.each([
    { pathname: '/', setupDone: false, hasModel: false, to: '/onboarding' },
    { pathname: '/', setupDone: true, hasModel: false, to: null },
    { pathname: '/', setupDone: false, hasModel: true, to: null },
    { pathname: '/hub/', setupDone: false, hasModel: false, to: null },
  ])('$pathname, setup done $setupDone, a model $hasModel: $to', async (c) => {
    let asked = 0;
    const to = await firstStartRedirect({
      pathname: c.pathname,
      setupDone: c.setupDone,
      hasModel: () => {
        asked++;
        return Promise.resolve(c.hasModel);
      },
    });
    expect(to).toBe(c.to);
    // Once the setup is done, or elsewhere than home, the models are not even asked for.
    expect(asked).toBe(c.pathname === '/' && !c.setupDone ? 1 : 0);
  });

  it('stays home when the models cannot be listed', async () => {
    const to = await firstStartRedirect({
      pathname: '/',
      setupDone: false,
      hasModel: () => Promise.reject(new Error('no host')),
    });
    expect(to).toBeNull();
  });
});

describe('the navigation column', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = installFakeBridge();
    bridge.on('list_threads', () => []);
    bridge.on('list_local_sessions', () => []);
    registerAppActions();
  });

  afterEach(tearDownApp);

  const nav = () => within(screen.getByRole('navigation', { name: 'Navigation' }));
  const click = async (name: string) => {
    await act(async () => {
      fireEvent.click(nav().getByRole('link', { name }));
    });
  };

  it('reaches every entry by clicks, opening "More" for the rest', async () => {
    await renderAppAt('/');
    expect(nav().queryByRole('link', { name: 'Connectors' })).toBeNull();
    const more = nav().getByRole('button', { name: /More/ });
    expect(more).toHaveAttribute('aria-expanded', 'false');
    await act(async () => {
      fireEvent.click(more);
    });
    expect(more).toHaveAttribute('aria-expanded', 'true');
    const visits: [string, string][] = [
      ['Hub', '/hub/'],
      ['Downloads', '/downloads'],
      ['Cloud providers', '/cloud/'],
      ['Custom endpoints', '/endpoints/'],
      ['Local engines', '/settings/providers/'],
      ['Connectors', '/connectors/'],
      ['Skills', '/skills/'],
      ['Coding agents', '/launch/'],
      ['API server', '/api/'],
      ['Images', '/images/'],
      ['Videos', '/videos/'],
      ['Audio', '/audios/'],
      ['Settings', '/settings/general'],
      ['Welcome and setup', '/onboarding'],
      ['New chat', '/'],
    ];
    for (const [name, path] of visits) {
      await click(name);
      expect(window.location.pathname, name).toBe(path);
      expect(nav().getByRole('link', { name })).toHaveAttribute('aria-current', 'page');
    }
    // "More" stays as the user left it, across a reload of the page.
    expect(JSON.parse(localStorage.getItem('left-panel')!)).toMatchObject({
      state: { moreOpen: true },
    });
  });

  it('shows "More" open on one of its pages even when the user closed it', async () => {
    await renderAppAt('/skills/');
    expect(nav().getByRole('link', { name: 'Skills' })).toHaveAttribute('aria-current', 'page');
  });

  it('keeps the keyboard shortcuts of a new chat and of the settings', async () => {
    await renderAppAt('/hub/');
    await act(async () => {
      handleShortcut(new KeyboardEvent('keydown', { key: ',', ctrlKey: true }));
    });
    expect(window.location.pathname).toBe('/settings/general');
    await act(async () => {
      handleShortcut(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true }));
    });
    expect(window.location.pathname).toBe('/');
    expect(nav().getByRole('link', { name: 'New chat' })).toHaveAttribute(
      'title',
      'New chat (Ctrl + N)',
    );
  });

  it('makes a project, opens its page and lists it after a reload', async () => {
    bridge.on('secure_env_list', () => ({}));
    bridge.on('get_mcp_configs', () => JSON.stringify({ mcpServers: {} }));
    await renderAppAt('/');
    await act(async () => {
      fireEvent.click(nav().getByRole('button', { name: 'New project' }));
    });
    const form = within(nav().getByRole('form', { name: 'New project' }));
    expect(form.getByRole('button', { name: 'Create' })).toBeDisabled();
    fireEvent.change(form.getByLabelText('Project name'), { target: { value: '  Trip 2026 ' } });
    await act(async () => {
      fireEvent.click(form.getByRole('button', { name: 'Create' }));
    });
    expect(window.location.pathname).toMatch(/^\/project\/[0-9a-f-]{36}$/);
    const link = nav().getByRole('link', { name: 'Trip 2026' });
    expect(link).toHaveAttribute('href', window.location.pathname);
    expect(await screen.findByRole('form', { name: 'Secure environment' })).toBeInTheDocument();
    expect(localStorage.getItem('thread-management')).toContain('Trip 2026');
  });
});
