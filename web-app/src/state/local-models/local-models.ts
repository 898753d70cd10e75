/**
 * The llama.cpp models on this machine: the engine's own models folder and the user's scan
 * folders, read through the host's file-system commands, and the request that starts one of
 * them in the core process.
 */
import { errorText } from '../../protocol/errors';

export interface LocalModel {
  /** The name the core and the chat pages know the model by. */
  id: string;
  /** Absolute path of the weights file. */
  path: string;
  /** A multimodal projector found beside the weights. */
  mmprojPath?: string;
  source: 'models' | 'scan';
  /** The folder the model was found in. */
  folder: string;
}

/** One installed backend as the llama.cpp plugins list it. */
export interface BackendInfo {
  version: string;
  backend: string;
  order?: number;
}

/** The host's file-system commands this module needs. */
export interface FsPort {
  exists(path: string): Promise<boolean>;
  /** Absolute paths of the folder's entries. */
  readdir(path: string): Promise<string[]>;
  isDirectory(path: string): Promise<boolean>;
}

/** The separator the data folder is written with ("\" only for a path that has no "/"). */
export function separatorOf(path: string): string {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

/** Joins path parts with the base's separator, without doubling separators. */
export function joinPath(base: string, ...parts: string[]): string {
  const sep = separatorOf(base);
  let out = base.replace(/[\\/]+$/, '') || base.slice(0, 1);
  for (const part of parts) {
    const trimmed = part.replace(/^[\\/]+|[\\/]+$/g, '');
    if (!trimmed) continue;
    out = out.endsWith(sep) ? out + trimmed : `${out}${sep}${trimmed}`;
  }
  return out;
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? '';
}

/** Where an engine keeps its models and its backends, relative to the data folder. */
export function engineFolders(provider: string): { models: string; backends: string } {
  return { models: `${provider}/models`, backends: `${provider}/backends` };
}

export const SAFE_NAME_MAX = 120;

/**
 * A single folder or file name made from outside text (a catalogue id, a file name in a URL):
 * anything but letters, digits, ".", "-" and "_" becomes "_", so that the name can never climb
 * out of the folder it is put in nor name a hidden file.
 */
export function safeName(text: string): string {
  let out = text.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^[.]+/, '_');
  if (out.length > SAFE_NAME_MAX) out = out.slice(0, SAFE_NAME_MAX);
  return out || '_';
}

const isGguf = (name: string) => name.toLowerCase().endsWith('.gguf');
const isProjector = (name: string) => name.toLowerCase().startsWith('mmproj');

/**
 * The models of one models folder, from its listing: a ".gguf" file directly in it is a model
 * named after the file; a sub-folder is one model named after the folder, whose weights are its
 * first ".gguf" file (by name) that is not a projector ("mmproj…"), with the first projector.
 */
export function modelsOfFolder(
  folder: string,
  entries: { path: string; isDirectory: boolean; children?: string[] }[],
  source: LocalModel['source'],
): LocalModel[] {
  const out: LocalModel[] = [];
  const sorted = [...entries].sort((a, b) => baseName(a.path).localeCompare(baseName(b.path)));
  for (const entry of sorted) {
    const name = baseName(entry.path);
    if (name.startsWith('.')) continue;
    if (!entry.isDirectory) {
      if (isGguf(name) && !isProjector(name)) {
        out.push({ id: name.slice(0, -'.gguf'.length), path: entry.path, source, folder });
      }
      continue;
    }
    const files = (entry.children ?? [])
      .filter((p) => isGguf(baseName(p)))
      .sort((a, b) => baseName(a).localeCompare(baseName(b)));
    const weights = files.find((p) => !isProjector(baseName(p)));
    if (!weights) continue;
    const projector = files.find((p) => isProjector(baseName(p)));
    out.push({
      id: name,
      path: weights,
      ...(projector ? { mmprojPath: projector } : {}),
      source,
      folder,
    });
  }
  return out;
}

/** Joins the lists of several folders; of two models with the same id the first is kept. */
export function mergeModels(lists: LocalModel[][]): LocalModel[] {
  const seen = new Set<string>();
  const out: LocalModel[] = [];
  for (const model of lists.flat()) {
    if (seen.has(model.id)) continue;
    seen.add(model.id);
    out.push(model);
  }
  return out;
}

export interface ScanResult {
  models: LocalModel[];
  /** Folders that could not be read, with the host's error. */
  errors: { folder: string; error: string }[];
}

