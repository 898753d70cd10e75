import type { ReactNode } from 'react';
import { useT } from '../../ui/i18n';
import { Link } from '../router';

/** The settings pages' own navigation: [path, label key]. */
export const SETTINGS_NAV: [string, string][] = [
  ['/settings/general', 'settings:general'],
  ['/settings/interface', 'settings:interface'],
  ['/settings/privacy', 'settings:privacy'],
  ['/settings/shortcuts', 'settings:shortcuts'],
  ['/settings/providers/', 'settings:providers'],
  ['/settings/hardware', 'settings:hardware'],
  ['/settings/https-proxy', 'settings:httpsProxy'],
  ['/settings/local-api-server', 'settings:localApiServer'],
  ['/settings/remote-lan', 'settings:remoteLan'],
  ['/settings/extensions', 'settings:extensions'],
  ['/settings/assistant', 'settings:assistant'],
  ['/settings/attachments', 'settings:attachments'],
  ['/settings/voice', 'settings:voice'],
  ['/settings/media', 'settings:media'],
  // The first start's guide, for whoever wants to go through it again.
  ['/onboarding', 'navWelcome'],
];

export function SettingsLayout({ title, children }: { title: string; children: ReactNode }) {
  const t = useT();
  return (
    <div className="with-subnav">
      <nav className="subnav" aria-label={t('settings')}>
        {SETTINGS_NAV.map(([to, key]) => (
          <Link key={to} to={to} className="subnav-link" activeClassName="active">
            {t(key)}
          </Link>
        ))}
      </nav>
      <div className="page">
        <h1>{title}</h1>
        {children}
      </div>
    </div>
  );
}

/** The API server pages' tabs: [path, label key]. */
export const API_NAV: [string, string][] = [
  ['/api/', 'api:overview'],
  ['/api/activity', 'api:activity'],
  ['/api/connections', 'api:connections'],
  ['/api/model', 'api:model'],
];

export function ApiLayout({ children }: { children: ReactNode }) {
  const t = useT();
  return (
    <div className="page">
      <h1>{t('api:title')}</h1>
      <nav className="tabs">
        {API_NAV.map(([to, key]) => (
          <Link key={to} to={to} className="tab" activeClassName={to === '/api/' ? '' : 'active'}>
            {t(key)}
          </Link>
        ))}
      </nav>
      {children}
    </div>
  );
}
