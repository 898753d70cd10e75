/** UI commands: registered once, run through one function, reachable by shortcut. */

export interface Shortcut {
  key: string;
  mod?: boolean;
  shift?: boolean;
}

export interface Action {
  name: string;
  label: string;
  shortcut?: Shortcut;
  predicate?: () => boolean;
  perform: () => void;
}

export const ACTIONS: Action[] = [];

export function registerAction(action: Action): void {
  const existing = ACTIONS.findIndex((a) => a.name === action.name);
  if (existing >= 0) ACTIONS[existing] = action;
  else ACTIONS.push(action);
}

export function executeAction(name: string): boolean {
  const action = ACTIONS.find((a) => a.name === name);
  if (!action || (action.predicate && !action.predicate())) return false;
  action.perform();
  return true;
}

export function matchesShortcut(
  shortcut: Shortcut,
  e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>,
): boolean {
  return (
    e.key.toLowerCase() === shortcut.key.toLowerCase() &&
    (e.ctrlKey || e.metaKey) === (shortcut.mod ?? false) &&
    e.shiftKey === (shortcut.shift ?? false)
  );
}

export function shortcutLabel(shortcut: Shortcut): string {
  return [shortcut.mod ? 'Ctrl' : '', shortcut.shift ? 'Shift' : '', shortcut.key.toUpperCase()]
    .filter(Boolean)
    .join(' + ');
}

/** Runs the action whose shortcut the key event is; answers whether one ran. */
export function handleShortcut(e: KeyboardEvent): boolean {
  const action = ACTIONS.find((a) => a.shortcut && matchesShortcut(a.shortcut, e));
  if (!action) return false;
  if (!executeAction(action.name)) return false;
  e.preventDefault();
  return true;
}
