import { act, cleanup, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../tests/helpers/render-app';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
});

afterEach(tearDownApp);

describe('pages against a host that lacks their commands', () => {
  it('the extensions page shows the host error, not invented data', async () => {
    await renderAppAt('/settings/extensions');
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Command get_active_extensions not found',
    );
  });

  it('the logs window renders without the frame and shows the host error', async () => {
    await renderAppAt('/logs');
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Command read_unified_logs not found',
    );
    expect(screen.queryByRole('navigation', { name: 'Navigation' })).toBeNull();
  });
});

describe('pages with answers', () => {
  it('lists the running models of a local provider', async () => {
    bridge.on('list_local_sessions', () => [
      {
        model_id: 'corvid-4b',
        provider: 'llamacpp',
        port: 4100,
        is_embedding: false,
        model_path: '/m/c.gguf',
      },
      { model_id: 'other', provider: 'mlx', port: 4200, is_embedding: false, model_path: '/m/o' },
    ]);
    await renderAppAt('/settings/providers/llamacpp');
    expect(await screen.findByText('corvid-4b')).toBeInTheDocument();
    expect(screen.queryByText('other')).toBeNull();
    expect(screen.getByText('port 4100')).toBeInTheDocument();
  });

  it('a remote provider page lands on the cloud page', async () => {
    await renderAppAt('/settings/providers/openai');
    expect(window.location.pathname).toBe('/cloud/');
    expect(window.location.search).toBe('?provider=openai');
  });

  it('lists threads in the navigation column', async () => {
    bridge.on('list_threads', () => [
      { id: 't1', title: 'First thread', updated: 1 },
      { id: 't2', title: 'Second thread', updated: 2 },
    ]);
    bridge.on('list_local_sessions', () => []);
    await renderAppAt('/');
    const links = await screen.findAllByRole('link', { name: /thread/ });
    expect(links.map((l) => l.textContent)).toEqual(['Second thread', 'First thread']);
    await act(async () => {});
    expect(bridge.listenerCount()).toBeGreaterThan(0);
    cleanup();
    // Every subscription of the page is disposed when it unmounts.
    await vi.waitFor(() => expect(bridge.listenerCount()).toBe(0));
  });
});
