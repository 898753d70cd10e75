import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ArtifactPort } from '../../state/chat/artifacts';
import { ArtifactPreview } from './artifact-preview';

afterEach(cleanup);

function recordingPort() {
  const calls: string[] = [];
  const store = new Map<string, string>();
  const port: ArtifactPort = {
    set: async (id, html) => {
      calls.push(`set ${id}`);
      store.set(id, html);
    },
    clear: async (id) => {
      calls.push(`clear ${id}`);
      store.delete(id);
    },
  };
  return { port, calls, store };
}

describe('the artifact preview', () => {
  it('sets the document under one id, raises the frame version on each change, clears it', async () => {
    const { port, calls, store } = recordingPort();
    const view = render(<ArtifactPreview html="<p>one</p>" onClose={() => {}} port={port} />);
    const frame = await screen.findByTitle('Preview');
    const id = /^artifact:\/\/localhost\/(artifact-[0-9a-f-]+)\?v=1$/.exec(
      frame.getAttribute('src')!,
    )?.[1];
    expect(id).toBeDefined();
    expect(store.get(id!)).toBe('<p>one</p>');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts');

    await act(async () =>
      view.rerender(<ArtifactPreview html="<p>two</p>" onClose={() => {}} port={port} />),
    );
    expect(screen.getByTitle('Preview').getAttribute('src')).toBe(`artifact://localhost/${id}?v=2`);
    expect(store.get(id!)).toBe('<p>two</p>');

    view.unmount();
    expect(calls).toEqual([`set ${id}`, `set ${id}`, `clear ${id}`]);
    expect(store.size).toBe(0);
  });

  it('shows the host error when the document cannot be set', async () => {
    const port: ArtifactPort = {
      set: () => Promise.reject({ code: 'X', message: 'no store' }),
      clear: async () => {},
    };
    render(<ArtifactPreview html="<p>x</p>" onClose={() => {}} port={port} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('no store');
    expect(screen.queryByTitle('Preview')).toBeNull();
  });
});
