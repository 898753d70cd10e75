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
        {
          id: 'a',
          seq: 0,
          endpoint: 'models',
          method: 'GET',
          model_id: null,
          done: true,
          status: 200,
        },
        {
          id: 'b',
          seq: 1,
          endpoint: 'chat/completions',
          method: 'POST',
          model_id: 'm',
          done: false,
        },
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
    expect(views.at(-1)!.records.map((r) => r.id)).toEqual(['b', 'a']);
    expect(views.at(-1)!.inFlight).toBe(1);

    // The events as the host sends them: the same id and seq, the finish adding its fields.
    bridge.fire('api-inspector://request-started', {
      id: 'c',
      seq: 2,
      endpoint: 'embeddings',
      model_id: 'e',
    });
    bridge.fire('api-inspector://request-finished', {
      id: 'c',
      seq: 2,
      done: true,
      status: 200,
      duration_ms: 12,
    });
    expect(views.at(-1)!.records.map((r) => r.id)).toEqual(['c', 'b', 'a']);
    expect(views.at(-1)!.records[0]).toEqual({
      id: 'c',
      seq: 2,
      endpoint: 'embeddings',
      model_id: 'e',
      done: true,
      status: 200,
      duration_ms: 12,
    });

    await inspector.clear();
    expect(views.at(-1)!.records).toEqual([]);
    expect(bridge.timeline.at(-1)).toBe('invoke:clear_api_request_log');

    await inspector.stop();
    expect(bridge.callsOf('set_api_inspector_enabled')[1]!.args).toEqual({ enabled: false });
    expect(bridge.listenerCount()).toBe(0);
  });
});
