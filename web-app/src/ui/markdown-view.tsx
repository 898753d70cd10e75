import { Fragment, type ReactNode } from 'react';
import { parseMarkdown, type Block, type Inline } from '../state/skills/markdown';

function inlines(spans: Inline[]): ReactNode[] {
  return spans.map((span, i) => {
    switch (span.kind) {
      case 'text':
        return <Fragment key={i}>{span.text}</Fragment>;
      case 'code':
        return <code key={i}>{span.text}</code>;
      case 'strong':
        return <strong key={i}>{inlines(span.children)}</strong>;
      case 'em':
        return <em key={i}>{inlines(span.children)}</em>;
      case 'link':
        return (
          <a key={i} href={span.href} target="_blank" rel="noopener noreferrer">
            {inlines(span.children)}
          </a>
        );
    }
    return null;
  });
}

function block(b: Block, i: number): ReactNode {
  switch (b.kind) {
    case 'heading': {
      const Tag = `h${Math.min(6, b.level + 2)}` as 'h3';
      return <Tag key={i}>{inlines(b.content)}</Tag>;
    }
    case 'paragraph':
      return <p key={i}>{inlines(b.content)}</p>;
    case 'code':
      return (
        <pre key={i} data-language={b.language || undefined}>
          <code>{b.text}</code>
        </pre>
      );
    case 'list': {
      const items = b.items.map((item, j) => <li key={j}>{inlines(item)}</li>);
      return b.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
    }
    case 'quote':
      return <blockquote key={i}>{inlines(b.content)}</blockquote>;
    case 'rule':
      return <hr key={i} />;
  }
  return null;
}

/** Markdown shown as elements; raw HTML in the source stays text. */
export function MarkdownView({ source }: { source: string }) {
  return <div className="markdown">{parseMarkdown(source).map(block)}</div>;
}
