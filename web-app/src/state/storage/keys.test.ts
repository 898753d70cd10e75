import { describe, expect, it } from 'vitest';
import { OBSOLETE_KEYS, STORE_KEYS, composerDraftKey, removeObsoleteKeys } from './keys';

describe('local-storage keys', () => {
  it('lists 55 store keys besides the draft prefix, each once', () => {
    expect(new Set(STORE_KEYS).size).toBe(STORE_KEYS.length);
    expect(STORE_KEYS).toHaveLength(55);
    expect(composerDraftKey('t1')).toBe('composer-draft:t1');
  });

  it('removes the obsolete keys and nothing else', () => {
    for (const key of OBSOLETE_KEYS) localStorage.setItem(key, '1');
    localStorage.setItem('setting-general', '{}');
    removeObsoleteKeys();
    for (const key of OBSOLETE_KEYS) expect(localStorage.getItem(key)).toBeNull();
    expect(localStorage.getItem('setting-general')).toBe('{}');
  });
});
