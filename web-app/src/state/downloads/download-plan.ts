/**
 * What a model download sends to the host: the files pinned to the catalogue's commit, kept in
 * local storage so that a resumed download asks for the very same files, and the items and
 * headers of download_files.
 */
import { DOWNLOAD_PLAN_PREFIX } from '../storage/keys';
import { MODEL_HUB_BASE } from '../catalog/model-record';
import type { CatalogFileEntry } from '../catalog/types';
import { engineFolders, safeName } from '../local-models/local-models';

export interface PlannedFile {
  url: string;
  /** Relative to the data folder. */
  save_path: string;
  /** Bytes; 0 when the size is not known before the download. */
  size: number;
  sha256?: string;
  model_id: string;
  purpose?: string;
}

export interface DownloadPlan {
  version: 1;
  files: PlannedFile[];
}

/** The local name of a downloaded model: one safe folder name made from its catalogue id. */
export function localModelId(catalogId: string): string {
  return safeName(catalogId);
}

/** The file name a URL points at, made safe for the disk. */
export function fileNameOf(url: string): string {
  let last = '';
  try {
    last = new URL(url).pathname.split('/').filter(Boolean).pop() ?? '';
  } catch {
    last = url.split(/[?#]/)[0]!.split('/').filter(Boolean).pop() ?? '';
  }
  try {
    last = decodeURIComponent(last);
  } catch {
    // A broken escape keeps its raw text; safeName makes it harmless.
  }
  return safeName(last || 'model.gguf');
}

const SHA256 = /^[0-9a-f]{64}$/;

/**
 * The plan of one catalogue file (a GGUF quant) and, when the model has them, its projector.
 * The catalogue's sizes are rounded texts, so the exact size stays unknown (0) and the host
 * finds it; a digest is carried only in the form the host compares.
 */
export function planForQuant(
  quant: CatalogFileEntry,
  provider = 'llamacpp',
  projector?: CatalogFileEntry,
): { modelId: string; plan: DownloadPlan } {
  const modelId = localModelId(quant.model_id);
  const folder = `${engineFolders(provider).models}/${modelId}`;
  const file = (entry: CatalogFileEntry, purpose?: string): PlannedFile => {
    const f: PlannedFile = {
      url: entry.path,
      save_path: `${folder}/${fileNameOf(entry.path)}`,
      size: 0,
      model_id: modelId,
    };
    const digest = entry.sha256?.toLowerCase();
    if (digest && SHA256.test(digest)) f.sha256 = digest;
    if (purpose) f.purpose = purpose;
    return f;
  };
  const files = [file(quant)];
  if (projector) {
    const p = file(projector, 'mmproj');
    // The projector is found beside the weights by its "mmproj" name.
    if (!fileNameOf(projector.path).toLowerCase().startsWith('mmproj')) {
      p.save_path = `${folder}/mmproj-${fileNameOf(projector.path)}`;
    }
    files.push(p);
  }
  return { modelId, plan: { version: 1, files } };
}

function isPlannedFile(value: unknown): value is PlannedFile {
  const f = value as Partial<PlannedFile> | null;
  return (
    typeof f === 'object' &&
    f !== null &&
    typeof f.url === 'string' &&
    typeof f.save_path === 'string' &&
    typeof f.size === 'number' &&
    Number.isInteger(f.size) &&
    f.size >= 0
  );
}

/** A stored plan, or null when it is missing or any of its files is malformed. */
export function parsePlan(text: string | null): DownloadPlan | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<DownloadPlan>;
    if (value?.version !== 1 || !Array.isArray(value.files) || value.files.length === 0)
      return null;
    if (!value.files.every(isPlannedFile)) return null;
    return { version: 1, files: value.files };
  } catch {
    return null;
  }
}

export function planKey(modelId: string): string {
  return `${DOWNLOAD_PLAN_PREFIX}${modelId}`;
}

export function readPlan(modelId: string, storage: Storage = localStorage): DownloadPlan | null {
  try {
    return parsePlan(storage.getItem(planKey(modelId)));
  } catch {
    return null;
  }
}

export function writePlan(modelId: string, plan: DownloadPlan, storage: Storage = localStorage) {
  try {
    storage.setItem(planKey(modelId), JSON.stringify(plan));
  } catch {
    // Without storage a resume asks for the files again from the catalogue.
  }
}

/** The items of download_files; an unknown size is left out, since the host compares any size. */
export function downloadItems(
  files: PlannedFile[],
  proxy?: Record<string, unknown>,
): Record<string, unknown>[] {
  return files.map((f) => {
    const item: Record<string, unknown> = { url: f.url, save_path: f.save_path };
    if (f.size > 0) item.size = f.size;
    if (f.sha256) item.sha256 = f.sha256;
    item.model_id = f.model_id;
    if (f.purpose) item.purpose = f.purpose;
    if (proxy) item.proxy = proxy;
    return item;
  });
}

export function isHubUrl(url: string, hubBase = MODEL_HUB_BASE): boolean {
  try {
    const u = new URL(url);
    const hub = new URL(hubBase);
    return u.protocol === 'https:' && u.host === hub.host;
  } catch {
    return false;
  }
}

/** The hub token goes along only when every file of the download comes from the hub. */
export function downloadHeaders(
  files: PlannedFile[],
  token: string | undefined,
): Record<string, string> {
  if (!token || files.length === 0 || !files.every((f) => isHubUrl(f.url))) return {};
  return { Authorization: `Bearer ${token}` };
}

/** The task id of a model's download: stable, and a valid part of an event name. */
export function downloadTaskId(modelId: string): string {
  return `model-${modelId.replace(/[^A-Za-z0-9_-]/g, '_')}`;
}
