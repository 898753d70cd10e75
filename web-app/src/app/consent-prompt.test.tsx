import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../tests/helpers/fake-bridge';

/**
 * A start of the page as the main window runs it, over a fresh module graph, so that the stores
 * read what `stored` left in the page's storage.
 */
async function start(stored: Record<string, string> = {}): Promise<{
  bridge: FakeBridge;
  capture: (event: string) => boolean;
  sent: string[];
}> {
  cleanup();
  vi.resetModules();
  localStorage.clear();
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const { installStartingHost } = await import('../../tests/helpers/starting-host');
  const bridge = installStartingHost();
  const { startPage } = await import('../state/startup');
  await startPage();
  const analytics = await import('../state/analytics/product-analytics');
  const sent: string[] = [];
  analytics.setAnalyticsTransport((event) => sent.push(event));
  const { App } = await import('./App');
  window.history.replaceState(null, '', '/settings/general');
  await act(async () => {
    render(<App />);
  });
  return { bridge, sent, capture: (event) => analytics.captureProductEvent(event, {}, true) };
}

const consents = (bridge: FakeBridge) =>
  bridge.callsOf('set_telemetry_consent').map((c) => c.args.enabled);
const prompt = () => screen.queryByRole('region', { name: 'Help improve Quorix Chat' });

afterEach(async () => {
  cleanup();
  const { removeFakeBridge } = await import('../../tests/helpers/fake-bridge');
  removeFakeBridge();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('the analytics question of the first start', () => {
  it('keeps consent off until the user allows it, then sends and stops asking', async () => {
    let page = await start();
    expect(consents(page.bridge)).toEqual([false]);
    // Told first: an error that any other command makes the host log is not reported.
    expect(page.bridge.calls[0]).toEqual({
      cmd: 'set_telemetry_consent',
      args: { enabled: false },
    });
    expect(prompt()).toBeInTheDocument();
    expect(page.capture('before')).toBe(false);

    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Allow' }));
    });
    expect(consents(page.bridge)).toEqual([false, true]);
    expect(prompt()).toBeNull();
    expect(page.capture('after')).toBe(true);
    expect(page.sent).toEqual(['after']);

    // The next start remembers the answer and tells the host at once.
    const kept = { ...localStorage };
    page = await start(kept);
    expect(consents(page.bridge)).toEqual([true]);
    expect(prompt()).toBeNull();
  });

  it('keeps consent off when the user declines, and asks no more', async () => {
    let page = await start();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: "Don't allow" }));
    });
    expect(consents(page.bridge)).toEqual([false, false]);
    expect(prompt()).toBeNull();
    page = await start({ ...localStorage });
    expect(consents(page.bridge)).toEqual([false]);
    expect(prompt()).toBeNull();
    expect(page.capture('never')).toBe(false);
  });

  it('asks a profile whose consent an earlier build set on without a question', async () => {
    const page = await start({
      productAnalytic: JSON.stringify({
        state: { productAnalytic: true, distinctId: 'a1b2' },
        version: 0,
      }),
    });
    expect(consents(page.bridge)).toEqual([false]);
    expect(prompt()).toBeInTheDocument();
    expect(page.capture('unasked')).toBe(false);
  });

  it('counts a choice in the privacy settings as the answer', async () => {
    const page = await start();
    const privacy = await screen.findByRole('link', { name: 'Privacy' });
    await act(async () => {
      fireEvent.click(privacy);
    });
    const box = await screen.findByRole('checkbox', {
      name: 'Share anonymous usage data and error reports',
    });
    expect(box).not.toBeChecked();
    await act(async () => {
      fireEvent.click(box);
    });
    expect(consents(page.bridge)).toEqual([false, true]);
    expect(prompt()).toBeNull();
  });
});
