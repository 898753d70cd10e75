import { t, useLanguage } from '../state/i18n/i18n';
import type { TranslateOptions } from '../state/i18n/translate';

/** The translation function; components re-render when the language changes. */
export function useT(): (key: string, options?: TranslateOptions) => string {
  useLanguage((s) => s.language);
  return t;
}
