import { useAnalyticConsent } from '../services/page/page-services';

/** Where product-analytics events go; the build that carries an analytics key installs one. */
export type AnalyticsTransport = (event: string, properties: Record<string, unknown>) => void;

export const API_SERVER_SESSION_SUMMARY = 'api_server_session_summary';

let transport: AnalyticsTransport | undefined;

export function setAnalyticsTransport(next: AnalyticsTransport | undefined): void {
  transport = next;
}

/**
 * Hands one event to product analytics, only while the analytics feature is on and the user
 * allows it; without a transport the event is dropped, as nothing would carry it.
 */
export function captureProductEvent(
  event: string,
  properties: unknown,
  analyticsEnabled: boolean,
): boolean {
  if (!analyticsEnabled || !useAnalyticConsent.getState().productAnalytic || !transport) {
    return false;
  }
  const props =
    properties && typeof properties === 'object' && !Array.isArray(properties)
      ? (properties as Record<string, unknown>)
      : {};
  try {
    transport(event, props);
    return true;
  } catch (error) {
    console.warn('[analytics] could not send', event, error);
    return false;
  }
}
