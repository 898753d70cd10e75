import { invoke } from '../../../bridge/bridge';
import type { ChatExecService } from '../types';

export function create(): ChatExecService {
  return {
    status: () => invoke('chat_exec_status'),
    run: (request) => invoke('chat_exec_run', { request }),
    cancel: (callId) => invoke('chat_exec_cancel', { callId }),
    listSecureEnvironments: () => invoke('secure_env_list'),
    setSecureEnvironment: (projectId, environment) =>
      invoke('secure_env_set', { projectId, environment }),
  };
}
