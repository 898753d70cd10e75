/**
 * A reply's Markdown as sanitised HTML: parsed by marked, code highlighted by highlight.js,
 * cleaned by DOMPurify. Raw HTML in the source is shown as text; links and code blocks carry
 * the data the reply view acts on (opening through the opener, copying).
 */
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import katex from 'katex';
import 'katex/dist/katex.min.css';
import { Marked, type TokenizerAndRendererExtension, type Tokens } from 'marked';

const LANGUAGES = {
  bash,
  c,
  cpp,
  css,
  diff,
  go,
  java,
  javascript,
  json,
  markdown,
  python,
  rust,
  sql,
  typescript,
  xml,
  yaml,
};
for (const [name, language] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, language);
hljs.registerAliases(['sh', 'shell', 'zsh'], { languageName: 'bash' });
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' });
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
hljs.registerAliases(['py'], { languageName: 'python' });
hljs.registerAliases(['html', 'svg', 'xhtml'], { languageName: 'xml' });
hljs.registerAliases(['yml'], { languageName: 'yaml' });
hljs.registerAliases(['rs'], { languageName: 'rust' });
hljs.registerAliases(['c++', 'hpp', 'cc'], { languageName: 'cpp' });

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/** The highlighted HTML of a code block; an unknown language stays plain text. */
export function highlightCode(text: string, lang: string | undefined): string {
  const name = (lang ?? '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  if (name && hljs.getLanguage(name)) {
    return hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
  }
  return escapeHtml(text);
}

/** Typeset TeX; a formula KaTeX cannot read is shown as its source, marked as an error. */
export function renderMath(tex: string, display: boolean): string {
  return katex.renderToString(tex, {
    displayMode: display,
    throwOnError: false,
    output: 'html',
    trust: false,
    strict: 'ignore',
  });
}

interface MathToken extends Tokens.Generic {
  type: 'math';
  raw: string;
  text: string;
  display: boolean;
}

// $$…$$ and \[…\] on lines of their own, or inline; $…$ only when the dollars hug the formula
// and no digit follows the closing one, so that "$5 and $10" stays money.
const BLOCK_MATH = /^(?:\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\])[ \t]*(?:\n|$)/;
const INLINE_MATH =
  /^(?:\$\$([^$]+?)\$\$|\\\(([\s\S]+?)\\\)|\$(?![\s$])((?:\\.|[^\\$\n])+?)(?<![\s\\])\$(?!\d))/;

const mathExtensions: TokenizerAndRendererExtension[] = [
  {
    name: 'math',
    level: 'block',
    start: (src) => src.match(/\$\$|\\\[/)?.index,
    tokenizer(src) {
      const m = BLOCK_MATH.exec(src);
      if (!m) return undefined;
      return { type: 'math', raw: m[0], text: (m[1] ?? m[2] ?? '').trim(), display: true };
    },
    renderer: (token) =>
      `<div class="math-block">${renderMath((token as MathToken).text, true)}</div>`,
  },
  {
    name: 'inlineMath',
    level: 'inline',
    start: (src) => src.match(/\$|\\\(/)?.index,
    tokenizer(src) {
      const m = INLINE_MATH.exec(src);
      if (!m) return undefined;
      const display = m[1] !== undefined;
      return { type: 'inlineMath', raw: m[0], text: (m[1] ?? m[2] ?? m[3] ?? '').trim(), display };
    },
    renderer: (token) => renderMath((token as MathToken).text, (token as MathToken).display),
  },
];

const marked = new Marked({
  gfm: true,
  extensions: mathExtensions,
  breaks: false,
  renderer: {
    code({ text, lang }: Tokens.Code) {
      const name = (lang ?? '').trim().split(/\s+/)[0] ?? '';
      const label = name ? `<span class="code-lang">${escapeHtml(name)}</span>` : '';
      const cls = name
        ? ` class="hljs language-${escapeHtml(name.toLowerCase())}"`
        : ' class="hljs"';
      return (
        `<div class="code-block">` +
        `<div class="code-head">${label}<button type="button" class="btn btn-plain code-copy" data-copy-code="">Copy code</button></div>` +
        `<pre><code${cls}>${highlightCode(text, name)}</code></pre></div>`
      );
    },
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
  },
});

const ALLOWED_URL = /^(?:https?:|mailto:|#)/i;

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') ?? '';
        if (!ALLOWED_URL.test(href)) node.removeAttribute('href');
        node.setAttribute('rel', 'noopener noreferrer');
        node.setAttribute('target', '_blank');
      }
      // Pictures from the web are not fetched behind the user's back; their text stays.
      if (node.tagName === 'IMG') {
        const src = node.getAttribute('src') ?? '';
        if (!/^data:image\//i.test(src)) node.removeAttribute('src');
      }
    });
  }
  return DOMPurify;
}

/** Sanitised HTML of a Markdown text. */
export function renderMarkdown(source: string): string {
  // The renderer ends each block with a line break; the last one would end the shown text.
  const html = marked.parse(source, { async: false }).trimEnd();
  return purifier().sanitize(html, {
    // KaTeX draws roots, arrows and braces as SVG.
    USE_PROFILES: { html: true, svg: true },
    ADD_ATTR: ['target', 'data-copy-code'],
    FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select', 'iframe'],
  });
}

const cache = new Map<string, string>();
const CACHE_LIMIT = 2_000;

/** renderMarkdown with a cache, so that a long thread renders each finished message once. */
export function renderMarkdownCached(source: string): string {
  const hit = cache.get(source);
  if (hit !== undefined) return hit;
  const html = renderMarkdown(source);
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value!);
  cache.set(source, html);
  return html;
}

/** The HTML documents or fragments of a reply that can be previewed: its html code blocks. */
export function htmlArtifacts(source: string): string[] {
  const out: string[] = [];
  const trimmed = source.trim();
  if (/^<!doctype html|^<html[\s>]/i.test(trimmed)) return [trimmed];
  const fence = /(^|\n)(```|~~~)[ \t]*html[^\n]*\n([\s\S]*?)(?:\n\2[ \t]*(?=\n|$)|$)/gi;
  for (const m of source.matchAll(fence)) {
    const body = m[3] ?? '';
    if (body.trim()) out.push(body);
  }
  return out;
}
