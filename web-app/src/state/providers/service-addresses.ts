/**
 * The page's own request to the model hub: the token check. The hub's address is a setting of
 * the build (VITE_QC_MODEL_HUB_URL), so that a build can point it elsewhere and tests at a
 * loopback server.
 */
import { MODEL_HUB_BASE } from '../catalog/model-record';

export interface ServiceAddresses {
  /** The model hub's site, e.g. "https://huggingface.co". */
  modelHub: string;
}

type Env = Record<string, unknown>;

function setting(env: Env, name: string, fallback: string): string {
  const value = env[name];
  const text = typeof value === 'string' ? value.trim() : '';
  return (text || fallback).replace(/\/+$/, '');
}

/** The addresses of this build (or of the given environment). */
export function serviceAddresses(env: Env = import.meta.env as Env): ServiceAddresses {
  return {
    modelHub: setting(env, 'VITE_QC_MODEL_HUB_URL', MODEL_HUB_BASE),
  };
}

type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface ServiceDeps {
  fetch?: FetchLike;
  addresses?: ServiceAddresses;
}

function under(base: string, what: string, path: string): string {
  if (!base) throw new Error(`This build has no address for ${what}.`);
  return `${base}/${path.replace(/^\/+/, '')}`;
}

const pageFetch: FetchLike = (url, init) => fetch(url, init);

export type HubTokenCheck = { valid: true; name: string } | { valid: false; status: number };

/**
 * Asks the hub who the token belongs to. A refused token (401 or 403) is an answer, not an
 * error; any other failing status, or no answer, rejects.
 */
export async function checkHubToken(token: string, deps: ServiceDeps = {}): Promise<HubTokenCheck> {
  const trimmed = token.trim();
  if (!trimmed) throw new Error('Enter a hub token to check.');
  const { modelHub } = deps.addresses ?? serviceAddresses();
  const response = await (deps.fetch ?? pageFetch)(
    under(modelHub, 'the model hub', 'api/whoami-v2'),
    {
      headers: { Authorization: `Bearer ${trimmed}` },
    },
  );
  if (response.status === 401 || response.status === 403) {
    return { valid: false, status: response.status };
  }
  if (!response.ok) throw new Error(`Hub token check failed (${response.status})`);
  const answer = (await response.json()) as { name?: unknown } | null;
  return { valid: true, name: typeof answer?.name === 'string' ? answer.name : '' };
}
