/**
 * model.yml: what the page records beside a downloaded model (where its files came from and
 * when), written through the host's YAML commands and read back by the local-models list.
 */
import { invoke } from '../../bridge/bridge';

export const MODEL_MANIFEST = 'model.yml';

export interface ManifestFile {
  file: string;
  url: string;
  size?: number;
  sha256?: string;
  purpose?: string;
}

export interface ModelManifest {
  id: string;
  files: ManifestFile[];
  /** ISO 8601 time of the finished download. */
  downloaded_at: string;
}

export interface ManifestSource {
  url: string;
  save_path: string;
  size: number;
  sha256?: string;
  purpose?: string;
}

const lastPart = (path: string) => path.split(/[/\\]/).filter(Boolean).pop() ?? path;

/** The record of a finished download; an unpacked archive is listed by the archive it was. */
export function manifestFor(modelId: string, files: ManifestSource[], now: Date): ModelManifest {
  return {
    id: modelId,
    files: files.map((f) => {
      const entry: ManifestFile = { file: lastPart(f.save_path), url: f.url };
      if (f.size > 0) entry.size = f.size;
      if (f.sha256) entry.sha256 = f.sha256;
      if (f.purpose) entry.purpose = f.purpose;
      return entry;
    }),
    downloaded_at: now.toISOString(),
  };
}

/** Writes the manifest into the model's folder, given relative to the data folder. */
export function writeModelManifest(folder: string, manifest: ModelManifest): Promise<void> {
  return invoke<null>('write_yaml', {
    data: manifest,
    savePath: `${folder}/${MODEL_MANIFEST}`,
  }).then(() => undefined);
}

/** The manifest's sources and time, or null when the value is not a manifest the page wrote. */
export function parseModelManifest(
  value: unknown,
): { urls: string[]; downloadedAt: string | null } | null {
  const v = value as Partial<ModelManifest> | null;
  if (typeof v !== 'object' || v === null || !Array.isArray(v.files)) return null;
  const urls = v.files.flatMap((f: unknown) => {
    const url = (f as Partial<ManifestFile> | null)?.url;
    return typeof url === 'string' && url ? [url] : [];
  });
  if (urls.length === 0) return null;
  return { urls, downloadedAt: typeof v.downloaded_at === 'string' ? v.downloaded_at : null };
}

/**
 * Reads the manifest of a model folder (an absolute path in the data folder). A model without
 * one (copied in by hand, or found in a scan folder) answers null, as does an unreadable file.
 */
export async function readModelManifest(
  folder: string,
  read: (path: string) => Promise<unknown> = (path) => invoke('read_yaml', { path }),
): Promise<{ urls: string[]; downloadedAt: string | null } | null> {
  try {
    return parseModelManifest(await read(`${folder.replace(/[/\\]+$/, '')}/${MODEL_MANIFEST}`));
  } catch {
    return null;
  }
}
