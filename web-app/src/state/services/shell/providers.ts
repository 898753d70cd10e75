import { invoke } from '../../../bridge/bridge';
import type { ProviderRegistration, ProvidersService } from '../types';

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '0.0.0.0', '::1']);

function hostOf(baseUrl: string): string {
  try {
    return new URL(baseUrl.trim()).hostname.replace(/^\[(.*)\]$/, '$1');
  } catch {
    return '';
  }
}

/** Local providers are never registered; a provider without a key only when it is on loopback. */
export function shouldRegisterProvider(
  registration: ProviderRegistration,
  isLocal: boolean,
): boolean {
  if (isLocal) return false;
  if (registration.api_key) return true;
  if (registration.provider === 'chatgpt') return true;
  if (LOOPBACK_HOSTS.has(hostOf(registration.base_url))) return true;
  console.log(
    `[registerRemoteProvider] Provider ${registration.provider} has no API key, skipping registration`,
  );
  return false;
}

/** The request in the order the core reads it; an empty key is left out, the URL trimmed. */
export function registrationRequest(registration: ProviderRegistration): ProviderRegistration {
  const request: ProviderRegistration = {
    provider: registration.provider,
    base_url: '',
    custom_headers: [],
    models: [],
  };
  if (registration.api_key) request.api_key = registration.api_key;
  request.base_url = registration.base_url.trim();
  request.custom_headers = registration.custom_headers;
  request.models = registration.models;
  if (registration.media && registration.media.models.length > 0)
    request.media = registration.media;
  return request;
}

export function create(): ProvidersService {
  return {
    async register(registration, isLocal) {
      if (!shouldRegisterProvider(registration, isLocal)) return false;
      await invoke('register_provider_config', { request: registrationRequest(registration) });
      return true;
    },
    unregister: (provider) => invoke('unregister_provider_config', { provider }),
  };
}
