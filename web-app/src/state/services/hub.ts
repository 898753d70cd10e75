import { isInsideShell } from '../../bridge/bridge';
import { createLegacyRouteTable, type LegacyRouteTable } from '../legacy/routes';
import { fallbackServices } from './fallbacks';
import { pageServices, type EngineRegistry } from './page/page-services';
import { SHELL_BACKED, type ServiceName, type Services, type ShellBackedName } from './types';

export const NOT_INITIALIZED = 'Service hub not initialized. Call initializeServiceHub() first.';

type ShellModule = { create: () => unknown };
export type ShellLoaders = Record<ShellBackedName, () => Promise<ShellModule>>;

/** The shell-backed service modules, loaded together at start inside the shell. */
export const SHELL_LOADERS: ShellLoaders = {
  theme: () => import('./shell/theme'),
  window: () => import('./shell/window'),
  events: () => import('./shell/events'),
  hardware: () => import('./shell/hardware'),
  app: () => import('./shell/app'),
  mcp: () => import('./shell/mcp'),
  providers: () => import('./shell/providers'),
  dialog: () => import('./shell/dialog'),
  opener: () => import('./shell/opener'),
  auth: () => import('./shell/auth'),
  updater: () => import('./shell/updater'),
  path: () => import('./shell/path'),
  core: () => import('./shell/core'),
  deeplink: () => import('./shell/deeplink'),
  voice: () => import('./shell/voice'),
  diffusion: () => import('./shell/diffusion'),
  audio: () => import('./shell/audio'),
  decision: () => import('./shell/decision'),
  embedding: () => import('./shell/embedding'),
  media: () => import('./shell/media'),
  modelSetup: () => import('./shell/model-setup'),
  chatExec: () => import('./shell/chat-exec'),
};

/** Owns the page's services and hands them out once it is initialised. */
export class ServiceHub {
  private services: Services;
  private initialized = false;
  readonly routes: LegacyRouteTable;

  constructor(engines: () => EngineRegistry | undefined = () => undefined) {
    this.routes = createLegacyRouteTable();
    this.services = {
      ...fallbackServices(),
      ...pageServices(this.routes, () => this.services, engines),
    };
  }

  get isInitialized(): boolean {
    return this.initialized;
  }

  async initialize(
    loaders: ShellLoaders = SHELL_LOADERS,
    insideShell = isInsideShell(),
  ): Promise<void> {
    try {
      if (insideShell) {
        const modules = await Promise.all(
          SHELL_BACKED.map(async (name) => [name, (await loaders[name]()).create()] as const),
        );
        const replaced = { ...this.services };
        for (const [name, service] of modules) {
          (replaced as Record<ServiceName, unknown>)[name] = service;
        }
        this.services = replaced;
      }
      console.log('Service hub initialized successfully');
    } catch (error) {
      console.error('Failed to initialize service hub:', error);
    } finally {
      // The page renders with the fallback implementations when loading failed.
      this.initialized = true;
    }
  }

  get<K extends ServiceName>(name: K): Services[K] {
    if (!this.initialized && name !== 'auth') throw new Error(NOT_INITIALIZED);
    return this.services[name];
  }
}

let hub: ServiceHub | undefined;

export function createServiceHub(engines?: () => EngineRegistry | undefined): ServiceHub {
  hub = new ServiceHub(engines);
  return hub;
}

/** The hub of this page; created on first use. */
export function serviceHub(): ServiceHub {
  hub ??= new ServiceHub();
  return hub;
}

/** Shorthand for a service of this page's hub. */
export function service<K extends ServiceName>(name: K): Services[K] {
  return serviceHub().get(name);
}
