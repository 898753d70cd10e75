/** Records exchanged with the host, in the host's own field names. */

/** One model session mirrored from the core process. */
export interface CoreSession {
  pid: number | null;
  port: number;
  model_id: string;
  model_path: string;
  is_embedding: boolean;
  api_key: string;
  mmproj_path: string | null;
  provider: string;
  execution?: string;
  generation?: string;
}

/** A message of the onChunk channel of stream_local_http. */
export interface HttpStreamChunk {
  data: string;
  done?: boolean;
}

/** The config argument of start_server. */
export interface StartServerConfig {
  host: string;
  port: number;
  prefix: string;
  api_key: string;
  trusted_hosts: string[];
  proxy_timeout: number;
}

/** Payload of quorix-core://server-state-changed. */
export interface ServerStateChanged {
  running: boolean;
  owner: string;
  port: number | null;
  generation: number | null;
}

/** One merged log entry of read_unified_logs. */
export interface LogEntry {
  timestamp: string;
  source: 'app' | 'core';
  target: string;
  level: 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';
  message: string;
}

export interface GpuUsage {
  uuid?: string;
  used_memory?: number;
  total_memory?: number;
  [key: string]: unknown;
}

/** One sample of plugin:hardware|get_system_usage. */
export interface SystemUsage {
  cpu: number;
  used_memory: number;
  total_memory: number;
  gpus: GpuUsage[];
}

/** The host's settings record (settings.json). */
export interface AppConfiguration {
  data_folder: string;
  autostart_preference: 'pending_default_on' | 'unmanaged' | 'enabled' | 'disabled';
  distinct_id?: string;
}

/** One element of get_active_extensions. */
export interface ExtensionRecord {
  active: boolean | null;
  description: string | null;
  name: string | null;
  productName: string | null;
  url: string | null;
  version: string | null;
}

/** The answer of get_api_request_log. */
export interface ApiRequestLog {
  records: ApiRequestRecord[];
  in_flight: number;
  dropped_events: number;
}

/**
 * A request-inspector record (the host's ApiRequestRecord, and the started, progress and finished
 * events that build it); the page reads the members it shows and keeps the rest.
 */
export interface ApiRequestRecord {
  id?: string;
  seq?: number;
  method?: string;
  /** The route without the version prefix, e.g. "chat/completions". */
  endpoint?: string;
  model_id?: string | null;
  status?: number | null;
  started_at_ms?: number | null;
  duration_ms?: number | null;
  error_kind?: string | null;
  done?: boolean;
  [key: string]: unknown;
}

/** Thread record as the page writes it into thread.json. The host reads only id and assistants. */
export interface ThreadRecord {
  id: string;
  object: 'thread';
  title: string;
  created: number;
  updated: number;
  assistants: AssistantRecord[];
  metadata: {
    model?: { id: string; provider: string };
    project?: string;
    [key: string]: unknown;
  };
}

export interface AssistantRecord {
  id: string;
  name: string;
  instructions?: string;
  [key: string]: unknown;
}

export type MessageRole = 'user' | 'assistant' | 'system';

/** Message record as the page writes it into messages.jsonl. */
/** A message's text, or an image it carries (as a data URL, with the file's name). */
export type MessageContentPart =
  | { type: 'text'; text: { value: string } }
  | { type: 'image_url'; image_url: { url: string; name?: string } };

export interface MessageRecord {
  id: string;
  thread_id: string;
  object: 'thread.message';
  role: MessageRole;
  content: MessageContentPart[];
  status: 'ready' | 'pending' | 'error' | 'stopped';
  created_at: number;
  completed_at?: number;
  metadata?: { [key: string]: unknown };
}
