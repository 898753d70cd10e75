/**
 * Which local engines this installation runs: the llama.cpp engines, whose backends it ships or
 * finds in its backends folder. The others need another platform or a runtime this build does
 * not carry.
 */
import { LOCAL_ENGINES } from './installed-models';

export type EngineAvailability =
  | { runs: true }
  | {
      runs: false;
      /** "macos": the engine needs Apple's platform; "absent": this installation has none. */
      reason: 'macos' | 'absent';
    };

const APPLE_ONLY: ReadonlySet<string> = new Set(['mlx', 'foundation-models']);

export function engineAvailability(engine: string): EngineAvailability {
  if ((LOCAL_ENGINES as readonly string[]).includes(engine)) return { runs: true };
  return { runs: false, reason: APPLE_ONLY.has(engine) ? 'macos' : 'absent' };
}

/**
 * Whether a catalogue model has files an engine of this installation runs: GGUF files, which
 * llama.cpp runs. Models published only as MLX or safetensors weights need other engines.
 */
export function catalogModelRunsHere(model: { num_quants: number }): boolean {
  return model.num_quants > 0;
}
