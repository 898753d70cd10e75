import { useGeneralSettings } from '../stores/general-settings';
import { createStore } from '../stores/store';
import {
  FALLBACK_LANGUAGE,
  translate,
  type Namespace,
  type Resources,
  type TranslateOptions,
} from './translate';

const files = import.meta.glob<Namespace>('../../locales/*/*.json', {
  eager: true,
  import: 'default',
});

/** Every locale file, compiled into the bundle, keyed by locale then namespace. */
export const RESOURCES: Resources = (() => {
  const out: Resources = {};
  for (const [path, tree] of Object.entries(files)) {
    const match = /locales\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const [, code, ns] = match as unknown as [string, string, string];
    (out[code] ??= {})[ns] = tree;
  }
  return out;
})();

interface LanguageState {
  language: string;
}

function initialLanguage(): string {
  const stored = useGeneralSettings.getState().currentLanguage;
  return RESOURCES[stored] ? stored : FALLBACK_LANGUAGE;
}

export const useLanguage = createStore<LanguageState>(() => ({ language: initialLanguage() }));

export function t(key: string, options?: TranslateOptions): string {
  return translate(RESOURCES, useLanguage.getState().language, key, options);
}

/** Switches the language; one without resources is ignored. */
export function changeLanguage(code: string): boolean {
  if (!RESOURCES[code]) return false;
  useGeneralSettings.getState().set('currentLanguage', code);
  useLanguage.setState({ language: code });
  document.documentElement.lang = code;
  return true;
}
