import { afterEach, describe, expect, it, vi } from 'vitest';
import { useAnalyticConsent } from '../services/page/page-services';
import { captureProductEvent, setAnalyticsTransport } from './product-analytics';

afterEach(() => {
  setAnalyticsTransport(undefined);
  useAnalyticConsent.setState({ productAnalytic: true });
});

describe('product analytics events', () => {
  it.each([
    ['allowed and on', true, true, true],
    ['the user said no', false, true, false],
    ['the feature is off here', true, false, false],
  ])('%s: sent %s', (_, consent, feature, sent) => {
    const transport = vi.fn();
    setAnalyticsTransport(transport);
    useAnalyticConsent.setState({ productAnalytic: consent });
    expect(captureProductEvent('e', { n: 1 }, feature)).toBe(sent);
    expect(transport).toHaveBeenCalledTimes(sent ? 1 : 0);
  });

  it('sends nothing without a transport, and a failing transport does not throw', () => {
    expect(captureProductEvent('e', {}, true)).toBe(false);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setAnalyticsTransport(() => {
      throw new Error('offline');
    });
    expect(captureProductEvent('e', {}, true)).toBe(false);
  });

  it('sends a payload that is not an object as no properties', () => {
    const transport = vi.fn();
    setAnalyticsTransport(transport);
    captureProductEvent('e', [1, 2], true);
    captureProductEvent('e', null, true);
    expect(transport.mock.calls).toEqual([
      ['e', {}],
      ['e', {}],
    ]);
  });
});
