/** The eight services that keep their page-side implementations inside and outside the shell. */
import { invoke, isInsideShell, windowLabel } from '../../../bridge/bridge';
import { PageEvents, type ThreadMessagesChanged } from '../../../protocol/events';
import { BridgeError, errorText } from '../../../protocol/errors';
import type { AssistantRecord, MessageRecord, ThreadRecord } from '../../../protocol/records';
import type { LegacyRouteTable } from '../../legacy/routes';
import { createPersistedStore } from '../../stores/store';
import type {
  AnalyticService,
  AssistantsService,
  MessagesService,
  ModelsService,
  Project,
  ProjectsService,
  RagService,
  Services,
  ThreadsService,
  UploadsService,
} from '../types';

export const TEMPORARY_CHAT_ID = 'temporary-chat';

interface ConsentState {
  productAnalytic: boolean;
  /** The page's anonymous analytics id, made once. */
  distinctId: string;
}

/**
 * Consent is off until the user answers the question of the first start; the privacy settings
 * change it afterwards.
 */
export const useAnalyticConsent = createPersistedStore<ConsentState>(
  { name: 'productAnalytic', version: 0 },
  () => ({ productAnalytic: false, distinctId: crypto.randomUUID() }),
);

/** Whether the user has answered the analytics question (or chose in the privacy settings). */
export const useAnalyticPrompt = createPersistedStore<{ answered: boolean }>(
  { name: 'productAnalyticPrompt', version: 0 },
  () => ({ answered: false }),
);

/**
 * A consent that no answer gave counts as off: a profile of an earlier build kept "on" without
 * ever asking.
 */
export function settleUnansweredConsent(): void {
  if (!useAnalyticPrompt.getState().answered && useAnalyticConsent.getState().productAnalytic) {
    useAnalyticConsent.setState({ productAnalytic: false });
  }
}

/** A random identifier of this window, so that it can ignore its own announcements. */
export const WINDOW_ORIGIN = `${windowLabel()}-${Math.random().toString(36).slice(2, 10)}`;

type Hub = () => Services;

function analytic(hub: Hub): AnalyticService {
  return {
    consent: () => useAnalyticConsent.getState().productAnalytic,
    async setConsent(enabled) {
      useAnalyticConsent.setState({ productAnalytic: enabled });
      useAnalyticPrompt.setState({ answered: true });
      await hub().app.setTelemetryConsent(enabled);
    },
  };
}

function threads(routes: LegacyRouteTable): ThreadsService {
  return {
    list: async () => ((await routes.listThreads!({})) as ThreadRecord[] | null) ?? [],
    create: async (thread) => (await routes.createThread!({ thread })) as ThreadRecord,
    modify: async (thread) => {
      await routes.modifyThread!({ thread });
    },
    delete: async (threadId) => {
      await routes.deleteThread!({ threadId });
    },
  };
}

function messages(routes: LegacyRouteTable, hub: Hub): MessagesService {
  const announce = (threadId: string, deletedIds?: string[]) => {
    if (threadId === TEMPORARY_CHAT_ID) return;
    const payload: ThreadMessagesChanged = { threadId, origin: WINDOW_ORIGIN };
    if (deletedIds) payload.deletedIds = deletedIds;
    hub()
      .events.emit(PageEvents.threadMessagesChanged, payload)
      .catch((error: unknown) => console.warn('[messages] could not announce a change:', error));
  };
  return {
    list: async (threadId) =>
      ((await routes.listMessages!({ threadId })) as MessageRecord[] | null) ?? [],
    async create(message) {
      const created = (await routes.createMessage!({ message })) as MessageRecord;
      announce(message.thread_id);
      return created ?? message;
    },
    async modify(message) {
      const modified = (await routes.modifyMessage!({ message })) as MessageRecord;
      announce(message.thread_id);
      return modified ?? message;
    },
    async delete(threadId, messageId) {
      await routes.deleteMessage!({ threadId, messageId });
      announce(threadId, [messageId]);
    },
  };
}

