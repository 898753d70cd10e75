/** The longest title a new thread takes from its first message. */
export const THREAD_TITLE_MAX = 60;

/**
 * A thread's title from its first message: the first line that has words, without the Markdown
 * marks around them (headings, quotes, list bullets, emphasis, code ticks, links and images keep
 * only their text), cut to THREAD_TITLE_MAX characters.
 */
export function threadTitleOf(message: string): string {
  const line =
    message
      .split(/\r?\n/)
      .map((l) => l.trim())
      .find((l) => l && !/^(```|~~~)/.test(l) && !/^([-*_]\s*){3,}$/.test(l)) ?? '';
  const text = line
    .replace(/^#{1,6}\s+/, '')
    .replace(/^(>\s*)+/, '')
    .replace(/^([-*+]|\d+[.)])\s+(\[[ xX]\]\s+)?/, '')
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/(\*\*|__)(.+?)\1/g, '$2')
    .replace(/(^|[^\w*])[*_]([^*_\s][^*_]*?)[*_](?=[^\w*]|$)/g, '$1$2')
    .replace(/~~(.+?)~~/g, '$1')
    .replace(/`+([^`]*)`+/g, '$1')
    .replace(/\s+/g, ' ')
    .trim();
  const chars = [...text];
  return chars.length > THREAD_TITLE_MAX
    ? chars.slice(0, THREAD_TITLE_MAX).join('').trimEnd()
    : text;
}
