import { invoke } from '../../bridge/bridge';
import { nonceSeed } from '../services/shell/updater';

/** How the host says this copy was installed. */
export type InstallerType = 'msi' | 'setup_exe' | 'unknown';

export interface InstallKind {
  /** A package manager owns the installation: the application never updates itself. */
  packageManaged: boolean;
  installerType: InstallerType;
}

/**
 * What the update flow offers for an installation:
 * - "package-manager": nothing to check or install here; updates come from the package manager.
 * - "installer": the new version is downloaded and installed in place by the host.
 * - "in-place-or-download": the host installs in place only over the program file it runs from;
 *   the release's own download stays offered beside it, since how this copy was installed is
 *   not known.
 */
export type UpdateOffer = 'package-manager' | 'installer' | 'in-place-or-download';

export function updateOffer(kind: InstallKind): UpdateOffer {
  if (kind.packageManaged) return 'package-manager';
  return kind.installerType === 'unknown' ? 'in-place-or-download' : 'installer';
}

const INSTALLER_TYPES: readonly string[] = ['msi', 'setup_exe', 'unknown'];

export async function loadInstallKind(): Promise<InstallKind> {
  const [managed, type] = await Promise.all([
    invoke<unknown>('is_package_managed_install'),
    invoke<unknown>('get_installer_type'),
  ]);
  return {
    packageManaged: managed === true,
    // A host that answers something new is treated as not knowing.
    installerType: (typeof type === 'string' && INSTALLER_TYPES.includes(type)
      ? type
      : 'unknown') as InstallerType,
  };
}

/** The update the host found: the manifest's members that the page shows. */
export { nonceSeed, resetNonceSeed } from '../services/shell/updater';

export interface FoundUpdate {
  version: string;
  notes: string | null;
  pubDate: string | null;
  url: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** Asks the update service for a version newer than `currentVersion`; null when there is none. */
export async function checkForUpdate(currentVersion: string): Promise<FoundUpdate | null> {
  const answer = await invoke<Record<string, unknown> | null>('check_for_app_updates', {
    nonceSeed: await nonceSeed(),
    currentVersion,
  });
  const version = answer && text(answer.version);
  if (!answer || !version) return null;
  return {
    version,
    notes: text(answer.notes),
    pubDate: text(answer.pub_date),
    url: text(answer.url),
  };
}

/**
 * Downloads the newest version, checks its signature and installs it (the host's update
 * installer). Resolves with the installed version, or null when the installer found nothing
 * newer after all.
 */
export async function downloadAndInstall(): Promise<string | null> {
  const found = await invoke<{ rid?: unknown; version?: unknown } | null>('plugin:updater|check', {
    nonceSeed: await nonceSeed(),
  });
  if (!found || typeof found.rid !== 'number') return null;
  await invoke('plugin:updater|download_and_install', { rid: found.rid });
  return text(found.version) ?? '';
}
