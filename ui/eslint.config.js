import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// A starting value kept although every branch below sets another (`let text = null; try …`)
// is how this code says what holds when the branches change.
const shared = { 'no-useless-assignment': 'off' };

export default tseslint.config(
  { ignores: ['dist/', 'test-results/'] },
  {
    files: ['src/**/*.{ts,tsx}', 'vite.config.ts'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
    rules: {
      ...shared,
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
