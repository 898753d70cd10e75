import { notify, useNotices, type Notice } from '../state/stores/notices';

export function showToast(kind: Notice['kind'], text: string): void {
  notify(kind, text);
}

export function Toaster() {
  const notices = useNotices((s) => s.notices);
  return (
    <div className="toaster" role="status" aria-live="polite">
      {notices.map((n) => (
        <div key={n.id} className={`toast toast-${n.kind}`}>
          {n.text}
        </div>
      ))}
    </div>
  );
}
