// The public WCAG rule set (axe-core), run inside the page the specs drive. The script is run in
// the page as text, so the page still loads nothing from outside its origin; by the browser's
// debugging protocol, not as a <script> element, which the page's Content-Security-Policy refuses.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { addTestStyle } from './browser.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const BLOCKING = new Set(['critical', 'serious']);

// The pages and layers fade and slide in; contrast measured halfway through an entrance would
// be the entrance's, not the page's.
const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; }';

// The critical and serious violations of what the page shows now, one readable line per element.
export async function blockingViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(AXE_SOURCE);
    await addTestStyle(page, STILL);
  }
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: tags },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
    }));
  }, WCAG_TAGS);
  return violations.filter((v) => BLOCKING.has(v.impact));
}

// Collects the violations of one named view of the page; `report` turns them into one message.
export function makeAudit(page) {
  const found = [];
  return {
    async check(view) {
      for (const v of await blockingViolations(page)) found.push(`${view}: [${v.impact}] ${v.id} (${v.help})\n    ${v.nodes.join('\n    ')}`);
    },
    report: () => found.join('\n'),
    found,
  };
}
