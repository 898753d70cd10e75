import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../../tests/helpers/fake-bridge';
import { HOST_COMMANDS } from '../../protocol/commands';
import {
  LEGACY_ROUTE_NAMES,
  createLegacyRouteTable,
  routeCommandName,
  startServerArguments,
} from './routes';

// Routes whose command the host offers, with the command each one calls.
const WITH_HOST_COMMAND: [string, string][] = [
  ['getAppConfigurations', 'get_app_configurations'],
  ['updateAppConfiguration', 'update_app_configuration'],
  ['joinPath', 'join_path'],
  ['getActiveExtensions', 'get_active_extensions'],
  ['existsSync', 'exists_sync'],
  ['readdirSync', 'readdir_sync'],
  ['rm', 'rm'],
  ['mv', 'mv'],
  ['mkdir', 'mkdir'],
  ['readFileSync', 'read_file_sync'],
  ['writeFileSync', 'write_file_sync'],
  ['getVelmoDataFolderPath', 'get_velmo_data_folder_path'],
  ['getUserHomePath', 'get_user_home_path'],
  ['fileStat', 'file_stat'],
  ['openAppDirectory', 'open_app_directory'],
  ['openFileExplorer', 'open_file_explorer'],
  ['relaunch', 'relaunch'],
  ['factoryReset', 'factory_reset'],
  ['startServer', 'start_server'],
  ['stopServer', 'stop_server'],
  ['appToken', 'app_token'],
  ['installExtensions', 'install_extensions'],
  ['getTools', 'get_tools'],
  ['callTool', 'call_tool'],
  ['cancelToolCall', 'cancel_tool_call'],
  ['listThreads', 'list_threads'],
  ['createThread', 'create_thread'],
  ['modifyThread', 'modify_thread'],
  ['deleteThread', 'delete_thread'],
  ['listMessages', 'list_messages'],
  ['createMessage', 'create_message'],
  ['modifyMessage', 'modify_message'],
  ['deleteMessage', 'delete_message'],
  ['getThreadAssistant', 'get_thread_assistant'],
  ['createThreadAssistant', 'create_thread_assistant'],
  ['modifyThreadAssistant', 'modify_thread_assistant'],
  ['saveMcpConfigs', 'save_mcp_configs'],
  ['getMcpConfigs', 'get_mcp_configs'],
  ['restartMcpServers', 'restart_mcp_servers'],
  ['getConnectedServers', 'get_connected_servers'],
  ['getMcpServerStatuses', 'get_mcp_server_statuses'],
  ['readLogs', 'read_logs'],
  ['changeAppDataFolder', 'change_app_data_folder'],
];

// Routes whose computed command the host does not offer (openExternalUrl is a page function).
const WITHOUT_HOST_COMMAND: [string, string][] = [
  ['dirName', 'dir_name'],
  ['isSubdirectory', 'is_subdirectory'],
  ['baseName', 'base_name'],
  ['log', 'log'],
  ['showToast', 'show_toast'],
  ['baseExtensions', 'base_extensions'],
  ['installExtension', 'install_extension'],
  ['invokeExtensionFunc', 'invoke_extension_func'],
  ['updateExtension', 'update_extension'],
  ['uninstallExtension', 'uninstall_extension'],
  ['appendFileSync', 'append_file_sync'],
  ['unlinkSync', 'unlink_sync'],
  ['copyFile', 'copy_file'],
  ['getResourcePath', 'get_resource_path'],
  ['writeBlob', 'write_blob'],
  ['getGgufFiles', 'get_gguf_files'],
  ['writeEnvFileToConfig', 'write_env_file_to_config'],
  ['openExternalUrl', 'open_external_url'],
  ['selectDirectory', 'select_directory'],
  ['selectFiles', 'select_files'],
  ['setNativeThemeLight', 'set_native_theme_light'],
  ['setNativeThemeDark', 'set_native_theme_dark'],
  ['setMinimizeApp', 'set_minimize_app'],
  ['setCloseApp', 'set_close_app'],
  ['setMaximizeApp', 'set_maximize_app'],
  ['showOpenMenu', 'show_open_menu'],
  ['hideQuickAskWindow', 'hide_quick_ask_window'],
  ['sendQuickAskInput', 'send_quick_ask_input'],
  ['hideMainWindow', 'hide_main_window'],
  ['showMainWindow', 'show_main_window'],
  ['quickAskSizeUpdated', 'quick_ask_size_updated'],
  ['ackDeepLink', 'ack_deep_link'],
  ['appUpdateDownload', 'app_update_download'],
];

const ALL = [...WITH_HOST_COMMAND, ...WITHOUT_HOST_COMMAND];

afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
});

describe('legacy route names', () => {
  it('holds exactly the 76 routes, each once', () => {
    expect(LEGACY_ROUTE_NAMES).toHaveLength(76);
    expect([...LEGACY_ROUTE_NAMES].sort()).toEqual(ALL.map(([r]) => r).sort());
  });

  it.each(ALL)('%s calls %s', (route, command) => {
    expect(routeCommandName(route)).toBe(command);
  });
});

describe('legacy routes against the host command table', () => {
  const host = new Set<string>(HOST_COMMANDS);
  it.each(WITH_HOST_COMMAND)('%s calls %s, a row of the host command table', (_route, command) => {
    expect(host.has(command)).toBe(true);
  });
  it.each(WITHOUT_HOST_COMMAND)(
    '%s computes %s, which no host command answers',
    (_route, command) => {
      expect(host.has(command)).toBe(false);
    },
  );
});

describe('routes inside the shell', () => {
  it.each(WITH_HOST_COMMAND.filter(([r]) => r !== 'startServer'))(
    '%s passes its argument object unchanged to %s',
    async (route, command) => {
      const bridge = installFakeBridge();
      bridge.on(command, () => 'answer');
      const args = { threadId: 't1', args: ['/a', 'b'] };
      await expect(createLegacyRouteTable()[route]!(args)).resolves.toBe('answer');
      expect(bridge.calls).toEqual([{ cmd: command, args }]);
    },
  );

  it('a route without a host command rejects asynchronously, never throwing at the call', async () => {
    installFakeBridge();
    const table = createLegacyRouteTable();
    let promise: Promise<unknown> | undefined;
    expect(() => {
      promise = table.dirName!({ args: ['/a/b'] });
    }).not.toThrow();
    await expect(promise).rejects.toMatchObject({ code: 'NOT_FOUND' });
  });

  it('openExternalUrl opens a new browser context and sends no command', async () => {
    const bridge = installFakeBridge();
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(createLegacyRouteTable().openExternalUrl!('https://example.org/')).resolves.toBe(
      null,
    );
    expect(open).toHaveBeenCalledWith('https://example.org/', '_blank');
    expect(bridge.calls).toEqual([]);
  });

  it('startServer sends the converted config', async () => {
    const bridge = installFakeBridge();
    bridge.on('start_server', () => 1338);
    await createLegacyRouteTable().startServer!({
      host: '127.0.0.1',
      port: 1337,
      prefix: '/v1',
      apiKey: 'k',
      trustedHosts: ['a'],
      proxyTimeout: 600,
      isCorsEnabled: true,
    });
    expect(bridge.calls[0]).toEqual({
      cmd: 'start_server',
      args: {
        config: {
          host: '127.0.0.1',
          port: 1337,
          prefix: '/v1',
          api_key: 'k',
          trusted_hosts: ['a'],
          proxy_timeout: 600,
        },
      },
    });
  });
});

describe('startServer argument conversion', () => {
  interface Case {
    name: string;
    input: Record<string, unknown> | undefined;
    config: unknown;
  }
  const cases: Case[] = [
    {
      name: 'camel keys, CORS flag dropped',
      input: { apiKey: 'sk', trustedHosts: ['h'], isCorsEnabled: true },
      config: { api_key: 'sk', trusted_hosts: ['h'] },
    },
    {
      name: 'snake keys win over camel keys',
      input: { api_key: 'snake', apiKey: 'camel', proxy_timeout: 5, proxyTimeout: 9 },
      config: { api_key: 'snake', proxy_timeout: 5 },
    },
    {
      name: 'a config key passes unchanged, other keys ignored',
      input: { config: { anything: 1 }, host: 'ignored' },
      config: { anything: 1 },
    },
    {
      name: 'unknown keys are not passed',
      input: { host: '0.0.0.0', port: 1, prefix: '/p', verbose: true },
      config: { host: '0.0.0.0', port: 1, prefix: '/p' },
    },
    { name: 'no argument', input: undefined, config: {} },
  ];
  it.each(cases)('$name', ({ input, config }) => {
    // Serialised as the bridge sends it: absent values leave no key.
    expect(JSON.parse(JSON.stringify(startServerArguments(input)))).toEqual({ config });
  });
});

describe('routes outside the shell', () => {
  it.each(ALL)('%s resolves null, logs, and sends nothing', async (route) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(createLegacyRouteTable()[route]!({})).resolves.toBeNull();
    expect(log).toHaveBeenCalledWith(`API call '${route}' not supported in web environment`);
    expect(open).not.toHaveBeenCalled();
  });
});
