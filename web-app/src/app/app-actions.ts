import { registerAction } from '../ui/actions';
import { navigate } from './router';

/** The keyboard shortcuts of the main window. */
export function registerAppActions(): void {
  registerAction({
    name: 'newChat',
    label: 'newChat',
    shortcut: { key: 'n', mod: true },
    perform: () => navigate('/'),
  });
  registerAction({
    name: 'openSettings',
    label: 'settings',
    shortcut: { key: ',', mod: true },
    perform: () => navigate('/settings/general'),
  });
}
