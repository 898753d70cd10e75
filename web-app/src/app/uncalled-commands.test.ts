import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { HOST_COMMANDS } from '../protocol/commands';

const SRC = join(__dirname, '..');
// Files that name every command without calling one: the generated list and the route table.
const NAMING_ONLY = [
  join(SRC, 'protocol', 'commands.ts'),
  join(SRC, 'state', 'legacy', 'routes.ts'),
];

function pageSources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return pageSources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !NAMING_ONLY.includes(path)
      ? [path]
      : [];
  });
}

const readme = readFileSync(join(SRC, '..', 'README.md'), 'utf8');
const between = (from: string, to: string) => {
  const text = readme.slice(readme.indexOf(from), readme.indexOf(to));
  return [...text.matchAll(/`([a-z_]+)`/g)].map((m) => m[1]!);
};
const code = pageSources(SRC).map((file) => readFileSync(file, 'utf8'));
const named = (command: string) => code.some((text) => text.includes(`'${command}'`));

describe("the README's list of host commands the page does not call", () => {
  const never = between('<!-- commands-not-called -->', '<!-- routes-only -->');
  const routesOnly = between('<!-- routes-only -->', '<!-- end -->');

  it('names host commands that no page code names', () => {
    expect(never.length).toBe(15);
    expect(routesOnly.length).toBeGreaterThan(0);
    for (const command of [...never, ...routesOnly]) {
      expect(HOST_COMMANDS, command).toContain(command);
      expect(named(command), command).toBe(false);
    }
  });

  it('leaves out the commands the page calls', () => {
    for (const command of ['get_os_home_dir', 'get_env_vars', 'create_symlink']) {
      expect(named(command), command).toBe(true);
      expect([...never, ...routesOnly]).not.toContain(command);
    }
  });
});
