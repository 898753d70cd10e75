/**
 * The room a download needs on its target volume, measured through the host before the download
 * starts, so that a model that cannot fit is refused at once instead of failing part-way.
 */

/** The answer of get_disk_space_info for one path. */
export interface DiskSpaceInfo {
  free_bytes: number;
  total_bytes: number;
  fs_name: string | null;
  volume_root: string | null;
}

/** The answer of get_download_free_space: the data folder's free bytes and the least headroom. */
export interface FreeSpaceReport {
  available: number | null;
  headroom: number;
}

/** The least room the host keeps free beside a download: 512 MiB. */
export const MIN_HEADROOM = 536_870_912;

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in the largest unit that keeps the number at or above 1, one decimal. */
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

/**
 * The bytes a download of `total` needs free when `credited` bytes of it are already on the
 * volume: the missing bytes plus 2 % of the whole, and never less than the headroom. The host
 * applies the same rule, so the page refuses nothing that the host would accept.
 */
export function requiredFreeSpace(
  total: number,
  credited: number,
  minHeadroom = MIN_HEADROOM,
): number {
  if (total <= credited) return 0;
  const share = 2 * Math.floor(total / 100);
  return total - credited + Math.max(share, minHeadroom);
}

const SIZE_TEXT = /^\s*(\d+)(?:\.(\d+))?\s*(B|KB|MB|GB|TB)\s*$/i;

/**
 * The smallest size a catalogue's rounded size text ("4.4 GB", "812.4 MB") can stand for, in
 * bytes; 0 for a text that names no size ("Unknown size"). Taking the low end keeps a rounded
 * figure from refusing a file that would in fact fit.
 */
export function catalogSizeBytes(text: string | undefined): number {
  const m = SIZE_TEXT.exec(text ?? '');
  if (!m) return 0;
  const decimals = m[2]?.length ?? 0;
  const value = Number(`${m[1]}.${m[2] ?? '0'}`);
  const low = Math.max(0, value - 0.5 * 10 ** -decimals);
  const unit = UNITS.indexOf(m[3]!.toUpperCase());
  return Math.floor(low * 1000 ** unit);
}

/** A download refused before it started because its volume has too little room. */
export class NotEnoughSpaceError extends Error {
  readonly required: number;
  readonly available: number;
  readonly volume: string | null;

  constructor(required: number, available: number, volume: string | null) {
    super(
      `Not enough free disk space: ${formatBytes(required)} needed, ${formatBytes(available)} available` +
        (volume ? ` on ${volume}` : ''),
    );
    this.name = 'NotEnoughSpaceError';
    this.required = required;
    this.available = available;
    this.volume = volume;
  }

  /** The translation key and values of the refusal. */
  get text(): { key: string; params: Record<string, string> } {
    return {
      key: this.volume ? 'downloads:notEnoughSpaceOn' : 'downloads:notEnoughSpace',
      params: {
        needed: formatBytes(this.required),
        available: formatBytes(this.available),
        volume: this.volume ?? '',
      },
    };
  }
}

/** The host's two space queries. */
export interface SpaceHost {
  diskSpace(path: string): Promise<DiskSpaceInfo>;
  freeSpace(): Promise<FreeSpaceReport>;
}

export interface SpaceCheck {
  required: number;
  /** Null when the host could measure nothing: the download then tries, and the host decides. */
  available: number | null;
}

/**
 * Measures the volume of `target` (a path relative to the data folder, or absolute) and throws
 * NotEnoughSpaceError when `total` bytes, less the `credited` ones already there, do not fit with
 * the headroom. A size of 0 (unknown) asks nothing. The data folder's figure stands in for a
 * target the host cannot measure.
 */
export async function checkFreeSpace(
  host: SpaceHost,
  target: string,
  total: number,
  credited = 0,
): Promise<SpaceCheck> {
  if (total <= 0 || total <= credited) return { required: 0, available: null };
  const [info, report] = await Promise.allSettled([host.diskSpace(target), host.freeSpace()]);
  const headroom =
    report.status === 'fulfilled' && report.value.headroom > 0
      ? report.value.headroom
      : MIN_HEADROOM;
  const required = requiredFreeSpace(total, credited, headroom);
  let available: number | null = null;
  let volume: string | null = null;
  if (info.status === 'fulfilled') {
    available = info.value.free_bytes;
    volume = info.value.volume_root;
  } else if (report.status === 'fulfilled') {
    available = report.value.available;
  }
  if (available === null) {
    const reason = info.status === 'rejected' ? info.reason : 'no figure';
    console.warn(`[downloads] could not measure the free space for ${target}:`, reason);
    return { required, available };
  }
  if (available < required) throw new NotEnoughSpaceError(required, available, volume);
  return { required, available };
}
