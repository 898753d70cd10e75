/**
 * At the page's start: the kept keys are loaded from the host and every remote provider that
 * can be registered is registered with the core again, so that the local API server forwards to
 * it after a restart too. A registration the core could not take yet (it is still starting) is
 * tried again at the core's next snapshot.
 */
import type { ProviderRegistration } from '../services/types';
import { providerKey } from './provider-keys';
import { registrationOf, useRemoteProviders } from './remote-providers';

export interface RestoreDeps {
  register: (registration: ProviderRegistration) => Promise<boolean>;
  /** Calls back at each core snapshot until the returned function is called. */
  onCoreSnapshot: (callback: () => void) => Promise<() => void>;
}

/** Registers every saved provider; answers those whose registration failed. */
export async function registerSavedProviders(
  register: RestoreDeps['register'],
  names?: string[],
): Promise<string[]> {
  const providers = Object.values(useRemoteProviders.getState().providers).filter(
    (p) => !names || names.includes(p.name),
  );
  const failed: string[] = [];
  for (const p of providers) {
    try {
      await register(registrationOf(p, providerKey(p.name)));
    } catch (error) {
      console.warn(`[registerRemoteProvider] Provider ${p.name} was not registered:`, error);
      failed.push(p.name);
    }
  }
  return failed;
}

export async function restoreRemoteProviders(deps: RestoreDeps): Promise<void> {
  let pending = await registerSavedProviders(deps.register);
  if (pending.length === 0) return;
  let busy = false;
  const stop = await deps.onCoreSnapshot(() => {
    if (busy || pending.length === 0) return;
    busy = true;
    void registerSavedProviders(deps.register, pending)
      .then((failed) => {
        pending = failed;
        if (failed.length === 0) stop();
      })
      .finally(() => {
        busy = false;
      });
  });
}
