import { assetUrl } from '../../bridge/bridge';
import type { ExtensionRecord } from '../../protocol/records';
import type { LegacyRouteTable } from './routes';

type Handler = (payload: unknown) => void;

/** The in-page event bus of `window.core.events`. */
export class PageEventBus {
  private readonly handlers = new Map<string, Set<Handler>>();

  on(event: string, handler: Handler): void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
  }

  off(event: string, handler: Handler): void {
    this.handlers.get(event)?.delete(handler);
  }

  emit(event: string, payload?: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[core.events] a handler of ${event} failed:`, error);
      }
    }
  }
}

/** What an extension module's default export is expected to be. */
export interface ExtensionInstance {
  name?: string;
  onLoad?(): unknown;
  onUnload?(): unknown;
  updateSettings?(settings: { key: string; controllerProps: { value: unknown } }[]): unknown;
  [key: string]: unknown;
}

export class ExtensionManager {
  private readonly extensions = new Map<string, ExtensionInstance>();

  register(name: string, extension: ExtensionInstance): void {
    this.extensions.set(name, extension);
  }

  getByName(name: string): ExtensionInstance | undefined {
    return this.extensions.get(name);
  }

  listExtensions(): ExtensionInstance[] {
    return [...this.extensions.values()];
  }

  /** Imports every listed extension and runs its onLoad; one failure does not stop the others. */
  async registerActive(
    records: ExtensionRecord[],
    importModule: (url: string) => Promise<{ default?: unknown }> = (url) =>
      import(/* @vite-ignore */ url) as Promise<{ default?: unknown }>,
  ): Promise<void> {
    await Promise.all(
      records.map(async (record) => {
        if (!record.url || !record.name) return;
        try {
          const module = await importModule(assetUrl(record.url));
          const exported = module.default;
          const instance = (
            typeof exported === 'function'
              ? new (exported as new (...args: unknown[]) => ExtensionInstance)(
                  record.url,
                  record.name,
                  record.productName,
                  record.active,
                  record.description,
                  record.version,
                )
              : exported
          ) as ExtensionInstance | undefined;
          if (!instance) throw new Error('the module exports nothing');
          this.register(record.name, instance);
          await instance.onLoad?.();
        } catch (error) {
          console.error(`[extensions] could not load ${record.name}:`, error);
        }
      }),
    );
  }
}

export interface Engine {
  load(modelId: string): Promise<unknown>;
  [key: string]: unknown;
}

export class EngineManager {
  private readonly engines = new Map<string, Engine>();

  register(provider: string, engine: Engine): void {
    this.engines.set(provider, engine);
  }

  get(provider: string): Engine | undefined {
    return this.engines.get(provider);
  }
}

export class ModelManager {
  private readonly models = new Map<string, unknown>();

  register(id: string, model: unknown): void {
    this.models.set(id, model);
  }

  get(id: string): unknown {
    return this.models.get(id);
  }
}

export interface CoreGlobal {
  api: LegacyRouteTable;
  events: PageEventBus;
  extensionManager: ExtensionManager;
  engineManager: EngineManager;
  modelManager: ModelManager;
}

declare global {
  interface Window {
    core?: CoreGlobal;
  }
}

/** Installs `window.core`, through which installed extensions reach the host. */
export function installCoreGlobal(api: LegacyRouteTable): CoreGlobal {
  const core: CoreGlobal = {
    api,
    events: new PageEventBus(),
    extensionManager: new ExtensionManager(),
    engineManager: new EngineManager(),
    modelManager: new ModelManager(),
  };
  window.core = core;
  return core;
}

export const DOWNLOAD_EXTENSION = '@velmohq/download-extension';
