/** The host calls behind the llama.cpp provider page. */
import { invoke } from '../../bridge/bridge';
import type { CoreSession } from '../../protocol/records';
import { service } from '../services/hub';
import {
  backendString,
  engineFolders,
  joinPath,
  loadRequest,
  scanModels,
  type BackendInfo,
  type FsPort,
  type LocalModel,
  type ScanResult,
} from './local-models';

/** The file-system commands of the host, each with its positional "args". */
export const hostFs: FsPort = {
  exists: (path) => invoke<boolean>('exists_sync', { args: [path] }),
  readdir: (path) => invoke<string[]>('readdir_sync', { args: [path] }),
  isDirectory: async (path) =>
    (await invoke<{ isDirectory: boolean }>('file_stat', { args: path })).isDirectory,
};

/** The plugin that owns a provider's backends: "llamacpp" or "llamacpp-upstream". */
export function pluginOf(provider: string): 'llamacpp' | 'llamacpp-upstream' {
  return provider === 'llamacpp' ? 'llamacpp' : 'llamacpp-upstream';
}

export interface EngineFolders {
  dataFolder: string;
  models: string;
  backends: string;
}

export async function engineFolderPaths(provider: string): Promise<EngineFolders> {
  const dataFolder = await service('app').getDataFolder();
  if (!dataFolder) throw new Error('The data folder is known only inside the application.');
  const rel = engineFolders(provider);
  return {
    dataFolder,
    models: joinPath(dataFolder, ...rel.models.split('/')),
    backends: joinPath(dataFolder, ...rel.backends.split('/')),
  };
}

export function scanLocalModels(
  modelsFolder: string,
  scan: { scanLocalModels: boolean; localScanFolders: string[] },
): Promise<ScanResult> {
  return scanModels(hostFs, modelsFolder, scan);
}

/** The header's metadata; the page shows the host's error when the file cannot be read. */
export async function readGgufMetadata(
  provider: string,
  path: string,
): Promise<Record<string, string>> {
  const answer = await invoke<{ metadata?: Record<string, string> } | null>(
    `plugin:${pluginOf(provider)}|read_gguf_metadata`,
    { path },
  );
  return answer?.metadata ?? {};
}

export interface BackendState {
  installed: BackendInfo[];
  /** The plugin's pick among the installed backends. */
  best?: string;
  /** Why the shipped backend could not be installed, when it could not. */
  installError?: string;
}

export interface BundledBackendResult {
  installed: boolean;
  backend_string: string | null;
  version: string | null;
  backend: string | null;
}

/** One install of the shipped backend per plugin and backends folder while the page lives. */
const bundledInstalls = new Map<string, Promise<BundledBackendResult>>();

/**
 * Copies the backend shipped with the application into the backends folder (once; later calls
 * find it installed), so that a fresh installation has a working backend without a download.
 */
export function installBundledBackend(
  provider: string,
  backendsFolder: string,
): Promise<BundledBackendResult> {
  const plugin = pluginOf(provider);
  const key = `${plugin}\n${backendsFolder}`;
  let pending = bundledInstalls.get(key);
  if (!pending) {
    pending = invoke<BundledBackendResult>(`plugin:${plugin}|install_bundled_backend`, {
      backendsDir: backendsFolder,
    });
    // A failed install is tried again on the next listing.
    pending.catch(() => bundledInstalls.delete(key));
    bundledInstalls.set(key, pending);
  }
  return pending;
}

export async function installedBackends(
  provider: string,
  backendsFolder: string,
): Promise<BackendState> {
  const plugin = pluginOf(provider);
  let installError: string | undefined;
  try {
    await installBundledBackend(provider, backendsFolder);
  } catch (e) {
    installError = e instanceof Error ? e.message : String(e);
  }
  const installed = await invoke<BackendInfo[]>(`plugin:${plugin}|get_local_installed_backends`, {
    backendsDir: backendsFolder,
  });
  if (installed.length === 0) return { installed, installError };
  const best = await invoke<{ backend_string: string }>(`plugin:${plugin}|prioritize_backends`, {
    versionBackends: installed,
    hasEnoughGpuMemory: false,
  });
  return { installed, best: best.backend_string, installError };
}

/** Starts the model's server in the core process; answers the new session. */
export function startLocalModel(
  provider: string,
  model: LocalModel,
  backendsFolder: string,
  backend: BackendInfo,
  ctxSize?: number,
): Promise<CoreSession> {
  const { path, body } = loadRequest(model, backendsFolder, backend, provider, ctxSize);
  return service('core').call<CoreSession>('POST', path, body);
}

export function stopLocalModel(modelId: string): Promise<unknown> {
  return service('core').call('POST', `/models/${encodeURIComponent(modelId)}/unload`);
}

export { backendString };
