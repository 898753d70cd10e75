import { invoke } from '../../../bridge/bridge';
import type { AuxWindowKind, WindowService } from '../types';

export interface AuxWindowSpec {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
}

export const AUX_WINDOWS: Record<AuxWindowKind, AuxWindowSpec> = {
  logs: {
    label: 'logs-app-window',
    url: '/logs',
    title: 'App Logs - Quorix Chat',
    width: 800,
    height: 600,
  },
  'system-monitor': {
    label: 'system-monitor-window',
    url: '/system-monitor',
    title: 'System Monitor - Quorix Chat',
    width: 1000,
    height: 700,
  },
  'local-api-server-logs': {
    label: 'logs-window-local-api-server',
    url: '/local-api-server/logs',
    title: 'Local API Server Logs - Quorix Chat',
    width: 800,
    height: 600,
  },
};

function labelsOf(answer: unknown): string[] {
  if (!Array.isArray(answer)) return [];
  return answer.map((w) =>
    typeof w === 'string' ? w : String((w as { label?: unknown })?.label ?? ''),
  );
}

export function create(): WindowService {
  return {
    async openAuxWindow(kind) {
      const spec = AUX_WINDOWS[kind];
      const open = labelsOf(await invoke('plugin:window|get_all_windows'));
      if (open.includes(spec.label)) {
        // One window per label: bring the existing one forward.
        await invoke('plugin:window|set_focus', { label: spec.label });
        return;
      }
      await invoke('plugin:webview|create_webview_window', {
        options: { ...spec, resizable: true, center: true },
      });
    },
    minimize: () => invoke('plugin:window|minimize', {}),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize', {}),
    close: () => invoke('plugin:window|close', {}),
  };
}
