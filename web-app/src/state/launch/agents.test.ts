import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { PROXY_DEFAULTS } from '../stores/proxy-settings';
import {
  agentById,
  configureArgs,
  connectedIds,
  parseContextLength,
  serverUrl,
  shortProxy,
  terminalCommand,
  type AgentId,
} from './agents';

const server = { serverHost: '0.0.0.0', serverPort: 1337, apiPrefix: '/v1', apiKey: '' };
const spec = (id: AgentId) => agentById(id)!;

describe('the server address agents get', () => {
  it.each([
    ['0.0.0.0', 'codex', 'http://127.0.0.1:1337/v1'],
    ['::', 'codex', 'http://127.0.0.1:1337/v1'],
    ['::1', 'codex', 'http://[::1]:1337/v1'],
    ['192.168.1.4', 'opencode', 'http://192.168.1.4:1337/v1'],
    ['0.0.0.0', 'claude-code', 'http://127.0.0.1:1337'],
  ] as const)('host %s for %s is %s', (host, id, url) => {
    expect(serverUrl({ ...server, serverHost: host }, id)).toBe(url);
  });

  it('builds the configure arguments, leaving out what is empty', () => {
    expect(configureArgs(spec('codex'), server, { model: ' m1 ' })).toEqual({
      apiUrl: 'http://127.0.0.1:1337/v1',
      model: 'm1',
    });
    expect(
      configureArgs(
        spec('claude-code'),
        { ...server, apiKey: 'sk-1' },
        {
          model: '',
          contextLength: 8192,
        },
      ),
    ).toEqual({ apiUrl: 'http://127.0.0.1:1337', apiKey: 'sk-1', contextLength: 8192 });
  });
});

describe('the short proxy object', () => {
  it('is absent when off or without an address, and trims what the host expects trimmed', () => {
    expect(shortProxy({ ...PROXY_DEFAULTS, proxyUrl: 'http://p:8080' })).toBeUndefined();
    expect(shortProxy({ ...PROXY_DEFAULTS, proxyEnabled: true, proxyUrl: '  ' })).toBeUndefined();
    expect(
      shortProxy({
        ...PROXY_DEFAULTS,
        proxyEnabled: true,
        proxyUrl: ' http://p:8080 ',
        proxyUsername: ' me ',
        proxyPassword: ' pw ',
        noProxy: ' a.lan, b.lan ',
      }),
    ).toEqual({ url: 'http://p:8080', username: 'me', password: ' pw ', no_proxy: 'a.lan, b.lan' });
    expect(shortProxy({ ...PROXY_DEFAULTS, proxyEnabled: true, proxyUrl: 'http://p' })).toEqual({
      url: 'http://p',
    });
  });
});

describe('the terminal command', () => {
  it.each([
    ['claude-code', {}, undefined, 'claude'],
    ['claude-code', {}, '/opt/my claude', `'/opt/my claude'`],
    ['dsh', {}, undefined, 'dsh web'],
    ['copilot', { model: '' }, undefined, 'copilot'],
    ['copilot', { model: 'm' }, undefined, `'copilot' '--model' 'quorix-chat/m'`],
    ['kilo', { model: 'm' }, undefined, `'kilo' '--model' 'quorix/m'`],
    ['codex', {}, undefined, `'codex' '--profile' 'quorix-chat'`],
    [
      'openhands',
      { model: 'm' },
      undefined,
      `LLM_MODEL='openai/m' LLM_BASE_URL='http://127.0.0.1:1337/v1' LLM_API_KEY='quorix' 'openhands' '--override-with-envs'`,
    ],
    [
      'poolside',
      { model: '', contextLength: 4096 },
      undefined,
      `POOLSIDE_STANDALONE_BASE_URL='http://127.0.0.1:1337/v1' POOLSIDE_API_KEY='quorix' POOLSIDE_STANDALONE_MODEL='' POOLSIDE_STANDALONE_CONTEXT_LENGTH='4096' 'pool'`,
    ],
  ] as const)('%s %j %s: %s', (id, choice, path, text) => {
    expect(terminalCommand(spec(id), server, { model: '', ...choice }, path)).toBe(text);
  });

  it('runs OpenClaw in its terminal UI only when the gateway runs', () => {
    expect(terminalCommand(spec('openclaw'), server, { model: '' }, undefined, true)).toBe(
      'openclaw tui',
    );
    expect(terminalCommand(spec('openclaw'), server, { model: '' }, undefined, false)).toBe(
      'openclaw chat',
    );
  });

  describe('run by bash', () => {
    const dir = mkdtempSync(join(tmpdir(), 'qc-launch-'));
    afterAll(() => rmSync(dir, { recursive: true, force: true }));
    // Prints its arguments and the variables the terminal set, one per line.
    const fake = join(dir, "it's goose");
    writeFileSync(
      fake,
      '#!/bin/sh\nfor a in "$@"; do echo "arg=$a"; done\nenv | grep -E "^(GOOSE|OPENAI)_" | sort\n',
    );
    chmodSync(fake, 0o755);

    // As the terminal runs it: evaluated, then the shell carries on so the window stays open.
    it('hands every value over unchanged, quotes and dollars included, and returns', () => {
      const text = terminalCommand(
        spec('goose'),
        { ...server, apiKey: `k'ey $HOME \`x\`` },
        { model: `m"o'd$1`, contextLength: 100_000 },
        fake,
      );
      const out = execFileSync('bash', ['-c', 'eval "$CMD"; echo shell-again'], {
        encoding: 'utf8',
        env: { PATH: '/usr/bin:/bin', CMD: text },
      });
      expect(out.split('\n').filter(Boolean)).toEqual([
        'arg=session',
        'GOOSE_CONTEXT_LIMIT=100000',
        'GOOSE_MAX_TOKENS=8192',
        `GOOSE_MODEL=m"o'd$1`,
        'GOOSE_PROVIDER=openai',
        `OPENAI_API_KEY=k'ey $HOME \`x\``,
        'OPENAI_BASE_URL=http://127.0.0.1:1337/v1',
        'shell-again',
      ]);
    });
  });
});

describe('connected agents', () => {
  it('adds only the agents detection cannot see from what the page remembers', () => {
    const ids = connectedIds(['codex'], ['goose', 'claude-code', 'cline']);
    expect([...ids].sort()).toEqual(['cline', 'codex', 'goose']);
  });

  it.each([
    ['', { valid: true }],
    [' 8192 ', { valid: true, value: 8192 }],
    ['0', { valid: false }],
    ['1.5', { valid: false }],
    ['abc', { valid: false }],
  ] as const)('context length %j', (text, result) => {
    expect(parseContextLength(text)).toEqual(result);
  });
});
