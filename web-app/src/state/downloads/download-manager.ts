import { invoke } from '../../bridge/bridge';
import { writeModelManifest } from '../local-models/model-manifest';
import { service } from '../services/hub';
import { useGeneralSettings } from '../stores/general-settings';
import { downloadProxy, useProxySettings } from '../stores/proxy-settings';
import type { DiskSpaceInfo, FreeSpaceReport, SpaceHost } from './disk-space';
import { DownloadManager, type DownloadOptions } from './downloads';

/** The host's space queries; a relative path is measured inside the data folder. */
export const hostSpace: SpaceHost = {
  diskSpace: (path) => invoke<DiskSpaceInfo>('get_disk_space_info', { path }),
  freeSpace: () => invoke<FreeSpaceReport>('get_download_free_space'),
};

let manager: DownloadManager | undefined;

/** The page's one download manager, over the host's download commands. */
export function downloads(): DownloadManager {
  manager ??= new DownloadManager(
    {
      downloadFiles: (args) => invoke('download_files', args),
      cancel: (taskId) => invoke('cancel_download_task', { taskId }),
      listen: (event, handler) => service('events').listen(event, handler),
      space: hostSpace,
      extractZip: (args) => invoke('extract_zip', args),
      dataFolder: async () => {
        const folder = await service('app').getDataFolder();
        if (!folder) throw new Error('The data folder is known only inside the application.');
        return folder;
      },
      writeManifest: writeModelManifest,
    },
    localStorage,
  );
  return manager;
}

/** The proxy and hub token a download goes with, from the user's settings. */
export function downloadOptions(): DownloadOptions {
  const options: DownloadOptions = {};
  const proxy = downloadProxy(useProxySettings.getState());
  if (proxy) options.proxy = proxy;
  const token = useGeneralSettings.getState().huggingfaceToken;
  if (token) options.hubToken = token;
  return options;
}
