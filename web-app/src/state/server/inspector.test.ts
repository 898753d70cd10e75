import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../../tests/helpers/fake-bridge';
import { create as createCore } from '../services/shell/core';
import { create as createEvents } from '../services/shell/events';
import { RequestInspector, type InspectorView } from './inspector';

afterEach(() => removeFakeBridge());

describe('request inspector', () => {
  it('subscribes to its three events before it switches the inspector on, and cleans up', async () => {
    const bridge = installFakeBridge();
    bridge.on('set_api_inspector_enabled', () => null);
    bridge.on('clear_api_request_log', () => null);
    bridge.on('get_api_request_log', () => ({
      records: [
        { request_id: 'a', path: '/v1/models' },
        { request_id: 'b', path: '/v1/chat/completions' },
      ],
      in_flight: 1,
      dropped_events: 2,
    }));
    const views: InspectorView[] = [];
    const inspector = new RequestInspector(createEvents(), createCore(), (v) => views.push(v));
    await inspector.start();
    expect(bridge.timeline).toEqual([
      'listen:api-inspector://request-started',
      'listen:api-inspector://request-progress',
      'listen:api-inspector://request-finished',
      'invoke:set_api_inspector_enabled',
      'invoke:get_api_request_log',
    ]);
    expect(bridge.callsOf('set_api_inspector_enabled')[0]!.args).toEqual({ enabled: true });
    expect(views.at(-1)!.records.map((r) => r.request_id)).toEqual(['b', 'a']);
    expect(views.at(-1)!.inFlight).toBe(1);

    bridge.fire('api-inspector://request-started', { request_id: 'c', path: '/v1/embeddings' });
    bridge.fire('api-inspector://request-finished', { request_id: 'c', status: 200 });
    expect(views.at(-1)!.records[0]).toEqual({
      request_id: 'c',
      path: '/v1/embeddings',
      status: 200,
    });

    await inspector.clear();
    expect(views.at(-1)!.records).toEqual([]);
    expect(bridge.timeline.at(-1)).toBe('invoke:clear_api_request_log');

    await inspector.stop();
    expect(bridge.callsOf('set_api_inspector_enabled')[1]!.args).toEqual({ enabled: false });
    expect(bridge.listenerCount()).toBe(0);
  });
});
