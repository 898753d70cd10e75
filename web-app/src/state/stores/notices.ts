import { createStore } from './store';

export interface Notice {
  id: number;
  kind: 'error' | 'info';
  text: string;
}

/** Short messages for the user; the page shows them as toasts. */
export const useNotices = createStore<{ notices: Notice[] }>(() => ({ notices: [] }));

let next = 1;
export const NOTICE_MS = 6_000;

export function notify(kind: Notice['kind'], text: string): void {
  const id = next++;
  useNotices.setState((s) => ({ notices: [...s.notices, { id, kind, text }] }));
  setTimeout(
    () => useNotices.setState((s) => ({ notices: s.notices.filter((n) => n.id !== id) })),
    NOTICE_MS,
  );
}
