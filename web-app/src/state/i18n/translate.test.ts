import { describe, expect, it, vi } from 'vitest';
import { translate, type Resources } from './translate';

const resources: Resources = {
  en: {
    common: {
      save: 'Save',
      onlyEnglish: 'English only',
      files: 'files',
      files_one: 'one file',
      files_other: '{{count}} files',
      threads: '{{count}} threads',
      nested: { deep: { leaf: 'Leaf' } },
      hello: 'Hello {{name}}, you have {{ count }} new {{what}}',
    },
    chat: { title: 'Chat', send: 'Send' },
  },
  fr: {
    common: { save: 'Enregistrer', files_one: 'un fichier', files_other: '{{count}} fichiers' },
    chat: { title: 'Discussion' },
  },
  pl: {
    common: {
      files_one: '{{count}} plik',
      files_few: '{{count}} pliki',
      files_many: '{{count}} plików',
    },
  },
};

describe('translation lookup', () => {
  interface Case {
    name: string;
    language: string;
    key: string;
    options?: Record<string, unknown>;
    expected: string;
    logged?: string;
  }
  const cases: Case[] = [
    { name: 'key of the common namespace', language: 'fr', key: 'save', expected: 'Enregistrer' },
    { name: 'namespaced key', language: 'fr', key: 'chat:title', expected: 'Discussion' },
    { name: 'dotted path', language: 'en', key: 'nested.deep.leaf', expected: 'Leaf' },
    { name: 'present only in English', language: 'fr', key: 'chat:send', expected: 'Send' },
    {
      name: 'English only, common namespace',
      language: 'ru',
      key: 'onlyEnglish',
      expected: 'English only',
    },
    {
      name: 'missing everywhere shows the key and logs',
      language: 'fr',
      key: 'chat:nothing.here',
      expected: 'chat:nothing.here',
      logged: 'Translation missing for key: chat:nothing.here',
    },
    {
      name: 'missing everywhere with a default value',
      language: 'fr',
      key: 'nope',
      options: { defaultValue: 'Fallback {{x}}', x: 1 },
      expected: 'Fallback 1',
    },
    {
      name: 'count 1 in English takes the _one form',
      language: 'en',
      key: 'files',
      options: { count: 1 },
      expected: 'one file',
    },
    {
      name: 'count 1 without a _one form takes the plain key',
      language: 'en',
      key: 'threads',
      options: { count: 1 },
      expected: '1 threads',
    },
    {
      name: 'count 5 in English takes _other',
      language: 'en',
      key: 'files',
      options: { count: 5 },
      expected: '5 files',
    },
    {
      name: 'Polish few',
      language: 'pl',
      key: 'files',
      options: { count: 3 },
      expected: '3 pliki',
    },
    {
      name: 'Polish many',
      language: 'pl',
      key: 'files',
      options: { count: 5 },
      expected: '5 plików',
    },
    {
      name: 'a plural form missing in the language falls back to English with its own rules',
      language: 'pl',
      key: 'files',
      options: { count: 1.5 },
      expected: '1.5 files',
    },
    {
      name: 'placeholders without a value stay as written',
      language: 'en',
      key: 'hello',
      options: { name: 'Ada', count: 2 },
      expected: 'Hello Ada, you have 2 new {{what}}',
    },
    {
      name: 'an unknown language falls back to English',
      language: 'xx',
      key: 'save',
      expected: 'Save',
    },
    {
      name: 'a path ending on an object is missing',
      language: 'en',
      key: 'nested.deep',
      expected: 'nested.deep',
      logged: 'Translation missing for key: nested.deep',
    },
  ];
  it.each(cases)('$name', ({ language, key, options, expected, logged }) => {
    const log = vi.fn();
    expect(translate(resources, language, key, options, log)).toBe(expected);
    if (logged) expect(log).toHaveBeenCalledWith(logged);
    else expect(log).not.toHaveBeenCalled();
  });
});
