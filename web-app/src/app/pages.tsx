import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { NotAvailable } from '../ui/components';
import { ApiActivityPage } from './pages/api-activity';
import { ApiConnectionsPage } from './pages/api-connections';
import { ApiModelPage } from './pages/api-model';
import { ApiOverviewPage } from './pages/api-overview';
import { LocalApiServerSettingsPage } from './pages/settings-local-api-server';
import { ProviderPage } from './pages/settings-provider';
import { RemoteLanPage } from './pages/settings-remote-lan';
import type { PageKey } from './route-table';

type Page = ComponentType | LazyExoticComponent<ComponentType>;

const lazyPage = (load: () => Promise<{ default: ComponentType }>) => lazy(load);

/** The component of every route; "chunk" pages load on their first visit. */
export const PAGES: Record<PageKey, Page> = {
  home: lazyPage(() => import('./pages/new-chat')),
  thread: lazyPage(() => import('./pages/thread')),
  project: lazyPage(() => import('./pages/unavailable')),
  onboarding: lazyPage(() => import('./pages/unavailable')),
  hub: lazyPage(() => import('./pages/hub')),
  hubModel: NotAvailable,
  downloads: lazyPage(() => import('./pages/downloads')),
  images: lazyPage(() => import('./pages/unavailable')),
  imageWorkflow: lazyPage(() => import('./pages/unavailable')),
  videos: lazyPage(() => import('./pages/unavailable')),
  audios: lazyPage(() => import('./pages/unavailable')),
  cloud: NotAvailable,
  endpoints: NotAvailable,
  launch: lazyPage(() => import('./pages/unavailable')),
  connectors: lazyPage(() => import('./pages/connectors')),
  skills: NotAvailable,
  api: ApiOverviewPage,
  apiActivity: ApiActivityPage,
  apiConnections: ApiConnectionsPage,
  apiModel: ApiModelPage,
  logs: lazyPage(() => import('./pages/logs')),
  localApiServerLogs: lazyPage(() => import('./pages/local-api-server-logs')),
  systemMonitor: lazyPage(() => import('./pages/system-monitor')),
  settingsProviders: lazyPage(() => import('./pages/settings-providers')),
  settingsProvider: ProviderPage,
  settingsGeneral: lazyPage(() => import('./pages/settings-general')),
  settingsInterface: lazyPage(() => import('./pages/settings-interface')),
  settingsPrivacy: lazyPage(() => import('./pages/settings-privacy')),
  settingsShortcuts: lazyPage(() => import('./pages/settings-shortcuts')),
  settingsHardware: lazyPage(() => import('./pages/unavailable')),
  settingsHttpsProxy: lazyPage(() => import('./pages/settings-https-proxy')),
  settingsExtensions: lazyPage(() => import('./pages/settings-extensions')),
  settingsAssistant: lazyPage(() => import('./pages/unavailable')),
  settingsAttachments: lazyPage(() => import('./pages/unavailable')),
  settingsVoice: lazyPage(() => import('./pages/unavailable')),
  settingsMedia: lazyPage(() => import('./pages/unavailable')),
  settingsLocalApiServer: LocalApiServerSettingsPage,
  settingsRemoteLan: RemoteLanPage,
  // Redirected before it renders.
  settingsMcpServers: NotAvailable,
};
