// The lint keeps the page's layers: shared code never imports a feature, and no import cycle. Each
// case lints a small text as if it stood at a path of the tree, next to the real files it imports.
import { ESLint } from 'eslint';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = join(import.meta.dirname, '..', '..');

async function ruleIds(path: string, code: string): Promise<string[]> {
  const eslint = new ESLint({ cwd: root });
  const [result] = await eslint.lintText(code, { filePath: join(root, path) });
  return result.messages.map((message) => message.ruleId ?? message.message);
}

describe('the lint', () => {
  const cases: { name: string; path: string; code: string; rule: string | null }[] = [
    {
      name: 'refuses a shared module importing the wizard',
      path: 'src/lib/layerFixture.ts',
      code: "import { WIZARD_STEPS } from '../wizard/options';\nexport const steps = WIZARD_STEPS;\n",
      rule: 'import-x/no-restricted-paths',
    },
    {
      name: 'refuses a shared component importing a page',
      path: 'src/components/layerFixture.tsx',
      code: "import { HelpPage } from '../pages/HelpPage';\nexport const Page = HelpPage;\n",
      rule: 'import-x/no-restricted-paths',
    },
    {
      name: 'refuses a cycle between two modules',
      path: 'src/components/DialogBox.tsx',
      code: "import { DialogProvider } from './DialogProvider';\nexport const Provider = DialogProvider;\n",
      rule: 'import-x/no-cycle',
    },
    {
      name: 'lets a feature import shared code',
      path: 'src/wizard/layerFixture.ts',
      code: "import { MASKED_KEY } from '../lib/text';\nexport const mask = MASKED_KEY;\n",
      rule: null,
    },
  ];
  for (const c of cases) {
    it(
      c.name,
      async () => {
        const found = await ruleIds(c.path, c.code);
        if (c.rule) expect(found).toContain(c.rule);
        else expect(found).toEqual([]);
      },
      60_000,
    );
  }
});
