import { invoke } from '../../bridge/bridge';

export interface ArtifactPort {
  set(id: string, html: string): Promise<unknown>;
  clear(id: string): Promise<unknown>;
}

/** The host's artifact store, which the artifact scheme serves to a frame without a bridge. */
export const hostArtifacts: ArtifactPort = {
  set: (id, html) => invoke('set_artifact_html', { id, html }),
  clear: (id) => invoke('clear_artifact_html', { id }),
};

/** The address of an artifact in the host's artifact scheme, raised to `version` after a set. */
export function artifactUrl(id: string, version: number): string {
  return `artifact://localhost/${encodeURIComponent(id)}?v=${version}`;
}
