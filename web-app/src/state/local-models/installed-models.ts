/**
 * The local models a chat can pick whether they run or not, and the start of one of them by its
 * id: the same folders, backend choice and load request as the provider page, so that a model
 * chosen in a chat before a restart starts again on send.
 */
import type { CoreSession } from '../../protocol/records';
import { useGeneralSettings } from '../stores/general-settings';
import {
  engineFolderPaths,
  installedBackends,
  readGgufMetadata,
  scanLocalModels,
  startLocalModel,
} from './local-engine';
import { backendInUse, contextSize, summariseGguf, type LocalModel } from './local-models';
import { useModelProvider } from './provider-settings';

/** The engines whose models live in the data folder and run through the core's load route. */
export const LOCAL_ENGINES = ['llamacpp', 'llamacpp-upstream'] as const;

export interface PickableModel {
  provider: string;
  id: string;
  running: boolean;
  /** The remote provider's label, for a model that a remote provider serves. */
  remote?: string;
}

/** A remote provider as the picker lists it. */
export interface PickableProvider {
  name: string;
  label: string;
  models: string[];
  custom: boolean;
}

/**
 * The models of the remote providers a chat can use: every custom endpoint, and every preset
 * that has a key, each model once, grouped by provider in the providers' order.
 */
export function remotePickableModels(
  providers: PickableProvider[],
  hasKey: (name: string) => boolean,
): PickableModel[] {
  return providers
    .filter((p) => p.custom || hasKey(p.name))
    .flatMap((p) =>
      [...new Set(p.models)].map((id) => ({
        provider: p.name,
        id,
        running: false,
        remote: p.label || p.name,
      })),
    );
}

export interface InstalledModelsDeps {
  listModels: (provider: string) => Promise<LocalModel[]>;
  listSessions: () => Promise<CoreSession[]>;
}

/**
 * Every installed model of the local engines, marked running when a session serves it, and the
 * running sessions of other providers; chat models only, each provider and id once.
 */
export async function pickableModels(deps: InstalledModelsDeps): Promise<PickableModel[]> {
  const [sessions, ...lists] = await Promise.all([
    deps.listSessions().catch(() => [] as CoreSession[]),
    ...LOCAL_ENGINES.map((p) => deps.listModels(p).catch(() => [] as LocalModel[])),
  ]);
  const chat = sessions.filter((s) => !s.is_embedding);
  const running = new Set(chat.map((s) => `${s.provider}::${s.model_id}`));
  const out: PickableModel[] = [];
  const seen = new Set<string>();
  const add = (provider: string, id: string) => {
    const key = `${provider}::${id}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ provider, id, running: running.has(key) });
  };
  LOCAL_ENGINES.forEach((provider, i) => {
    for (const m of lists[i] ?? []) add(provider, m.id);
  });
  for (const s of chat) add(s.provider, s.model_id);
  return out;
}

function scanSettings() {
  const g = useGeneralSettings.getState();
  return { scanLocalModels: g.scanLocalModels, localScanFolders: g.localScanFolders };
}

/** The models of one engine's models folder and, for llama.cpp, the user's scan folders. */
export async function installedModelsOf(provider: string): Promise<LocalModel[]> {
  const folders = await engineFolderPaths(provider);
  const scan =
    provider === 'llamacpp' ? scanSettings() : { scanLocalModels: false, localScanFolders: [] };
  return (await scanLocalModels(folders.models, scan)).models;
}

export function listPickableModels(
  listSessions: () => Promise<CoreSession[]>,
): Promise<PickableModel[]> {
  return pickableModels({ listModels: installedModelsOf, listSessions });
}

/** Starts an installed model of a local engine on the backend its page would use. */
export async function startInstalledModel(provider: string, modelId: string): Promise<void> {
  if (!(LOCAL_ENGINES as readonly string[]).includes(provider)) {
    throw new Error(`${provider} models cannot be started from here.`);
  }
  const folders = await engineFolderPaths(provider);
  const models = await installedModelsOf(provider);
  const model = models.find((m) => m.id === modelId);
  if (!model) throw new Error(`The model ${modelId} is not in ${folders.models}.`);
  const backends = await installedBackends(provider, folders.backends);
  const backend = backendInUse(
    backends.installed,
    useModelProvider.getState().backends[provider],
    backends.best,
  );
  if (!backend) {
    throw new Error(backends.installError ?? `No ${provider} backend is installed.`);
  }
  const meta = await readGgufMetadata(provider, model.path).catch(() => null);
  await startLocalModel(
    provider,
    model,
    folders.backends,
    backend,
    startContext(provider, model.id, summariseGguf(meta).contextLength),
  );
}

/**
 * The context a model starts with: the length the host last raised it to when it ran out of
 * context, else the rule for the model's own context.
 */
export function startContext(
  provider: string,
  modelId: string,
  modelContext: number | undefined,
): number | undefined {
  return useModelProvider.getState().ctxLen[provider]?.[modelId] ?? contextSize(modelContext);
}
