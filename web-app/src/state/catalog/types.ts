/** The model catalogue and its search index, as published and as shipped in the seed files. */

export interface CatalogFileEntry {
  model_id: string;
  path: string;
  file_size: string;
  sha256?: string;
}

export interface CatalogModel {
  model_name: string;
  revision: string;
  developer: string;
  downloads: number;
  likes: number;
  description: string;
  num_quants: number;
  quants: CatalogFileEntry[];
  num_mmproj: number;
  mmproj_models: CatalogFileEntry[];
  num_safetensors: number;
  safetensors_files: CatalogFileEntry[];
  is_mlx: boolean;
  tags_normalized: string[];
  readme: string;
  library_name?: string;
  created_at: string;
  last_modified: string;
}

export interface CatalogDocument {
  $schema: string;
  manifest_version: number;
  schema_version: number;
  updated_at: string;
  orgs: string[];
  stats: {
    total_models: number;
    by_org: Record<string, number>;
    by_org_skipped: Record<string, number>;
    mlx_models: number;
    gguf_models: number;
    elapsed_seconds: number;
    quant_id_collisions: { detected: number; renamed: number };
  };
  models: CatalogModel[];
}

export interface IndexDocument {
  index_version: number;
  catalog_updated_at: string;
  catalog_total_models: number;
  minisearch: unknown;
}

export const SUPPORTED_SCHEMA_VERSION = 1;
export const SUPPORTED_INDEX_VERSION = 1;

/** The fields kept with every indexed document. */
export const STORED_FIELDS = [
  'model_name',
  'developer',
  'downloads',
  'likes',
  'is_mlx',
  'created_at',
  'last_modified',
  'num_quants',
  'num_mmproj',
  'num_safetensors',
] as const;

export type StoredModel = Pick<CatalogModel, (typeof STORED_FIELDS)[number]>;
