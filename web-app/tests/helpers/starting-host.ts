import { vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from './fake-bridge';

/**
 * A fake host that answers the commands of the page's start, with the start's console output
 * silenced and its timers held. Import it after `vi.resetModules()` together with the page's
 * modules, so that both share one bridge.
 */
export function installStartingHost(): FakeBridge {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(globalThis, 'setInterval').mockImplementation(() => 0 as never);
  return installFakeBridge()
    .on('plugin:window|theme', () => 'light')
    .on('plugin:window|set_theme', () => null)
    .on('get_active_extensions', () => [])
    .on('get_server_status', () => false)
    .on('start_server', () => 1337)
    .on('set_server_model_selection', () => null)
    .on('list_threads', () => [])
    .on('set_telemetry_consent', () => null)
    .on('set_telemetry_user', () => null)
    .on('set_telemetry_context', () => null);
}
