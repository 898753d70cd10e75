import { invoke } from '../../../bridge/bridge';
import type { AuthService } from '../types';

export function create(): AuthService {
  return {
    chatgptStatus: () => invoke('chatgpt_status'),
    chatgptLogin: () => invoke('chatgpt_login'),
    chatgptCancelLogin: () => invoke('chatgpt_cancel_login'),
    chatgptLogout: () => invoke('chatgpt_logout'),
    chatgptModels: () => invoke('chatgpt_models'),
  };
}
