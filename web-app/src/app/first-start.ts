/**
 * Where the main window opens: the Welcome page until the user has a model or has finished it,
 * the requested page afterwards.
 */
import { listPickableModels } from '../state/local-models/installed-models';
import { service } from '../state/services/hub';
import { createPersistedStore } from '../state/stores/store';

export const WELCOME_PATH = '/onboarding';

/** Set by "Start chatting" on the Welcome page. */
export const useSetupCompleted = createPersistedStore<{ done: boolean }>(
  { name: 'setup-completed', version: 0 },
  () => ({ done: false }),
);

export interface FirstStartFacts {
  /** The path the window was opened at. */
  pathname: string;
  setupDone: boolean;
  /** Asked only when the answer matters; a failure counts as "has a model". */
  hasModel: () => Promise<boolean>;
}

/**
 * The page a start redirects to, or null to stay. Only the home page gives way to the Welcome
 * page: an address the user (or a link) asked for is shown as asked.
 */
export async function firstStartRedirect(facts: FirstStartFacts): Promise<string | null> {
  if (facts.setupDone || facts.pathname !== '/') return null;
  const hasModel = await facts.hasModel().catch(() => true);
  return hasModel ? null : WELCOME_PATH;
}

/** Any installed local model or any model a running session serves. */
export async function anyModelInstalled(): Promise<boolean> {
  const models = await listPickableModels(() => service('models').listLocalSessions());
  return models.length > 0;
}
