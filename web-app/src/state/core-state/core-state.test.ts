import { beforeEach, describe, expect, it } from 'vitest';
import { HostEvents } from '../../protocol/events';
import { applyCoreEvent, reportFacts, shownAccelerators, useCoreState } from './core-state';

beforeEach(() => {
  useCoreState.setState(useCoreState.getInitialState(), true);
});

describe('relayed core events', () => {
  it.each([
    [HostEvents.coreSettingsChanged, { theme: 'x' }, { settings: { theme: 'x' } }],
    [
      HostEvents.engineChanged,
      { engine: 'llamacpp', version: 'b1' },
      { engines: { llamacpp: { engine: 'llamacpp', version: 'b1' } } },
    ],
    [
      HostEvents.environmentChanged,
      { id: 'wsl', state: 'ready' },
      { environments: { wsl: { id: 'wsl', state: 'ready' } } },
    ],
    [
      HostEvents.remoteAccessStatus,
      { running: true, url: 'https://r' },
      { remoteAccess: { running: true, url: 'https://r' } },
    ],
    [
      HostEvents.litertLmAccelerators,
      { accelerators: ['gpu'] },
      { accelerators: { 'litert-lm': { accelerators: ['gpu'] } } },
    ],
    [
      HostEvents.foundryLocalAccelerators,
      { accelerators: ['npu'] },
      { accelerators: { 'foundry-local': { accelerators: ['npu'] } } },
    ],
  ])('%s is applied to its store', (event, payload, expected) => {
    applyCoreEvent(event, payload);
    expect(useCoreState.getState()).toMatchObject(expected);
  });

  it('keeps the newest report of each operation and drops an older revision', () => {
    applyCoreEvent(HostEvents.environmentOperation, { operation_id: 'op', revision: 3, s: 'b' });
    applyCoreEvent(HostEvents.environmentOperation, { operation_id: 'op', revision: 2, s: 'a' });
    applyCoreEvent(HostEvents.environmentOperation, { operation_id: 'other', revision: 1 });
    expect(useCoreState.getState().operations).toEqual({
      op: { operation_id: 'op', revision: 3, s: 'b' },
      other: { operation_id: 'other', revision: 1 },
    });
    applyCoreEvent(HostEvents.environmentOperation, { operation_id: 'op', revision: 4, s: 'c' });
    expect(useCoreState.getState().operations.op).toMatchObject({ s: 'c' });
  });

  it('keeps engines and environments apart by their ids', () => {
    applyCoreEvent(HostEvents.engineChanged, { engine: 'a', n: 1 });
    applyCoreEvent(HostEvents.engineChanged, { engine: 'b', n: 1 });
    applyCoreEvent(HostEvents.engineChanged, { engine: 'a', n: 2 });
    expect(useCoreState.getState().engines).toEqual({
      a: { engine: 'a', n: 2 },
      b: { engine: 'b', n: 1 },
    });
  });

  it.each([
    [HostEvents.coreSettingsChanged, 'text'],
    [HostEvents.remoteAccessStatus, [1, 2]],
    [HostEvents.engineChanged, { version: 'no engine named' }],
    [HostEvents.environmentOperation, { revision: 1 }],
    ['quorix-core://unknown', { id: 'x' }],
  ])('%s with %j changes nothing', (event, payload) => {
    const before = useCoreState.getState();
    applyCoreEvent(event, payload);
    expect(useCoreState.getState()).toEqual(before);
  });
});

describe('reading the reports', () => {
  it.each([
    [
      'plain members in order',
      { status: 'ready', port: 8, gpu: true },
      undefined,
      [
        ['status', 'ready'],
        ['port', '8'],
        ['gpu', 'true'],
      ],
    ],
    [
      'a list of plain values joined',
      { accelerators: ['cpu', 'gpu'] },
      undefined,
      [['accelerators', 'cpu, gpu']],
    ],
    [
      'nested values as JSON',
      { build: { a: 1 }, list: [{ id: 'x' }] },
      undefined,
      [
        ['build', '{"a":1}'],
        ['list', '[{"id":"x"}]'],
      ],
    ],
    [
      'empty members left out',
      { error: null, note: '', status: 'ok' },
      undefined,
      [['status', 'ok']],
    ],
    ['the id it is keyed by left out', { engine: 'mlx', status: 'ok' }, 'mlx', [['status', 'ok']]],
    [
      'another member with the same text kept',
      { engine: 'mlx', backend: 'mlx' },
      'mlx',
      [['backend', 'mlx']],
    ],
    ['an id of something else kept', { id: 'build-3', engine: 'mlx' }, 'mlx', [['id', 'build-3']]],
  ] as [string, Record<string, unknown>, string | undefined, [string, string][]][])(
    '%s',
    (_, report, key, facts) => {
      expect(reportFacts(report, key).map((f) => [f.name, f.value])).toEqual(facts);
    },
  );

  it('has no facts without a report', () => {
    expect(reportFacts(undefined)).toEqual([]);
    expect(reportFacts(null)).toEqual([]);
  });

  it('shows accelerator reports only of runtimes this build offers', () => {
    expect(shownAccelerators({})).toEqual([]);
    applyCoreEvent(HostEvents.foundryLocalAccelerators, { accelerators: ['npu'] });
    expect(shownAccelerators(useCoreState.getState().accelerators)).toEqual([]);
    applyCoreEvent(HostEvents.litertLmAccelerators, { accelerators: ['gpu'] });
    expect(shownAccelerators(useCoreState.getState().accelerators)).toEqual([
      ['litert-lm', { accelerators: ['gpu'] }],
    ]);
    // The report of the runtime not offered is still held as it came.
    expect(useCoreState.getState().accelerators['foundry-local']).toEqual({
      accelerators: ['npu'],
    });
  });
});
