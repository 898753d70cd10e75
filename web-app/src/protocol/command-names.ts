import type { HostCommand, PluginCommand } from './commands';

export type { HostCommand, PluginCommand } from './commands';

/**
 * Names the page calls that no host command answers: the core service's single-extension install
 * and uninstall. Such a call rejects with the shell's unknown-command error, which the service logs.
 */
export const UNBOUND_COMMANDS = ['install_extension', 'uninstall_extension'] as const;

/** Every command name the page may pass to invoke. */
export type PageCommand = HostCommand | PluginCommand | (typeof UNBOUND_COMMANDS)[number];
