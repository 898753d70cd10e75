import { pluralLocale } from './locales';

export type Namespace = { [key: string]: string | Namespace };
export type Resources = Record<string, Record<string, Namespace>>;

export interface TranslateOptions {
  count?: number;
  defaultValue?: string;
  [name: string]: unknown;
}

export const FALLBACK_LANGUAGE = 'en';
export const DEFAULT_NAMESPACE = 'common';

function walk(tree: Namespace | undefined, path: string): string | undefined {
  let node: string | Namespace | undefined = tree;
  for (const part of path.split('.')) {
    if (typeof node !== 'object' || node === null) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

function pluralCategory(language: string, count: number): string {
  try {
    return new Intl.PluralRules(pluralLocale(language)).select(count);
  } catch {
    return 'other';
  }
}

function lookupIn(
  resources: Resources,
  language: string,
  namespace: string,
  path: string,
  count: number | undefined,
): string | undefined {
  const tree = resources[language]?.[namespace];
  if (count !== undefined) {
    const plural = walk(tree, `${path}_${pluralCategory(language, count)}`);
    if (plural !== undefined) return plural;
  }
  return walk(tree, path);
}

function interpolate(text: string, options: TranslateOptions | undefined): string {
  return text.replace(/\{\{\s*([\w.-]+)\s*\}\}/g, (whole, name: string) => {
    const value = options?.[name];
    return value === undefined || value === null ? whole : String(value);
  });
}

/**
 * Looks a key up: "namespace:dotted.path" (or a path in the common namespace), plural form first
 * when a count is given, then the fallback language, then the default value, then the key.
 */
export function translate(
  resources: Resources,
  language: string,
  key: string,
  options?: TranslateOptions,
  log: (message: string) => void = console.warn,
): string {
  const colon = key.indexOf(':');
  const namespace = colon >= 0 ? key.slice(0, colon) : DEFAULT_NAMESPACE;
  const path = colon >= 0 ? key.slice(colon + 1) : key;
  const count = typeof options?.count === 'number' ? options.count : undefined;
  const found =
    lookupIn(resources, language, namespace, path, count) ??
    lookupIn(resources, FALLBACK_LANGUAGE, namespace, path, count);
  if (found !== undefined) return interpolate(found, options);
  if (options?.defaultValue !== undefined) return interpolate(options.defaultValue, options);
  log(`Translation missing for key: ${key}`);
  return key;
}
