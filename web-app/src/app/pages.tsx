import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { NotAvailable } from '../ui/components';
import { ApiActivityPage } from './pages/api-activity';
import { ApiConnectionsPage } from './pages/api-connections';
import { ApiModelPage } from './pages/api-model';
import { ApiOverviewPage } from './pages/api-overview';
import CloudPage from './pages/cloud';
import EndpointsPage from './pages/endpoints';
import { LocalApiServerSettingsPage } from './pages/settings-local-api-server';
import { ProviderPage } from './pages/settings-provider';
import { RemoteLanPage } from './pages/settings-remote-lan';
import { SkillsPage } from './pages/skills';
import type { PageKey } from './route-table';

type Page = ComponentType | LazyExoticComponent<ComponentType>;

const lazyPage = (load: () => Promise<{ default: ComponentType }>) => lazy(load);

/** The component of every route; "chunk" pages load on their first visit. */
export const PAGES: Record<PageKey, Page> = {
  home: lazyPage(() => import('./pages/new-chat')),
  thread: lazyPage(() => import('./pages/thread')),
  project: lazyPage(() => import('./pages/project')),
  onboarding: lazyPage(() => import('./pages/onboarding')),
  hub: lazyPage(() => import('./pages/hub')),
  hubModel: NotAvailable,
  downloads: lazyPage(() => import('./pages/downloads')),
  images: lazyPage(() => import('./pages/images')),
  imageWorkflow: lazyPage(() => import('./pages/images')),
  videos: lazyPage(() => import('./pages/videos')),
  audios: lazyPage(() => import('./pages/audios')),
  cloud: CloudPage,
  endpoints: EndpointsPage,
  launch: lazyPage(() => import('./pages/launch')),
  connectors: lazyPage(() => import('./pages/connectors')),
  skills: SkillsPage,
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
  settingsHardware: lazyPage(() => import('./pages/settings-hardware')),
  settingsHttpsProxy: lazyPage(() => import('./pages/settings-https-proxy')),
  settingsExtensions: lazyPage(() => import('./pages/settings-extensions')),
  settingsAssistant: lazyPage(() => import('./pages/settings-assistant')),
  settingsAttachments: lazyPage(() => import('./pages/settings-attachments')),
  settingsVoice: lazyPage(() => import('./pages/settings-voice')),
  settingsMedia: lazyPage(() => import('./pages/settings-media')),
  settingsLocalApiServer: LocalApiServerSettingsPage,
  settingsRemoteLan: RemoteLanPage,
  // Redirected before it renders.
  settingsMcpServers: NotAvailable,
};
