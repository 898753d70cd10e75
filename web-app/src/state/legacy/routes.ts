import { invokeByName, isInsideShell } from '../../bridge/bridge';

/**
 * The legacy route table that extensions reach as `window.core.api`. Each route is a function of
 * one argument object; its command is the route name in snake case.
 */
const APPLICATION_ROUTES = [
  'getAppConfigurations',
  'updateAppConfiguration',
  'relaunch',
  'factoryReset',
  'getVelmoDataFolderPath',
  'getUserHomePath',
  'appToken',
  'changeAppDataFolder',
] as const;

const EXTENSION_ROUTES = [
  'baseExtensions',
  'installExtension',
  'invokeExtensionFunc',
  'updateExtension',
  'uninstallExtension',
  'getActiveExtensions',
] as const;

const FILE_SYSTEM_ROUTES = [
  'joinPath',
  'rm',
  'mv',
  'mkdir',
  'readFileSync',
  'writeFileSync',
  'existsSync',
  'readdirSync',
  'fileStat',
] as const;

const FILE_SYSTEM_EXTRA_ROUTES = [
  'dirName',
  'isSubdirectory',
  'baseName',
  'appendFileSync',
  'unlinkSync',
  'copyFile',
  'writeBlob',
] as const;

const NATIVE_ROUTES = [
  'getResourcePath',
  'openAppDirectory',
  'openFileExplorer',
  'openExternalUrl',
  'selectDirectory',
  'selectFiles',
  'setNativeThemeLight',
  'setNativeThemeDark',
  'setMinimizeApp',
  'setCloseApp',
  'setMaximizeApp',
  'showOpenMenu',
  'hideQuickAskWindow',
  'sendQuickAskInput',
  'hideMainWindow',
  'showMainWindow',
  'quickAskSizeUpdated',
  'ackDeepLink',
  'appUpdateDownload',
  'log',
  'showToast',
  'getGgufFiles',
  'readLogs',
] as const;

const HOST_EXTRA_ROUTES = [
  'startServer',
  'stopServer',
  'installExtensions',
  'getTools',
  'callTool',
  'cancelToolCall',
  'listThreads',
  'createThread',
  'modifyThread',
  'deleteThread',
  'listMessages',
  'createMessage',
  'modifyMessage',
  'deleteMessage',
  'getThreadAssistant',
  'createThreadAssistant',
  'modifyThreadAssistant',
  'saveMcpConfigs',
  'getMcpConfigs',
  'restartMcpServers',
  'getConnectedServers',
  'getMcpServerStatuses',
] as const;

/** Every route name, duplicates collapsed, in list order. */
export const LEGACY_ROUTE_NAMES: readonly string[] = [
  ...new Set<string>([
    ...APPLICATION_ROUTES,
    ...EXTENSION_ROUTES,
    ...FILE_SYSTEM_ROUTES,
    ...FILE_SYSTEM_EXTRA_ROUTES,
    'writeEnvFileToConfig',
    ...NATIVE_ROUTES,
    ...HOST_EXTRA_ROUTES,
  ]),
];

/** "getAppConfigurations" -> "get_app_configurations": "_" before every capital, then lower case. */
export function routeCommandName(route: string): string {
  return route.replace(/[A-Z]/g, (c) => `_${c}`).toLowerCase();
}

type RouteArgs = Record<string, unknown> | undefined;

function pick(args: Record<string, unknown>, snake: string, camel: string): unknown {
  return args[snake] !== undefined ? args[snake] : args[camel];
}

/**
 * The argument object of start_server built from a startServer call: a "config" key passes as it
 * is; otherwise only the six server fields are taken, from snake or camel keys.
 */
export function startServerArguments(args: RouteArgs): { config: unknown } {
  const input = args ?? {};
  if ('config' in input) return { config: input.config };
  return {
    config: {
      host: input.host,
      port: input.port,
      prefix: input.prefix,
      api_key: pick(input, 'api_key', 'apiKey'),
      trusted_hosts: pick(input, 'trusted_hosts', 'trustedHosts'),
      proxy_timeout: pick(input, 'proxy_timeout', 'proxyTimeout'),
    },
  };
}

export type LegacyRoute = (args?: unknown) => Promise<unknown>;
export type LegacyRouteTable = Record<string, LegacyRoute>;

function openExternalUrl(args: unknown): Promise<null> {
  const url =
    typeof args === 'string' ? args : String((args as { url?: unknown } | undefined)?.url ?? '');
  window.open(url, '_blank');
  return Promise.resolve(null);
}

function makeRoute(route: string): LegacyRoute {
  const command = routeCommandName(route);
  return async (args?: unknown) => {
    if (!isInsideShell()) {
      console.log(`API call '${route}' not supported in web environment`);
      return null;
    }
    if (route === 'openExternalUrl') return openExternalUrl(args);
    if (route === 'startServer')
      return invokeByName(command, startServerArguments(args as RouteArgs));
    return invokeByName(command, (args ?? {}) as object);
  };
}

export function createLegacyRouteTable(): LegacyRouteTable {
  return Object.fromEntries(LEGACY_ROUTE_NAMES.map((name) => [name, makeRoute(name)]));
}
