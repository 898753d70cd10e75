import { createPersistedStore } from './store';

export type ThemeSetting = 'auto' | 'dark' | 'light';

interface ThemeState {
  activeTheme: ThemeSetting;
  /** The theme in effect now. */
  isDark: boolean;
  setTheme(theme: ThemeSetting, systemIsDark: boolean): void;
  applySystemTheme(systemIsDark: boolean): void;
}

export const useTheme = createPersistedStore<ThemeState>(
  { name: 'theme', version: 0, partialize: (s) => ({ activeTheme: s.activeTheme }) },
  (set, get) => ({
    activeTheme: 'auto',
    isDark: false,
    setTheme: (activeTheme, systemIsDark) =>
      set({ activeTheme, isDark: activeTheme === 'auto' ? systemIsDark : activeTheme === 'dark' }),
    applySystemTheme: (systemIsDark) => {
      if (get().activeTheme === 'auto') set({ isDark: systemIsDark });
    },
  }),
);

/** The window theme a new window starts with: fixed by the setting, or left to the system. */
export function initialWindowTheme(setting: ThemeSetting): 'dark' | 'light' | null {
  return setting === 'auto' ? null : setting;
}

/** A theme-changed payload: "dark" and "light" fix it, anything else returns to the system. */
export function themeFromEvent(payload: unknown): 'dark' | 'light' | null {
  return payload === 'dark' || payload === 'light' ? payload : null;
}

export function applyThemeClass(isDark: boolean): void {
  document.documentElement.classList.toggle('dark', isDark);
}
