import { describe, expect, it } from 'vitest';
import {
  MASK,
  describeEntries,
  entryFromForm,
  formFromEntry,
  parseDocument,
  type Entry,
} from './connectors';

const doc = parseDocument(
  JSON.stringify({
    mcpServers: {
      fs: {
        command: 'npx',
        args: ['-y', 'pkg@1', '/a b', 7],
        env: { KEY: 'secret', N: 1 },
        timeout: 12,
      },
      remote: { type: 'http', url: 'https://h/mcp', headers: { Authorization: 'Bearer x' } },
      off: { command: 'uvx', active: false, timeout: 1.5 },
      bare: { url: 'https://x/mcp' },
    },
    mcpSettings: { toolCallTimeoutSeconds: 30 },
  }),
);

describe('describeEntries', () => {
  it('shows the command line or URL, names of secrets only, timeout and the switch', () => {
    const views = describeEntries(doc);
    expect(views.map((v) => v.name)).toEqual(['bare', 'fs', 'off', 'remote']);
    const fs = views[1]!;
    expect(fs.target).toBe("npx -y pkg@1 '/a b'");
    expect(fs.envNames).toEqual(['KEY']);
    expect(JSON.stringify(views)).not.toContain('secret');
    expect(JSON.stringify(views)).not.toContain('Bearer');
    expect(fs.timeout).toBe(12);
    expect(views[2]).toMatchObject({ active: false, timeout: null });
    expect(views[3]).toMatchObject({
      transport: 'http',
      target: 'https://h/mcp',
      headerNames: ['Authorization'],
    });
    expect(views[0]).toMatchObject({ transport: 'stdio', target: 'https://x/mcp' });
  });
});

describe('entryFromForm', () => {
  const fs = doc.mcpServers.fs as Entry;
  it('keeps masked values and unknown keys', () => {
    const form = formFromEntry('fs', { ...fs, official: true });
    expect(form.env).toBe(`KEY=${MASK}`);
    const entry = entryFromForm({ ...form, env: `${form.env}\nNEW=v` }, { ...fs, official: true });
    expect(entry).toMatchObject({
      command: 'npx',
      args: ['-y', 'pkg@1', '/a b'],
      env: { KEY: 'secret', NEW: 'v' },
      official: true,
      timeout: 12,
    });
  });
  it.each([
    [{ command: '' }, 'A local server needs a command'],
    [{ env: 'NOEQUALS' }, 'Invalid environment line: NOEQUALS'],
    [{ timeout: '2.5' }, 'The time-out is a whole number of seconds'],
    [{ transport: 'http' as const, url: ' ' }, 'A remote server needs a URL'],
  ])('refuses %o', (change, error) => {
    expect(entryFromForm({ ...formFromEntry('fs', fs), ...change }, fs)).toBe(error);
  });
  it('writes a new entry switched off', () => {
    const entry = entryFromForm(
      { ...formFromEntry('n', undefined), transport: 'sse', url: 'http://127.0.0.1:1/sse' },
      undefined,
    );
    expect(entry).toEqual({
      type: 'sse',
      url: 'http://127.0.0.1:1/sse',
      headers: {},
      active: false,
    });
  });
});
