import type { ServerStateChanged } from '../../protocol/records';
import { createStore } from './store';

export interface ServerState {
  running: boolean;
  port: number | null;
  generation: number | null;
  starting: boolean;
  error: string | null;
}

export const useServerState = createStore<ServerState>(() => ({
  running: false,
  port: null,
  generation: null,
  starting: false,
  error: null,
}));

/** The server counts as running when the core owns it and says it runs. */
export function applyServerStateEvent(payload: ServerStateChanged): { generationChanged: boolean } {
  const previous = useServerState.getState().generation;
  const running = payload.owner === 'core' && payload.running === true;
  useServerState.setState({
    running,
    port: running ? payload.port : null,
    generation: payload.generation ?? previous,
  });
  return { generationChanged: payload.generation !== null && payload.generation !== previous };
}
