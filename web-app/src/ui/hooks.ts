import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../protocol/errors';
import { service } from '../state/services/hub';

export interface AsyncState<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  reload: () => void;
}

/** Runs a host call and keeps its answer or its error (never invented data). */
export function useAsync<T>(fn: () => Promise<T>, deps: unknown[]): AsyncState<T> {
  const [state, setState] = useState<{
    data: T | undefined;
    error: string | null;
    loading: boolean;
  }>({ data: undefined, error: null, loading: true });
  const [tick, setTick] = useState(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  // The call runs again when one of its inputs changes (compared by value) or on reload.
  const key = JSON.stringify(deps);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    fnRef.current().then(
      (data) => live && setState({ data, error: null, loading: false }),
      (error: unknown) =>
        live && setState({ data: undefined, error: errorText(error), loading: false }),
    );
    return () => {
      live = false;
    };
  }, [key, tick]);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  return { ...state, reload };
}

/** Listens to a host event while the component is mounted; the subscription is disposed after. */
export function useHostEvent<T>(event: string, handler: (payload: T) => void): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  useEffect(() => {
    let dispose: (() => void) | undefined;
    let live = true;
    service('events')
      .listen<T>(event, (payload) => handlerRef.current(payload))
      .then(
        (unlisten) => {
          if (live) dispose = unlisten;
          else unlisten();
        },
        (error: unknown) => console.warn(`[events] could not listen to ${event}:`, error),
      );
    return () => {
      live = false;
      dispose?.();
    };
  }, [event]);
}

/** Calls `fn` every `ms` while mounted, and once at mount when `immediate` is set. */
export function useInterval(fn: () => void, ms: number, immediate = false): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (immediate) ref.current();
    const id = setInterval(() => ref.current(), ms);
    return () => clearInterval(id);
  }, [ms, immediate]);
}
