import { useState, type ReactNode } from 'react';
import { secretPreview } from '../state/server/local-api-server';
import { useT } from './i18n';

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="page-header">
      <h1>{title}</h1>
      <div className="page-actions">{children}</div>
    </header>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card">
      <h2>{title}</h2>
      {children}
    </section>
  );
}

type ButtonProps = React.ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: 'primary' | 'plain' | 'danger';
};

export function Button({ variant = 'plain', className, ...rest }: ButtonProps) {
  return <button type="button" className={`btn btn-${variant} ${className ?? ''}`} {...rest} />;
}

/** A host error, shown as the host said it. */
export function ErrorNotice({
  error,
  onRetry,
}: {
  error: string | null | undefined;
  onRetry?: () => void;
}) {
  const t = useT();
  if (!error) return null;
  return (
    <div className="error-notice" role="alert">
      <span>{error}</span>
      {onRetry && <Button onClick={onRetry}>{t('retry')}</Button>}
    </div>
  );
}

export function Loading() {
  const t = useT();
  return <p className="muted">{t('loading')}</p>;
}

export function Empty({ text }: { text?: string }) {
  const t = useT();
  return <p className="muted">{text ?? t('noData')}</p>;
}

export function Field({
  label,
  error,
  hint,
  children,
}: {
  label: string;
  error?: string;
  hint?: string;
  children: ReactNode;
}) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && !error && <span className="field-hint">{hint}</span>}
      {error && <span className="field-error">{error}</span>}
    </label>
  );
}

export function Toggle({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label className="toggle">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span>{label}</span>
    </label>
  );
}

/** A secret: shown as a preview of its end; typing replaces it. */
export function SecretInput({
  value,
  onSave,
  placeholder,
}: {
  value: string | undefined;
  onSave: (value: string) => void;
  placeholder?: string;
}) {
  const t = useT();
  const [draft, setDraft] = useState('');
  return (
    <div className="secret-input">
      <span className="secret-preview">{value ? secretPreview(value) : t('notSet')}</span>
      <input
        type="password"
        autoComplete="off"
        value={draft}
        placeholder={placeholder}
        onChange={(e) => setDraft(e.target.value)}
      />
      <Button
        variant="primary"
        disabled={!draft}
        onClick={() => {
          onSave(draft);
          setDraft('');
        }}
      >
        {t('save')}
      </Button>
      {value && <Button onClick={() => onSave('')}>{t('clear')}</Button>}
    </div>
  );
}

export function NotAvailable() {
  const t = useT();
  return (
    <div className="page">
      <p className="muted">{t('notAvailableInBuild')}</p>
    </div>
  );
}