export interface EngineRegistry {
  get(provider: string): { load(modelId: string): Promise<unknown> } | undefined;
}

function models(hub: Hub, engines: () => EngineRegistry | undefined): ModelsService {
  return {
    listLocalSessions: () => hub().core.listLocalSessions(),
    async startModel(provider, modelId) {
      const engine = engines()?.get(provider);
      if (engine) {
        await engine.load(modelId);
        return;
      }
      // The local engines of this build need no extension: their models start through the core.
      const local = await import('../../local-models/installed-models');
      if (!(local.LOCAL_ENGINES as readonly string[]).includes(provider)) {
        throw new Error(`no engine is registered for the provider ${provider}`);
      }
      await local.startInstalledModel(provider, modelId);
    },
  };
}

function assistants(routes: LegacyRouteTable): AssistantsService {
  return {
    async getThreadAssistant(threadId) {
      try {
        return ((await routes.getThreadAssistant!({ threadId })) as AssistantRecord | null) ?? null;
      } catch (error) {
        // A thread without an assistant is no failure: the page offers to create one.
        if (errorText(error) === 'Assistant not found') return null;
        throw error;
      }
    },
    createThreadAssistant: async (threadId, assistant) =>
      (await routes.createThreadAssistant!({ threadId, assistant })) as AssistantRecord,
    modifyThreadAssistant: async (threadId, assistant) =>
      (await routes.modifyThreadAssistant!({ threadId, assistant })) as AssistantRecord,
  };
}

interface ProjectsState {
  projects: Project[];
}

export const useProjects = createPersistedStore<ProjectsState>(
  { name: 'thread-management', version: 0 },
  () => ({ projects: [] }),
);

function projects(): ProjectsService {
  return {
    list: () => useProjects.getState().projects,
    create(name) {
      const project = { id: crypto.randomUUID(), name: name.trim(), created: Date.now() };
      useProjects.setState((s) => ({ projects: [...s.projects, project] }));
      return project;
    },
    remove(id) {
      useProjects.setState((s) => ({ projects: s.projects.filter((p) => p.id !== id) }));
    },
  };
}

const RAG_ERRORS: Record<string, string> = {
  ParseError: 'Failed to parse document: ',
  UnsupportedFileType: 'Unsupported file type: ',
  IoError: 'IO error: ',
};

/** The document reader's error ({"IoError": text} and the like) as the sentence it stands for. */
export function ragErrorText(error: unknown): string {
  const details = error instanceof BridgeError ? error.details : error;
  if (details && typeof details === 'object') {
    for (const [kind, prefix] of Object.entries(RAG_ERRORS)) {
      const text = (details as Record<string, unknown>)[kind];
      if (typeof text === 'string') return prefix + text;
    }
  }
  return errorText(error);
}

function rag(): RagService {
  return {
    async parseDocument(path) {
      if (!isInsideShell()) throw new Error('Documents can be read only inside the application.');
      // The reader picks the format by the extension it is given, else by the leading bytes.
      const ext = /\.([A-Za-z0-9]+)$/.exec(path)?.[1]?.toLowerCase() ?? '';
      try {
        return await invoke<string>('plugin:rag|parse_document', { filePath: path, fileType: ext });
      } catch (error) {
        throw new Error(ragErrorText(error));
      }
    },
  };
}

function uploads(): UploadsService {
  return {
    readAsDataUrl: (file) =>
      new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(reader.error ?? new Error('The file could not be read.'));
        reader.readAsDataURL(file);
      }),
  };
}

export type PageServices = Pick<
  Services,
  'analytic' | 'messages' | 'threads' | 'models' | 'assistants' | 'projects' | 'rag' | 'uploads'
>;

export function pageServices(
  routes: LegacyRouteTable,
  hub: Hub,
  engines: () => EngineRegistry | undefined,
): PageServices {
  return {
    analytic: analytic(hub),
    messages: messages(routes, hub),
    threads: threads(routes),
    models: models(hub, engines),
    assistants: assistants(routes),
    projects: projects(),
    rag: rag(),
    uploads: uploads(),
  };
}
