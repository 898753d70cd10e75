import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { BridgeError, errorText, isCoreErrorRecord } from '../protocol/errors';
import { service } from '../state/services/hub';
import { ErrorNotice, Loading } from './components';
import { useT } from './i18n';

/** Codes by which the core (or the host for it) says that it has no such route or service. */
const NOT_OFFERED = new Set([
  'ROUTE_NOT_FOUND',
  'NOT_FOUND',
  'REMOTE_NOT_CONFIGURED',
  'HTTP_404',
  'HTTP_405',
  'HTTP_501',
]);

/** Whether a core call failed because this installation does not offer the route at all. */
export function isNotOffered(error: unknown): boolean {
  const code =
    error instanceof BridgeError ? error.code : isCoreErrorRecord(error) ? error.code : undefined;
  return code !== undefined && NOT_OFFERED.has(code);
}

export interface CoreCallState<T> {
  data: T | undefined;
  error: string | null;
  /** The route is not served here; `error` stays null. */
  notOffered: boolean;
  loading: boolean;
  reload: () => void;
}

/** A core route read through quorix_core_call, telling "not offered" from a failure. */
export function useCoreCall<T>(
  method: string,
  path: string | null,
  body?: unknown,
): CoreCallState<T> {
  const [state, setState] = useState<Omit<CoreCallState<T>, 'reload'>>({
    data: undefined,
    error: null,
    notOffered: false,
    loading: path !== null,
  });
  const [tick, setTick] = useState(0);
  const bodyRef = useRef(body);
  bodyRef.current = body;
  useEffect(() => {
    if (path === null) return;
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    service('core')
      .call<T>(method, path, bodyRef.current)
      .then(
        (data) => live && setState({ data, error: null, notOffered: false, loading: false }),
        (e: unknown) =>
          live &&
          setState({
            data: undefined,
            error: isNotOffered(e) ? null : errorText(e),
            notOffered: isNotOffered(e),
            loading: false,
          }),
      );
    return () => {
      live = false;
    };
  }, [method, path, tick]);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  return { ...state, reload };
}

/** "<what> is not offered by this installation." */
export function NotOffered({ what }: { what: string }) {
  const t = useT();
  return (
    <p className="muted not-offered" data-not-offered="">
      {t('notOffered', { what })}
    </p>
  );
}

/** The answer of a core route: loading, its failure, "not offered", or the children. */
export function CoreAnswer<T>({
  state,
  what,
  children,
}: {
  state: CoreCallState<T>;
  what: string;
  children: (data: T) => ReactNode;
}) {
  if (state.notOffered) return <NotOffered what={what} />;
  if (state.error) return <ErrorNotice error={state.error} onRetry={state.reload} />;
  if (state.loading && state.data === undefined) return <Loading />;
  return state.data === undefined ? null : <>{children(state.data)}</>;
}

/** Runs an action on a core route; "not offered" and failures come back as the text to show. */
export async function coreAction(
  method: string,
  path: string,
  body: unknown,
  what: string,
  t: ReturnType<typeof useT>,
): Promise<string | null> {
  try {
    await service('core').call(method, path, body);
    return null;
  } catch (e) {
    return isNotOffered(e) ? t('notOffered', { what }) : errorText(e);
  }
}
