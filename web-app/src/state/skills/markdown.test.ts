import { describe, expect, it } from 'vitest';
import { parseInline, parseMarkdown } from './markdown';

describe('the skill instructions reader', () => {
  it('reads the blocks of a typical skill', () => {
    const blocks = parseMarkdown(
      '# Title\n\nRun `run.sh` **first**,\nthen *check*.\n\n- one\n- two\n\n1. a\n2) b\n\n```sh\necho <b>\n```\n> note\n\n---',
    );
    expect(blocks.map((b) => b.kind)).toEqual([
      'heading',
      'paragraph',
      'list',
      'list',
      'code',
      'quote',
      'rule',
    ]);
    expect(blocks[1]).toEqual({
      kind: 'paragraph',
      content: [
        { kind: 'text', text: 'Run ' },
        { kind: 'code', text: 'run.sh' },
        { kind: 'text', text: ' ' },
        { kind: 'strong', children: [{ kind: 'text', text: 'first' }] },
        { kind: 'text', text: ', then ' },
        { kind: 'em', children: [{ kind: 'text', text: 'check' }] },
        { kind: 'text', text: '.' },
      ],
    });
    expect(blocks[3]).toMatchObject({ kind: 'list', ordered: true });
    expect(blocks[4]).toEqual({ kind: 'code', language: 'sh', text: 'echo <b>' });
  });

  it.each([
    ['[site](https://example.org/a)', { kind: 'link', href: 'https://example.org/a' }],
    ['[mail](mailto:a@b.c)', { kind: 'link', href: 'mailto:a@b.c' }],
    ['[x](javascript:alert(1))', { kind: 'text' }],
    ['[x](data:text/html,hi)', { kind: 'text', text: 'x' }],
    ['<script>alert(1)</script>', { kind: 'text', text: '<script>alert(1)</script>' }],
  ])('keeps only safe links and leaves HTML as text: %s', (source, first) => {
    expect(parseInline(source)[0]).toMatchObject(first);
  });

  it('keeps an unclosed fence to the end and unmatched marks as text', () => {
    expect(parseMarkdown('```\ncode')).toEqual([{ kind: 'code', language: '', text: 'code' }]);
    expect(parseInline('a * b _ c `d')).toEqual([{ kind: 'text', text: 'a * b _ c `d' }]);
  });
});
