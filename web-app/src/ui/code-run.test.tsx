import { cleanup, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { serviceHub } from '../state/services/hub';
import { CodeRuns, codeBlocks } from './code-run';

describe('codeBlocks', () => {
  it.each([
    ['a shell block', 'Try:\n```sh\necho hi\n```\n', [{ language: 'shell', source: 'echo hi' }]],
    [
      'two blocks and an info string with more words',
      '```Python title="x"\nprint(1)\nprint(2)\n```\ntext\n~~~js\nconsole.log(1)\n~~~',
      [
        { language: 'python', source: 'print(1)\nprint(2)' },
        { language: 'javascript', source: 'console.log(1)' },
      ],
    ],
    ['an unknown language', '```text\nplain\n```', [{ language: null, source: 'plain' }]],
    [
      'a fence of four closes only with four',
      '````sh\n```\nls\n````',
      [{ language: 'shell', source: '```\nls' }],
    ],
    ['an unclosed fence is no block', '```sh\necho never', []],
    ['inline code is no block', 'run `echo hi` now', []],
  ])('%s', (_name, text, expected) => {
    expect(codeBlocks(text)).toEqual(expected);
  });
});

describe('CodeRuns outside the shell', () => {
  it('says once why nothing can run', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await serviceHub().initialize(undefined, false);
    render(<CodeRuns threadId="t" text={'```sh\necho hi\n```\n```py\nprint(1)\n```'} />);
    await screen.findByText('Running commands is not available on this platform');
    expect(screen.queryByRole('button', { name: 'Run code' })).toBeNull();
    expect(screen.getAllByText('Running commands is not available on this platform')).toHaveLength(
      1,
    );
    cleanup();
  });
});
