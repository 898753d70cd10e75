import type { CatalogFileEntry, CatalogModel } from './types';

/** The hub host of the catalogue's download URLs. */
export const MODEL_HUB_BASE = 'https://huggingface.co';

export interface ModelSpec {
  name: string;
  revision: string;
  downloads: number;
  likes: number;
  tags: string[];
  quants?: [file: string, size: string][];
  mmproj?: [file: string, size: string][];
  safetensors?: [file: string, size: string, sha256: string][];
  mlx?: boolean;
  library?: string;
  created: string;
  modified: string;
}

function fileEntry(spec: ModelSpec, file: string, size: string, modelId: string): CatalogFileEntry {
  return {
    model_id: modelId,
    path: `${MODEL_HUB_BASE}/${spec.name}/resolve/${spec.revision}/${file}`,
    file_size: size,
  };
}

/** A catalogue record with every field in the catalogue's order. */
export function catalogModel(spec: ModelSpec): CatalogModel {
  const developer = spec.name.split('/')[0] ?? spec.name;
  const quants = (spec.quants ?? []).map(([file, size]) =>
    fileEntry(spec, file, size, `${developer}/${file.replace(/\.gguf$/, '')}`),
  );
  const mmproj = (spec.mmproj ?? []).map(([file, size]) =>
    fileEntry(spec, file, size, file.replace(/\.gguf$/, '')),
  );
  const safetensors = (spec.safetensors ?? []).map(([file, size, sha256]) => ({
    ...fileEntry(spec, file, size, file.replace(/\.safetensors$/, '')),
    sha256,
  }));
  const record: CatalogModel = {
    model_name: spec.name,
    revision: spec.revision,
    developer,
    downloads: spec.downloads,
    likes: spec.likes,
    description: `**Tags**: ${spec.tags.join(', ')}`,
    num_quants: quants.length,
    quants,
    num_mmproj: mmproj.length,
    mmproj_models: mmproj,
    num_safetensors: safetensors.length,
    safetensors_files: safetensors,
    is_mlx: spec.mlx ?? false,
    tags_normalized: spec.tags.map((t) => t.toLowerCase()),
    readme: `${MODEL_HUB_BASE}/${spec.name}/resolve/${spec.revision}/README.md`,
    created_at: spec.created,
    last_modified: spec.modified,
  };
  if (spec.library === undefined) return record;
  // library_name sits between readme and created_at.
  const { created_at, last_modified, ...head } = record;
  return { ...head, library_name: spec.library, created_at, last_modified };
}
