import { HostEvents } from '../../protocol/events';
import { createStore } from '../stores/store';

type Json = Record<string, unknown>;

/** An environment operation as the core reports it; other members are kept as they come. */
export interface EnvironmentOperation extends Json {
  operation_id: string;
  revision?: number;
}

/**
 * What the core last said about its own settings, engines, environments, environment
 * operations, remote access and accelerators, as its relayed events carried it.
 */
export interface CoreState {
  settings: Json | null;
  /**
   * The last engine:changed report of each engine, by engine id. The page relies on this shape
   * only: the id under `engine` (or `id`), every other member (a status, a version, a backend, an
   * error...) being the core's word about that engine, shown as it came.
   */
  engines: Record<string, Json>;
  /** The last environment:changed report of each environment, by `environment_id` (or `id`). */
  environments: Record<string, Json>;
  operations: Record<string, EnvironmentOperation>;
  remoteAccess: Json | null;
  accelerators: Record<string, Json>;
}

export const useCoreState = createStore<CoreState>(() => ({
  settings: null,
  engines: {},
  environments: {},
  operations: {},
  remoteAccess: null,
  accelerators: {},
}));

function objectOf(payload: unknown): Json | null {
  return payload && typeof payload === 'object' && !Array.isArray(payload)
    ? (payload as Json)
    : null;
}

function idOf(payload: Json, keys: readonly string[]): string | null {
  for (const key of keys) {
    const v = payload[key];
    if (typeof v === 'string' && v) return v;
  }
  return null;
}

function revisionOf(op: Json | undefined): number | null {
  const r = op?.revision;
  return typeof r === 'number' && Number.isFinite(r) ? r : null;
}

/** Keeps the newest report of an operation; one older than what is held is dropped. */
function applyOperation(payload: Json): void {
  const id = idOf(payload, ['operation_id']);
  if (!id) return;
  const held = useCoreState.getState().operations[id];
  const heldRevision = revisionOf(held);
  const newRevision = revisionOf(payload);
  if (heldRevision !== null && newRevision !== null && newRevision < heldRevision) return;
  useCoreState.setState((s) => ({
    operations: { ...s.operations, [id]: payload as EnvironmentOperation },
  }));
}

function keyed(
  member: 'engines' | 'environments' | 'accelerators',
  key: string | null,
  payload: Json,
): void {
  if (!key) return;
  useCoreState.setState((s) => ({ [member]: { ...s[member], [key]: payload } }));
}

/** The accelerator reports are kept per runtime. */
const ACCELERATOR_EVENTS: Record<string, string> = {
  [HostEvents.litertLmAccelerators]: 'litert-lm',
  [HostEvents.foundryLocalAccelerators]: 'foundry-local',
};

/** The relayed core events this store follows. */
export const CORE_STATE_EVENTS = [
  HostEvents.coreSettingsChanged,
  HostEvents.engineChanged,
  HostEvents.environmentChanged,
  HostEvents.environmentOperation,
  HostEvents.remoteAccessStatus,
  HostEvents.litertLmAccelerators,
  HostEvents.foundryLocalAccelerators,
] as const;

/** Applies one relayed core event; a payload that is not an object changes nothing. */
export function applyCoreEvent(event: string, payload: unknown): void {
  const p = objectOf(payload);
  if (!p) return;
  switch (event) {
    case HostEvents.coreSettingsChanged:
      useCoreState.setState({ settings: p });
      break;
    case HostEvents.engineChanged:
      keyed('engines', idOf(p, ['engine', 'id']), p);
      break;
    case HostEvents.environmentChanged:
      keyed('environments', idOf(p, ['environment_id', 'id']), p);
      break;
    case HostEvents.environmentOperation:
      applyOperation(p);
      break;
    case HostEvents.remoteAccessStatus:
      useCoreState.setState({ remoteAccess: p });
      break;
    default:
      if (ACCELERATOR_EVENTS[event]) keyed('accelerators', ACCELERATOR_EVENTS[event], p);
  }
}

/**
 * The runtimes whose accelerator reports this build shows. LiteRT-LM is one of its local
 * engines (it has a provider page, a session label and an agent target); Foundry Local runs on
 * Windows only, so a Linux build never offers it and a report of it is kept but not shown.
 */
export const SHOWN_ACCELERATOR_RUNTIMES: readonly string[] = ['litert-lm'];

/** The accelerator reports of runtimes this build offers, in that order; none when none came. */
export function shownAccelerators(accelerators: CoreState['accelerators']): [string, Json][] {
  return SHOWN_ACCELERATOR_RUNTIMES.flatMap((runtime): [string, Json][] =>
    accelerators[runtime] ? [[runtime, accelerators[runtime]]] : [],
  );
}

/** One member of a report as a user reads it. */
export interface ReportFact {
  name: string;
  value: string;
}

function factText(value: unknown): string | null {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (Array.isArray(value) && value.every((v) => v === null || typeof v !== 'object')) {
    return value.map(String).join(', ');
  }
  return JSON.stringify(value);
}

/**
 * The members of a report, in the order they came, as text: lists of plain values joined,
 * nested values as JSON, empty ones left out. The member that names what the report is keyed by
 * (`key`, under one of `idKeys`) is left out too: the page shows it already.
 */
export function reportFacts(
  report: Json | null | undefined,
  key?: string,
  idKeys: readonly string[] = ['engine', 'environment_id', 'id'],
): ReportFact[] {
  if (!report) return [];
  return Object.entries(report).flatMap(([name, raw]) => {
    if (key !== undefined && raw === key && idKeys.includes(name)) return [];
    const value = factText(raw);
    return value === null ? [] : [{ name, value }];
  });
}
