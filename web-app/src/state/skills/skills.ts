import { invoke } from '../../bridge/bridge';

export type SkillPlatform = 'darwin' | 'linux' | 'win32';

/** One row of the skills list, as agent_list_skills answers it. */
export interface SkillListEntry {
  name: string;
  description: string;
  version: string;
  requiresTools: string[];
  requiresScripts: string[];
  dangerous: boolean;
  platforms: SkillPlatform[] | null;
  enabled: boolean;
  compatible: boolean;
  reserved: boolean;
  unavailableReasons: string[];
  /** Why the folder did not load; null for an installed skill. */
  error: string | null;
  modifiedAtMs: number | null;
}

export interface SkillDetail extends SkillListEntry {
  body: string;
}

/** What the create and edit forms send. */
export interface SkillRequest {
  name: string;
  description: string;
  instructions: string;
}

/** The host's skills commands; each rejects with the host's error text. */
export const skillsHost = {
  list: () => invoke<SkillListEntry[]>('agent_list_skills'),
  refresh: () => invoke<SkillListEntry[]>('agent_refresh_skills'),
  get: (name: string) => invoke<SkillDetail>('agent_get_skill', { name }),
  setEnabled: (name: string, enabled: boolean) =>
    invoke<null>('agent_set_skill_enabled', { name, enabled }),
  create: (request: SkillRequest) => invoke<SkillDetail>('agent_create_skill', { request }),
  update: (request: SkillRequest) => invoke<SkillDetail>('agent_update_skill', { request }),
  remove: (name: string) => invoke<null>('agent_delete_skill', { name }),
  importFrom: (sourcePath: string) => invoke<SkillDetail>('agent_import_skill', { sourcePath }),
  exportTo: (name: string, targetPath: string) =>
    invoke<null>('agent_export_skill', { name, targetPath }),
};

/** What a row offers: built-in skills are neither edited nor deleted; issues are only deleted. */
export function rowActions(row: SkillListEntry): {
  toggle: boolean;
  edit: boolean;
  remove: boolean;
  exportable: boolean;
} {
  const installed = row.error === null;
  return {
    toggle: installed,
    edit: installed && !row.reserved,
    remove: !row.reserved,
    exportable: installed,
  };
}

/** Whether the agent is offered the skill: enabled, compatible, nothing missing. */
export function isOffered(row: SkillListEntry): boolean {
  return row.error === null && row.enabled && row.compatible && row.unavailableReasons.length === 0;
}

/** The archive name an export proposes. */
export function exportFileName(name: string): string {
  return `${name}.skill`;
}
