import { BridgeError } from '../protocol/errors';

/** Switches fixed when the page starts. */
export interface FeatureSwitches {
  hardwareMonitoring: boolean;
  localInference: boolean;
  localApiServer: boolean;
  modelHub: boolean;
  systemIntegrations: boolean;
  httpsProxy: boolean;
  defaultProviders: boolean;
  projects: boolean;
  analytics: boolean;
  modelProviderSettings: boolean;
  mcpServersSettings: boolean;
  extensionsSettings: boolean;
  assistants: boolean;
  fileAttachments: boolean;
  voiceInput: boolean;
  chatgptSubscription: boolean;
  mediaGeneration: boolean;
  audioGeneration: boolean;
  remoteAccess: boolean;
  chatExec: boolean;
  webAutoModelSelection: boolean;
  mcpAutoApproveTools: boolean;
  shortcut: boolean;
  turboquantEngine: boolean;
  agentMode: boolean;
}

export type FeatureName = keyof FeatureSwitches;

const SHELL_ONLY: FeatureName[] = [
  'hardwareMonitoring',
  'localInference',
  'localApiServer',
  'modelHub',
  'systemIntegrations',
  'httpsProxy',
  'defaultProviders',
  'projects',
  'analytics',
  'modelProviderSettings',
  'mcpServersSettings',
  'extensionsSettings',
  'assistants',
  'fileAttachments',
  'voiceInput',
  'chatgptSubscription',
  'mediaGeneration',
  'audioGeneration',
  'remoteAccess',
  'chatExec',
];

export function featureSwitches(insideShell: boolean): FeatureSwitches {
  const switches = Object.fromEntries(SHELL_ONLY.map((name) => [name, insideShell])) as Record<
    string,
    boolean
  >;
  return {
    ...(switches as unknown as FeatureSwitches),
    webAutoModelSelection: !insideShell,
    mcpAutoApproveTools: !insideShell,
    shortcut: true,
    turboquantEngine: true,
    // The agent mode is switched off in this build whatever the user's own setting says.
    agentMode: false,
  };
}

/** "hardwareMonitoring" -> "Hardware Monitoring". */
export function featureLabel(name: FeatureName): string {
  const words = name.replace(/([A-Z])/g, ' $1');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function featureUnavailableError(name: FeatureName): BridgeError {
  return new BridgeError(
    'FEATURE_UNAVAILABLE',
    `${featureLabel(name)} is not available on this platform.`,
  );
}

/** Throws the feature's error when the switch is off. */
export function requireFeature(switches: FeatureSwitches, name: FeatureName): void {
  if (!switches[name]) throw featureUnavailableError(name);
}
