import { cleanup, render } from '@testing-library/react';
import { vi } from 'vitest';
import { App } from '../../src/app/App';
import { createRuntime } from '../../src/state/runtime';
import { createServiceHub } from '../../src/state/services/hub';
import { removeFakeBridge } from './fake-bridge';

/**
 * Renders the whole application at `path` over the installed fake bridge, started as the host
 * starts it: the service hub first, then the runtime.
 */
export async function renderAppAt(path: string): Promise<void> {
  window.history.replaceState(null, '', path);
  const hub = createServiceHub();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  await hub.initialize();
  createRuntime();
  render(<App />);
}

/** Unmounts what the test rendered and drops the fake bridge and the stored settings. */
export function tearDownApp(): void {
  cleanup();
  removeFakeBridge();
  localStorage.clear();
}
