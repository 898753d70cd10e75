import { invoke, listen } from '../../../bridge/bridge';
import { HostEvents } from '../../../protocol/events';
import type { ThemeService } from '../types';

export function create(): ThemeService {
  return {
    systemTheme: async () =>
      (await invoke<string | null>('plugin:window|theme')) === 'dark' ? 'dark' : 'light',
    setWindowTheme: (theme) => invoke('plugin:window|set_theme', { value: theme }),
    onThemeChanged: (handler) => listen<string>(HostEvents.themeChanged, handler),
  };
}
