/** The locales offered in the language chooser, in this order. */
export const LOCALES = [
  { code: 'en', label: 'English' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'id', label: 'Bahasa' },
  { code: 'pl', label: 'Polski' },
  { code: 'vn', label: 'Tiếng Việt' },
  { code: 'zh-CN', label: '简体中文' },
  { code: 'zh-TW', label: '繁體中文' },
  { code: 'de-DE', label: 'Deutsch' },
  { code: 'cs', label: 'Čeština' },
  { code: 'pt-BR', label: 'Português (Brasil)' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
  { code: 'ru', label: 'Русский' },
] as const;

export type LocaleCode = (typeof LOCALES)[number]['code'];

/** Namespaces present in every locale. */
export const COMMON_NAMESPACES = [
  'api',
  'assistants',
  'chat',
  'cloud',
  'common',
  'downloads',
  'hub',
  'images',
  'logs',
  'mcp-servers',
  'model-errors',
  'provider',
  'providers',
  'settings',
  'setup',
  'system-monitor',
  'tool-approval',
  'tools',
  'updater',
  'videos',
  'whats-new',
] as const;

/** Namespaces present only in some locales. */
export const PARTIAL_NAMESPACES: Record<string, readonly string[]> = {
  audios: ['en', 'fr', 'ru'],
  endpoints: ['en', 'fr', 'ru'],
  onboarding: ['en', 'fr', 'ru'],
  'onboarding-cloud': ['en', 'fr', 'ru'],
  'onboarding-handoff': ['en', 'fr', 'ru'],
  'onboarding-media': ['en', 'fr', 'ru'],
  'onboarding-permissions': ['en', 'fr', 'ru'],
  'onboarding-server': ['en', 'fr', 'ru'],
  'onboarding-wait': ['en', 'fr', 'ru'],
  launch: ['en', 'fr', 'ja', 'ko', 'ru'],
  'mcp-connectors': ['en', 'fr'],
};

/** The namespaces a locale carries. */
export function namespacesOf(code: string): string[] {
  return [
    ...COMMON_NAMESPACES,
    ...Object.entries(PARTIAL_NAMESPACES)
      .filter(([, codes]) => codes.includes(code))
      .map(([ns]) => ns),
  ];
}

/** Plural rules of a locale code; "vn" is the page's code for Vietnamese. */
export function pluralLocale(code: string): string {
  return code === 'vn' ? 'vi' : code;
}
