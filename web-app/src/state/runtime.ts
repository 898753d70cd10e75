import { Channel, invoke, isInsideShell } from '../bridge/bridge';
import type { HttpStreamChunk } from '../protocol/records';
import { createLocalStreamFetch } from './chat/local-stream-fetch';
import { LocalSessionResolver } from './chat/session-resolver';
import { featureSwitches, type FeatureSwitches } from './features';
import { serviceHub } from './services/hub';
import { PROVIDER_CONNECT_TIMEOUT_MS } from './providers/provider-chat';
import { shellFetch, shellHttpFetch } from './services/shell-http';

export interface Runtime {
  switches: FeatureSwitches;
  resolver: LocalSessionResolver;
  /** The fetch the model clients use: local servers through the host, others as fits. */
  modelFetch: (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
  /** The shell's HTTP client, for the chat requests to remote providers. */
  providerFetch?: (url: string, init: RequestInit) => Promise<Response>;
}

let runtime: Runtime | undefined;

export function createRuntime(insideShell = isInsideShell()): Runtime {
  const resolver = new LocalSessionResolver({
    resolve: (provider, modelId) => serviceHub().get('core').resolveLocalSession(provider, modelId),
    startModel: (provider, modelId) => serviceHub().get('models').startModel(provider, modelId),
  });
  const modelFetch = insideShell
    ? createLocalStreamFetch({
        invoke: (cmd, args) => invoke(cmd, args),
        createChannel: (onMessage) => new Channel<HttpStreamChunk>(onMessage),
        httpFetch: (url, init) => shellFetch(invoke, url, init),
      })
    : (input: RequestInfo | URL, init?: RequestInit) => fetch(input, init);
  const providerFetch = insideShell
    ? (url: string, init: RequestInit) =>
        shellHttpFetch(invoke, url, init, { connectTimeoutMs: PROVIDER_CONNECT_TIMEOUT_MS })
    : undefined;
  runtime = { switches: featureSwitches(insideShell), resolver, modelFetch, providerFetch };
  return runtime;
}

export function getRuntime(): Runtime {
  runtime ??= createRuntime();
  return runtime;
}
