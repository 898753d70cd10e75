import { describe, expect, it } from 'vitest';
import { THREAD_TITLE_MAX, threadTitleOf } from './thread-title';

describe('the title a thread takes from its first message', () => {
  it.each([
    ['plain words', 'How do I sort a list?', 'How do I sort a list?'],
    ['only the first line', 'First line\nsecond line', 'First line'],
    ['blank lines and a fence before the words', '\n\n```python\nprint(1)\n```', 'print(1)'],
    ['a heading', '## Plan for **Monday**', 'Plan for Monday'],
    ['a quote and a bullet', '> - Check `ls -la` output', 'Check ls -la output'],
    ['a numbered task item', '1. [x] Write _the_ tests', 'Write the tests'],
    [
      'links and images keep their text',
      'See [the guide](https://x.org) ![logo](a.png)',
      'See the guide logo',
    ],
    ['snake_case words stay', 'rename my_var_name please', 'rename my_var_name please'],
    ['a rule line is skipped', '---\nAfter the rule', 'After the rule'],
  ])('%s', (_name, message, title) => {
    expect(threadTitleOf(message)).toBe(title);
  });

  it('is cut to its bound in characters, not bytes', () => {
    const title = threadTitleOf('é'.repeat(100));
    expect([...title]).toHaveLength(THREAD_TITLE_MAX);
  });
});
