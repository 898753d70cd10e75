import { memo, useMemo, type MouseEvent } from 'react';
import { service } from '../../state/services/hub';
import { renderMarkdown, renderMarkdownCached } from './markdown';

async function copyText(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

/** What a click inside rendered Markdown does: links open outside the page, code is copied. */
function onMarkdownClick(event: MouseEvent<HTMLDivElement>) {
  const target = event.target as HTMLElement;
  const copy = target.closest<HTMLElement>('[data-copy-code]');
  if (copy) {
    event.preventDefault();
    const code = copy.closest('.code-block')?.querySelector('code')?.textContent ?? '';
    void copyText(code).then(
      () => {
        copy.textContent = 'Copied';
        copy.dataset.copied = 'true';
      },
      (error: unknown) => console.warn('[chat] could not copy the code:', error),
    );
    return;
  }
  const link = target.closest<HTMLAnchorElement>('a[href]');
  if (link) {
    event.preventDefault();
    const href = link.getAttribute('href') ?? '';
    if (href.startsWith('#')) return;
    service('opener')
      .openUrl(href)
      .catch((error: unknown) => console.warn('[chat] could not open the link:', error));
  }
}

/**
 * A reply's Markdown. A finished message is rendered once per text (cached); a streaming one
 * is rendered anew as it grows.
 */
export const MarkdownReply = memo(function MarkdownReply({
  source,
  streaming = false,
}: {
  source: string;
  streaming?: boolean;
}) {
  const html = useMemo(
    () => (streaming ? renderMarkdown(source) : renderMarkdownCached(source)),
    [source, streaming],
  );
  return (
    <div
      className="markdown message-text"
      onClick={onMarkdownClick}
      // Sanitised by DOMPurify in renderMarkdown.
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});

export { copyText };
