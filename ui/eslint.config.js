import js from '@eslint/js';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// A starting value kept although every branch below sets another (`let text = null; try …`)
// is how this code says what holds when the branches change.
const shared = { 'no-useless-assignment': 'off' };

// Features (the wizard, the pages) and the app that puts them together build on the shared code
// (components, lib, types); the shared code never reaches up into them.
const SHARED = ['./src/components', './src/lib', './src/types'];
const ABOVE_SHARED = ['./src/app', './src/pages', './src/wizard'];
const layerRules = {
  'import-x/no-restricted-paths': [
    'error',
    {
      zones: SHARED.map((target) => ({
        target,
        from: ABOVE_SHARED,
        message: 'shared code must not import a feature: move what both use into components/, lib/ or types/',
      })),
    },
  ],
  'import-x/no-cycle': 'error',
};

export default tseslint.config(
  { ignores: ['dist/', 'test-results/'] },
  {
    files: ['src/**/*.{ts,tsx}', 'vite.config.ts'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    plugins: { 'import-x': importX },
    languageOptions: { globals: globals.browser },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
      // The modules an import leads to are read with the same parser, to follow their imports.
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/extensions': ['.ts', '.tsx', '.js'],
    },
    rules: {
      ...shared,
      ...layerRules,
      // A leading underscore names what a destructuring leaves out on purpose.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
      // The page keeps the latest props in a ref written during render, so that callbacks that
      // outlive a render (prompts, long calls) act on what is current; and a panel that closes
      // empties its state in the effect that follows it. Both are meant.
      'react-hooks/refs': 'off',
      'react-hooks/set-state-in-effect': 'off',
    },
  },
  {
    files: ['e2e/**/*.mjs', 'e2e-system/**/*.mjs', 'eslint.config.js'],
    extends: [js.configs.recommended],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: shared,
  },
);
