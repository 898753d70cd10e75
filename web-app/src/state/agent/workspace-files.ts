/** The agent workspace commands' records and calls (agent_workspace_*). */

import { invoke } from '../../bridge/bridge';

export interface WorkspaceRoot {
  rootId: string;
  path: string;
  name: string;
}

export interface WorkspaceEntry {
  name: string;
  path: string;
  kind: 'directory' | 'file' | 'unknown';
  size: number | null;
  modifiedMs: number | null;
}

export interface WorkspaceFile {
  path: string;
  absolutePath: string;
  size: number;
  modifiedMs: number | null;
  extension: string;
}

export interface WorkspaceText {
  path: string;
  content: string;
  truncated: boolean;
}

/** What the file view reads at most of one file. */
export const PREVIEW_BYTES = 65_536;

/** The request of the four confined commands: the root by path and identifier, a target. */
export function workspaceRequest(root: WorkspaceRoot, relativePath?: string, maxBytes?: number) {
  return {
    rootPath: root.path,
    rootId: root.rootId,
    ...(relativePath === undefined ? {} : { relativePath }),
    ...(maxBytes === undefined ? {} : { maxBytes }),
  };
}

export const workspace = {
  /** The root of `path`, or of the default agent workspace when it is absent. */
  root: (path?: string) =>
    invoke<WorkspaceRoot>('agent_workspace_root', { request: path ? { path } : {} }),
  list: (root: WorkspaceRoot, relativePath: string) =>
    invoke<WorkspaceEntry[]>('agent_workspace_list', {
      request: workspaceRequest(root, relativePath),
    }),
  stat: (root: WorkspaceRoot, relativePath: string) =>
    invoke<WorkspaceFile>('agent_workspace_stat', {
      request: workspaceRequest(root, relativePath),
    }),
  readText: (root: WorkspaceRoot, relativePath: string) =>
    invoke<WorkspaceText>('agent_workspace_read_text', {
      request: workspaceRequest(root, relativePath, PREVIEW_BYTES),
    }),
  resolvePath: (root: WorkspaceRoot, relativePath: string) =>
    invoke<string>('agent_workspace_resolve_path', {
      request: workspaceRequest(root, relativePath),
    }),
};

/** The folder above a relative path ("" for the root's own entries). */
export function parentOf(relativePath: string): string {
  const cut = relativePath.lastIndexOf('/');
  return cut < 0 ? '' : relativePath.slice(0, cut);
}

/** A byte count as people read it. */
export function formatSize(bytes: number | null): string {
  if (bytes === null) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}
