import { describe, expect, it } from 'vitest';
import { htmlArtifacts, renderMarkdown } from './markdown';

function dom(source: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = renderMarkdown(source);
  return div;
}

describe('reply Markdown', () => {
  it('renders headings, lists, tables, links and highlighted code', () => {
    const el = dom(
      [
        '## Plan',
        '',
        '1. one',
        '2. two',
        '',
        '| a | b |',
        '|---|---|',
        '| 1 | 2 |',
        '',
        'See [docs](https://example.org/x).',
        '',
        '```python',
        'def f(): return "s"',
        '```',
      ].join('\n'),
    );
    expect(el.querySelector('h2')?.textContent).toBe('Plan');
    expect([...el.querySelectorAll('ol li')].map((li) => li.textContent)).toEqual(['one', 'two']);
    expect(el.querySelector('table td')?.textContent).toBe('1');
    const link = el.querySelector('a')!;
    expect(link.getAttribute('href')).toBe('https://example.org/x');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    const code = el.querySelector('.code-block code.language-python')!;
    expect(code.querySelector('.hljs-keyword')?.textContent).toBe('def');
    expect(code.querySelector('.hljs-string')?.textContent).toBe('"s"');
    expect(code.textContent).toBe('def f(): return "s"');
    expect(el.querySelector('.code-block [data-copy-code]')).not.toBeNull();
  });

  it.each([
    ['raw script', '<script>window.x=1</script>hi', 'script'],
    ['an event handler', '<img src=x onerror="window.x=1">', 'img[onerror]'],
    ['a script link', '[go](javascript:alert(1))', 'a[href]'],
    ['a frame', '<iframe src="https://e.org"></iframe>', 'iframe'],
    ['a remote picture', '![p](https://tracker.example/p.png)', 'img[src]'],
  ])('leaves no active content from %s', (_name, source, selector) => {
    const el = dom(source);
    expect(el.querySelector(selector)).toBeNull();
  });

  it('shows raw HTML of the source as text', () => {
    expect(dom('a <b>bold</b> word').textContent).toContain('<b>bold</b>');
  });

  it('keeps an unknown language as plain escaped text', () => {
    const el = dom('```nolang\n<tag> & more\n```');
    expect(el.querySelector('code')?.textContent).toBe('<tag> & more');
    expect(el.querySelector('code span')).toBeNull();
  });
});

describe('HTML artifacts of a reply', () => {
  it.each([
    [
      'a whole page',
      '<!DOCTYPE html><html><body>x</body></html>',
      ['<!DOCTYPE html><html><body>x</body></html>'],
    ],
    [
      'html blocks',
      'one\n```html\n<p>a</p>\n```\nand\n```HTML\n<p>b</p>\n```',
      ['<p>a</p>', '<p>b</p>'],
    ],
    ['a block still streaming', 'x\n```html\n<p>par', ['<p>par']],
    ['other code only', '```js\nx\n```', []],
    ['an empty block', '```html\n\n```', []],
  ])('%s', (_name, source, expected) => {
    expect(htmlArtifacts(source)).toEqual(expected);
  });
});
