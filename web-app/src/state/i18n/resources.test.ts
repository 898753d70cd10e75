import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { RESOURCES } from './i18n';
import { LOCALES, namespacesOf } from './locales';
import { translate } from './translate';

const SRC = join(__dirname, '..', '..');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe('translation files', () => {
  it('ship 14 locales with their namespaces, 328 files in all', () => {
    expect(Object.keys(RESOURCES).sort()).toEqual(LOCALES.map((l) => l.code).sort());
    let files = 0;
    for (const { code } of LOCALES) {
      expect(Object.keys(RESOURCES[code]!).sort()).toEqual(namespacesOf(code).sort());
      files += Object.keys(RESOURCES[code]!).length;
    }
    expect(files).toBe(328);
    expect(namespacesOf('en')).toHaveLength(32);
    expect(namespacesOf('ru')).toHaveLength(31);
    expect(namespacesOf('ja')).toHaveLength(22);
    expect(namespacesOf('pl')).toHaveLength(21);
  });

  it('translate every common text in every locale', () => {
    const english = Object.keys(RESOURCES.en!.common!).filter((k) => !/_(one|other)$/.test(k));
    for (const { code } of LOCALES) {
      const common = RESOURCES[code]!.common!;
      for (const key of english) {
        expect(typeof common[key], `${code}:${key}`).toBe('string');
        if (code !== 'en') expect(common[key], `${code}:${key}`).not.toBe('');
      }
    }
  });

  it('have an English text for every literal key the pages use', () => {
    const missing: string[] = [];
    for (const file of sourceFiles(join(SRC, 'app')).concat(sourceFiles(join(SRC, 'ui')))) {
      const text = readFileSync(file, 'utf8');
      for (const match of text.matchAll(/\bt\(\s*'([^'$]+)'/g)) {
        const key = match[1]!;
        const found = translate(RESOURCES, 'en', key, { defaultValue: '\u0000' }, () => {});
        const plural = translate(
          RESOURCES,
          'en',
          key,
          { count: 2, defaultValue: '\u0000' },
          () => {},
        );
        if (found === '\u0000' && plural === '\u0000') missing.push(`${key} (${file})`);
      }
    }
    expect(missing).toEqual([]);
  });
});
