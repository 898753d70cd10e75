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

describe('math in Markdown', () => {
  it.each([
    ['inline dollars', 'Euler: $e^{i\\pi} + 1 = 0$.', 1, false],
    ['inline parentheses', 'Area \\(\\pi r^2\\) here', 1, false],
    ['a block of dollars', 'Sum:\n\n$$\n\\sum_{k=1}^n k\n$$\n', 1, true],
    ['a block of brackets', '\\[\\frac{a}{b}\\]', 1, true],
  ])('typesets %s', (_name, source, count, display) => {
    const html = renderMarkdown(source);
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect(doc.querySelectorAll('.katex')).toHaveLength(count);
    expect(doc.querySelectorAll('.katex-display').length > 0).toBe(display);
  });

  it.each([
    ['money', 'It costs $5 and $10 more.'],
    ['a code span', 'Use `$x$` in TeX.'],
    ['a code block', '```\n$$x$$\n```'],
  ])('leaves %s alone', (_name, source) => {
    expect(renderMarkdown(source)).not.toContain('katex');
  });

  it('draws a root with its SVG, and shows a broken formula as its source', () => {
    const root = new DOMParser().parseFromString(renderMarkdown('$\\sqrt{2}$'), 'text/html');
    expect(root.querySelector('.katex svg path')).not.toBeNull();
    const broken = renderMarkdown('$\\frac{1$');
    expect(broken).toContain('katex-error');
    expect(broken).not.toContain('<script');
  });
});
