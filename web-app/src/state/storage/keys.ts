/** The page's local-storage keys. */

/** Keys of the page's stores; a persisted store writes {state, version} under its key. */
export const STORE_KEYS = [
  'left-panel',
  'threads',
  'messages',
  'theme',
  'model-provider',
  'model-sources',
  'setting-appearance',
  'setting-general',
  'setting-code-block',
  'setting-local-api-server',
  'setting-proxy-config',
  'setting-hardware',
  'setting-vulkan',
  'productAnalyticPrompt',
  'productAnalytic',
  'tool-approval',
  'tool-availability',
  'mcp-global-permissions',
  'last-used-model',
  'last-used-assistant',
  'default-assistant-id',
  'sampling-settings',
  'sampling-migrated-per-assistant',
  'favorite-models',
  'setup-completed',
  'llama_cpp_onboarding_done',
  'thread-management',
  'velmo_model_support_cache',
  'recent-searches',
  'quorix-onboarding-model-reminder',
  'agent-mode',
  'factory-reset-pending',
  'last-seen-version',
  'thread-notifications',
  'autostart-applescript-migrated',
  'launch-custom-paths',
  'turboquant-optimal-prompt-shown',
  'backend-mismatch-suppressed',
  'startup-backend-upgrade-attempt',
  'backend-recommendation-snoozed-until',
  'onboarding-in-flight',
  'quorix-onboarding',
  'quorix-email-reminder',
  'quorix-onboarding-cohort',
  'backend-step-restart-intent',
  'setting-voice',
  'quorix-server-setup',
  'setting-images',
  'image-form',
  'setting-videos',
  'remote-media-form',
  'video-form',
  'provider-key-status',
  'quorix-interrupted-downloads',
  'quorix-support-chat',
] as const;

/** One unsent draft per thread. */
export const COMPOSER_DRAFT_PREFIX = 'composer-draft:';

export const FURTHER_KEYS = [
  'epr_suggested',
  'setup-recommended-row',
  'telemetry-downloaded-models',
  'quorix-engine-update-snooze',
  'quorix_unified_model_catalog_v1',
  'quorix_turboquant_default_active_v1',
  'quorix_windows_llamacpp_recheck_pending_v1',
  'quorix_windows_llamacpp_auto_recheck_fired_v1',
  'quorix_windows_llamacpp_to_upstream_v1',
] as const;

export const DIFFUSION_REQUEST_PREFIX = 'quorix_diffusion_request_v1:';
export const DIFFUSION_INSTALLED_PREFIX = 'quorix_diffusion_installed_v1:';
export const DOWNLOAD_PLAN_PREFIX = 'quorix_model_download_plan_v1:';

/** Keys of data the page no longer keeps; removed when found. */
export const OBSOLETE_KEYS = [
  'llama_cpp_better_backend_recommendation',
  'lastSeenSurveyDate',
] as const;

export function removeObsoleteKeys(storage: Storage = localStorage): void {
  for (const key of OBSOLETE_KEYS) {
    try {
      storage.removeItem(key);
    } catch {
      // Unusable storage: nothing to clean.
    }
  }
}

export function composerDraftKey(threadId: string): string {
  return `${COMPOSER_DRAFT_PREFIX}${threadId}`;
}
