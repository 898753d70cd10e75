import { describe, expect, it, vi } from 'vitest';
import { applyHostStoreChange, onHostStoreChange } from './store-changes';

const change = (path: string, key = 'nonce_seed') => ({
  path,
  resourceId: 4,
  key,
  value: 'seed',
  exists: true,
});

describe('changes of the shell key-value files', () => {
  it('reach the stores of that file only, until they unregister', () => {
    const updater = vi.fn();
    const other = vi.fn();
    const stop = onHostStoreChange('updater.json', updater);
    onHostStoreChange('other.json', other);
    applyHostStoreChange(change('updater.json'));
    expect(updater).toHaveBeenCalledWith(change('updater.json'));
    expect(other).not.toHaveBeenCalled();
    stop();
    applyHostStoreChange(change('updater.json'));
    expect(updater).toHaveBeenCalledTimes(1);
  });

  it('go on to the next store when one fails, and ignore a malformed payload', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const second = vi.fn();
    onHostStoreChange('a.json', () => {
      throw new Error('broken');
    });
    onHostStoreChange('a.json', second);
    applyHostStoreChange(change('a.json'));
    expect(second).toHaveBeenCalledTimes(1);
    for (const bad of [null, 'a.json', { path: 'a.json' }, { key: 'k' }]) applyHostStoreChange(bad);
    expect(second).toHaveBeenCalledTimes(1);
  });
});
