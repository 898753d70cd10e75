/** A project's secure environment as the host stores it (secure_env_set / secure_env_list). */

import { parseDocument } from '../mcp/connectors';

export interface SecureFolder {
  path: string;
  canEdit: boolean;
}

export interface SecureEnvironment {
  folders: SecureFolder[];
  network: boolean;
  allowedMcpServers: string[];
}

export const emptyEnvironment = (): SecureEnvironment => ({
  folders: [],
  network: false,
  allowedMcpServers: [],
});

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/** The entry of one project from secure_env_list's map, or null when it has none. */
export function environmentOf(listed: unknown, projectId: string): SecureEnvironment | null {
  if (!isObject(listed) || !Object.hasOwn(listed, projectId)) return null;
  const entry = listed[projectId];
  if (!isObject(entry)) return null;
  const folders = Array.isArray(entry.folders)
    ? entry.folders.filter(isObject).map((f) => ({
        path: typeof f.path === 'string' ? f.path : '',
        canEdit: f.canEdit === true,
      }))
    : [];
  const servers = Array.isArray(entry.allowedMcpServers)
    ? entry.allowedMcpServers.filter((s): s is string => typeof s === 'string')
    : [];
  return { folders, network: entry.network === true, allowedMcpServers: servers };
}

/** The server names of get_mcp_configs's document (text or object), in its order. */
export function mcpServerNames(configs: unknown): string[] {
  try {
    const doc = parseDocument(typeof configs === 'string' ? configs : JSON.stringify(configs));
    return Object.keys(doc.mcpServers);
  } catch {
    return [];
  }
}

/** Adds a folder unless the same text is listed already; new folders may not be edited. */
export function addFolder(env: SecureEnvironment, path: string): SecureEnvironment {
  const text = path.trim();
  if (!text || env.folders.some((f) => f.path === text)) return env;
  return { ...env, folders: [...env.folders, { path: text, canEdit: false }] };
}

export function setFolderEdit(
  env: SecureEnvironment,
  index: number,
  canEdit: boolean,
): SecureEnvironment {
  return { ...env, folders: env.folders.map((f, i) => (i === index ? { ...f, canEdit } : f)) };
}

export function removeFolder(env: SecureEnvironment, index: number): SecureEnvironment {
  return { ...env, folders: env.folders.filter((_, i) => i !== index) };
}

/** Switches a server on or off, keeping the order of the configuration's names. */
export function toggleServer(
  env: SecureEnvironment,
  name: string,
  on: boolean,
  order: string[],
): SecureEnvironment {
  const chosen = new Set(env.allowedMcpServers);
  if (on) chosen.add(name);
  else chosen.delete(name);
  const known = order.filter((n) => chosen.has(n));
  const unknown = env.allowedMcpServers.filter((n) => chosen.has(n) && !order.includes(n));
  return { ...env, allowedMcpServers: [...known, ...unknown] };
}