async function listFolder(
  fs: FsPort,
  folder: string,
  source: LocalModel['source'],
): Promise<LocalModel[]> {
  if (!(await fs.exists(folder))) return [];
  const paths = await fs.readdir(folder);
  const entries = await Promise.all(
    paths.map(async (path) => {
      const isDirectory = await fs.isDirectory(path);
      const children = isDirectory ? await fs.readdir(path) : undefined;
      return { path, isDirectory, children };
    }),
  );
  return modelsOfFolder(folder, entries, source);
}

/** Lists the models folder and, when scanning is on, every scan folder. */
export async function scanModels(
  fs: FsPort,
  modelsFolder: string,
  scan: { scanLocalModels: boolean; localScanFolders: string[] },
): Promise<ScanResult> {
  const folders: [string, LocalModel['source']][] = [[modelsFolder, 'models']];
  if (scan.scanLocalModels) for (const f of scan.localScanFolders) folders.push([f, 'scan']);
  const errors: ScanResult['errors'] = [];
  const lists = await Promise.all(
    folders.map(([folder, source]) =>
      listFolder(fs, folder, source).catch((error: unknown) => {
        errors.push({ folder, error: errorText(error) });
        return [];
      }),
    ),
  );
  return { models: mergeModels(lists), errors };
}

/** What the model page shows of a GGUF header's metadata. */
export interface GgufSummary {
  name?: string;
  architecture?: string;
  contextLength?: number;
  parameters?: string;
  quantization?: string;
}

const FILE_TYPES: Record<string, string> = {
  '0': 'F32',
  '1': 'F16',
  '2': 'Q4_0',
  '3': 'Q4_1',
  '7': 'Q8_0',
  '8': 'Q5_0',
  '9': 'Q5_1',
  '10': 'Q2_K',
  '11': 'Q3_K_S',
  '12': 'Q3_K_M',
  '13': 'Q3_K_L',
  '14': 'Q4_K_S',
  '15': 'Q4_K_M',
  '16': 'Q5_K_S',
  '17': 'Q5_K_M',
  '18': 'Q6_K',
  '32': 'BF16',
};

function unquote(value: string | undefined): string | undefined {
  if (value === undefined) return undefined;
  const v = value.trim();
  return v.length >= 2 && v.startsWith('"') && v.endsWith('"') ? v.slice(1, -1) : v;
}

/** Picks the model's name, architecture, context length, size label and quantisation. */
export function summariseGguf(metadata: Record<string, string> | null | undefined): GgufSummary {
  if (!metadata) return {};
  const architecture = unquote(metadata['general.architecture']);
  const out: GgufSummary = {};
  const name = unquote(metadata['general.name']);
  if (name) out.name = name;
  if (architecture) out.architecture = architecture;
  const ctx = architecture ? Number(metadata[`${architecture}.context_length`]) : NaN;
  if (Number.isInteger(ctx) && ctx > 0) out.contextLength = ctx;
  const size = unquote(metadata['general.size_label']);
  if (size) out.parameters = size;
  const fileType = metadata['general.file_type'];
  if (fileType !== undefined && FILE_TYPES[fileType.trim()])
    out.quantization = FILE_TYPES[fileType.trim()];
  return out;
}

/** The backend string "<version>/<backend>". */
export function backendString(b: BackendInfo): string {
  return `${b.version}/${b.backend}`;
}

/** The installed backend the user chose if it is still there, else the plugin's best pick. */
export function backendInUse(
  installed: BackendInfo[],
  stored: string | undefined,
  best: string | undefined,
): BackendInfo | undefined {
  const byString = (s: string | undefined) =>
    s ? installed.find((b) => backendString(b) === s) : undefined;
  return byString(stored) ?? byString(best) ?? installed[0];
}

/** The context a model starts with when nothing else is asked for. */
export const DEFAULT_CONTEXT = 4096;

/** The model's own context when it is smaller than the default, since more would go unused. */
export function contextSize(modelContext: number | undefined): number | undefined {
  return modelContext && modelContext < DEFAULT_CONTEXT ? modelContext : undefined;
}

export interface LoadBody {
  model_path: string;
  backend_path: string;
  provider: string;
  ctx_size?: number;
  mmproj_path?: string;
}

/** The body of the core's load request for a local model on a backend. */
export function loadRequest(
  model: LocalModel,
  backendsFolder: string,
  backend: BackendInfo,
  provider: string,
  ctxSize?: number,
): { path: string; body: LoadBody } {
  const body: LoadBody = {
    model_path: model.path,
    backend_path: joinPath(backendsFolder, backend.version, backend.backend),
    provider,
  };
  if (ctxSize && Number.isInteger(ctxSize) && ctxSize > 0) body.ctx_size = ctxSize;
  if (model.mmprojPath) body.mmproj_path = model.mmprojPath;
  return { path: `/models/${encodeURIComponent(model.id)}/load`, body };
}
