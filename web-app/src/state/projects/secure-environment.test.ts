import { describe, expect, it } from 'vitest';
import {
  addFolder,
  environmentOf,
  mcpServerNames,
  removeFolder,
  toggleServer,
  type SecureEnvironment,
} from './secure-environment';

describe('secure environments', () => {
  it('read a project’s entry from the listed map, or nothing', () => {
    const listed = {
      p: { folders: [{ path: '/a', canEdit: true }], network: true, allowedMcpServers: ['x'] },
    };
    expect(environmentOf(listed, 'p')).toEqual(listed.p);
    expect(environmentOf(listed, 'q')).toBeNull();
    expect(environmentOf(listed, 'constructor')).toBeNull();
    expect(environmentOf({ p: { folders: [] } }, 'p')).toEqual({
      folders: [],
      network: false,
      allowedMcpServers: [],
    });
  });

  it('take the server names of the MCP configuration, as text or object', () => {
    expect(mcpServerNames('{"mcpServers":{"b":{},"a":{}}}')).toEqual(['b', 'a']);
    expect(mcpServerNames({ mcpServers: { exa: {} } })).toEqual(['exa']);
    expect(mcpServerNames('not json')).toEqual([]);
  });

  it('keep folders once, in order, and servers in the configuration’s order', () => {
    let env: SecureEnvironment = { folders: [], network: false, allowedMcpServers: ['custom'] };
    env = addFolder(addFolder(addFolder(env, ' /a '), '/b'), '/a');
    expect(env.folders.map((f) => f.path)).toEqual(['/a', '/b']);
    expect(removeFolder(env, 0).folders.map((f) => f.path)).toEqual(['/b']);
    env = toggleServer(toggleServer(env, 'z', true, ['z', 'y']), 'y', true, ['z', 'y']);
    expect(env.allowedMcpServers).toEqual(['z', 'y', 'custom']);
    expect(toggleServer(env, 'custom', false, ['z', 'y']).allowedMcpServers).toEqual(['z', 'y']);
  });
});
