// @ts-check
import js from '@eslint/js';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const LAYER_RULE = 'Dependencies point down: app -> ui -> state -> bridge -> protocol.';

/** Imports a layer may not make, with the reason. */
function layer(files, forbidden) {
  return {
    files,
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: WRAPPED_PATHS,
          patterns: forbidden.map((folder) => ({
            group: [`**/${folder}/*`],
            message: `${LAYER_RULE} This layer may not import from src/${folder}.`,
          })),
        },
      ],
    },
  };
}

const STORE_WRAPPER =
  'Create stores through src/state/stores/store.ts, the one wrapper of the state library.';
const INDEX_WRAPPER = 'Use src/state/catalog/minisearch.ts, the one wrapper of the index library.';

const WRAPPED_PATHS = [
  { name: 'zustand', message: STORE_WRAPPER },
  { name: 'zustand/middleware', message: STORE_WRAPPER },
  { name: 'minisearch', message: INDEX_WRAPPER },
];

const BRIDGE_OBJECT = {
  selector: "MemberExpression[property.name='__QUORIX__']",
  message:
    'Only src/bridge/ touches the injected bridge object; call invoke() and listen() instead.',
};
const COMPUTED_COMMAND = {
  selector: "CallExpression[callee.name='invokeByName']",
  message:
    'Call invoke() with a command of the host tables (src/protocol/commands.ts); only the legacy route table computes names.',
};

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'coverage/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.node },
    },
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    rules: {
      ...reactHooks.configs.recommended.rules,
      '@typescript-eslint/consistent-type-imports': 'error',
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_' },
      ],
      'import-x/order': [
        'error',
        { groups: ['builtin', 'external', 'parent', 'sibling', 'index'] },
      ],
      'import-x/no-duplicates': 'error',
      'no-restricted-syntax': ['error', BRIDGE_OBJECT, COMPUTED_COMMAND],
    },
  },
  layer(['src/protocol/**'], ['bridge', 'state', 'ui', 'app']),
  layer(['src/bridge/**'], ['state', 'ui', 'app']),
  layer(['src/state/**'], ['ui', 'app']),
  layer(['src/ui/**'], ['app', 'bridge']),
  // Pages reach the host through the service hub, never through the bridge itself.
  layer(['src/app/**', 'src/main.tsx'], ['bridge']),
  {
    files: ['src/state/stores/store.ts', 'src/state/catalog/minisearch.ts'],
    rules: { 'no-restricted-imports': 'off' },
  },
  {
    files: ['src/bridge/**', 'tests/**'],
    rules: { 'no-restricted-syntax': 'off' },
  },
  // The legacy route table's names are computed from the route; its test checks them.
  {
    files: ['src/state/legacy/routes.ts'],
    rules: { 'no-restricted-syntax': ['error', BRIDGE_OBJECT] },
  },
);
