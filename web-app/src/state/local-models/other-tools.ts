/**
 * GGUF models that other local model tools keep on this computer (the llama.cpp cache, the
 * model hub's cache, LM Studio, Unsloth Studio), found through the host's environment and file
 * commands, and linked into the llama.cpp models folder so that a chat can pick them.
 */
import { invoke } from '../../bridge/bridge';
import { baseName, joinPath, safeName, type FsPort } from './local-models';

/** The variables that name those tools' folders; the host answers only these. */
export const TOOL_FOLDER_VARS = [
  'LLAMA_CACHE',
  'HF_HUB_CACHE',
  'HF_HOME',
  'TRANSFORMERS_CACHE',
  'UNSLOTH_STUDIO_HOME',
  'STUDIO_HOME',
  'XDG_CACHE_HOME',
] as const;

/**
 * The folders to look in, most specific first, each once. Ollama's store is left out: it keeps
 * its weights as blobs without a file name that says what they are.
 */
export function toolFolders(home: string, env: Record<string, string>): string[] {
  const cache = env.XDG_CACHE_HOME ?? joinPath(home, '.cache');
  const folders = [
    env.LLAMA_CACHE ?? joinPath(cache, 'llama.cpp'),
    env.HF_HUB_CACHE ??
      (env.HF_HOME ? joinPath(env.HF_HOME, 'hub') : joinPath(cache, 'huggingface', 'hub')),
    env.TRANSFORMERS_CACHE,
    joinPath(home, '.lmstudio', 'models'),
    joinPath(cache, 'lm-studio', 'models'),
    env.UNSLOTH_STUDIO_HOME,
    env.STUDIO_HOME,
    joinPath(home, 'models'),
  ];
  return [...new Set(folders.filter((f): f is string => !!f))];
}

export interface FoundModel {
  /** The weights file. */
  path: string;
  /** The tool folder it was found in. */
  folder: string;
  /** The name it gets in the models folder. */
  id: string;
}

/** How deep below a tool folder files are looked for: the hub's cache keeps them three down. */
export const MAX_DEPTH = 4;
/** Entries read in all, so that a huge cache cannot keep the page busy. */
export const MAX_ENTRIES = 4000;

const isWeights = (name: string) =>
  name.toLowerCase().endsWith('.gguf') && !name.toLowerCase().startsWith('mmproj');

/** The GGUF weights below the folders, in folder order, each file once. */
export async function findToolModels(fs: FsPort, folders: string[]): Promise<FoundModel[]> {
  const found: FoundModel[] = [];
  const seen = new Set<string>();
  let budget = MAX_ENTRIES;
  const walk = async (folder: string, dir: string, depth: number): Promise<void> => {
    if (budget <= 0) return;
    let entries: string[];
    try {
      entries = await fs.readdir(dir);
    } catch {
      return;
    }
    entries.sort((a, b) => baseName(a).localeCompare(baseName(b)));
    for (const path of entries) {
      if (--budget < 0) return;
      const name = baseName(path);
      if (name.startsWith('.')) continue;
      const isDirectory = await fs.isDirectory(path).catch(() => false);
      if (isDirectory) {
        if (depth < MAX_DEPTH) await walk(folder, path, depth + 1);
      } else if (isWeights(name) && !seen.has(path)) {
        seen.add(path);
        found.push({ path, folder, id: safeName(name.slice(0, -'.gguf'.length)) });
      }
    }
  };
  for (const folder of folders) {
    if (await fs.exists(folder).catch(() => false)) await walk(folder, folder, 1);
  }
  return found;
}

/** The folders of this computer's other model tools, read from the host. */
export async function hostToolFolders(): Promise<string[]> {
  const [home, env] = await Promise.all([
    invoke<string>('get_os_home_dir'),
    invoke<Record<string, string>>('get_env_vars', { keys: [...TOOL_FOLDER_VARS] }),
  ]);
  return toolFolders(home, env ?? {});
}

/**
 * Links a found model into the models folder as "<id>/<file name>", which the llama.cpp
 * provider lists as the model "<id>"; answers the kind of link the host made.
 */
export async function linkToolModel(model: FoundModel, modelsFolder: string): Promise<string> {
  const link = joinPath(modelsFolder, model.id, baseName(model.path));
  return invoke<string>('create_symlink', { target: model.path, link });
}
