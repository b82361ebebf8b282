// Contrast of the style sheets' colours where they are drawn, computed from the sheets themselves:
// WCAG AA asks 4.5:1 for text and 3:1 for the parts of a control, such as a scroll bar's thumb.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// Read from the files (the global sheet and each component's own): the test runner hands style
// sheets to the tests empty.
const root = join(import.meta.dirname, '..');
const css = readdirSync(root, { recursive: true, encoding: 'utf8' })
  .filter((name) => name.endsWith('.css'))
  .sort()
  .map((name) => readFileSync(join(root, name), 'utf8'))
  .join('\n');

function variable(name: string): string {
  const found = new RegExp(`${name}:\\s*([^;]+);`).exec(css);
  if (!found) throw new Error(`${name} is not defined`);
  return found[1].trim();
}

// The value of `property` in the rule whose selector is exactly `selector`.
function declaration(selector: string, property: string): string {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const rule = new RegExp(`(^|\\n)${escaped}\\s*\\{([^}]*)\\}`).exec(css);
  if (!rule) throw new Error(`no rule ${selector}`);
  const value = new RegExp(`(^|[;\\s])${property}:\\s*([^;]+);`).exec(rule[2]);
  if (!value) throw new Error(`${selector} sets no ${property}`);
  return value[2].trim();
}

type Rgba = [number, number, number, number];

function colour(text: string): Rgba {
  const named = /^var\((--[a-z-]+)\)$/.exec(text);
  if (named) return colour(variable(named[1]));
  const hex = /^#([0-9a-f]{3,8})$/i.exec(text);
  if (hex) {
    let digits = hex[1];
    if (digits.length <= 4) digits = [...digits].map((d) => d + d).join('');
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16));
    return [r, g, b, digits.length === 8 ? parseInt(digits.slice(6, 8), 16) / 255 : 1];
  }
  const rgba = /^rgba?\(([^)]+)\)$/.exec(text);
  if (rgba) {
    const [r, g, b, a = 1] = rgba[1].split(',').map(Number);
    return [r, g, b, a];
  }
  throw new Error(`not a plain colour: ${text}`);
}

// The layers from the bottom up, each painted over the ones before it.
function composite(layers: string[]): Rgba {
  return layers.map(colour).reduce((under, top) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba;
  });
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(foreground: string, layers: string[]): number {
  const [light, dark] = [luminance(composite([...layers, foreground])), luminance(composite(layers))].sort(
    (x, y) => y - x,
  );
  return (light + 0.05) / (dark + 0.05);
}

// The page's background where it is brightest: the violet glow of the top left corner at full
// strength (it fades out from there).
const GLOW = ['var(--bg-base)', 'rgba(139, 92, 246, .15)'];
const WIZARD_SECTION = ['var(--bg-modal)', declaration('.modal-section', 'background')];
// The dialog's gradient at its lighter top, over the page.
const DIALOG = ['var(--bg-base)', '#1e1e2df2'];

describe('dim text', () => {
  const places: Array<[string, string[]]> = [
    ['a figure label on a card (FPS, KBPS…)', [...GLOW, 'var(--bg-panel)', declaration('.stat-chip', 'background')]],
    ['a chart label on a card', [...GLOW, 'var(--bg-panel)', declaration('.sparkline', 'background')]],
    ['"No recent streams." in a panel', [...GLOW, declaration('.panel', 'background')]],
    ['"No log lines yet." in a log panel', [...GLOW, 'var(--bg-panel)', declaration('.log-box', 'background')]],
    ['a future step label of the wizard', [declaration('.progress-step', 'background')]],
    ['"No custom destinations" in the wizard', [...WIZARD_SECTION, declaration('.destinations-box', 'background')]],
    ['"No source selected"', [...WIZARD_SECTION, declaration('.video-preview', 'background')]],
    ['"No source selected" under the pointer', [...WIZARD_SECTION, declaration('.video-preview:hover', 'background')]],
    [
      '"(folder)" in the source pill',
      [...WIZARD_SECTION, declaration('.video-preview', 'background'), declaration('.video-pill', 'background')],
    ],
  ];
  it.each(places)('reaches 4.5:1 as %s', (_place, layers) => {
    expect(contrast('var(--text-dim)', layers)).toBeGreaterThanOrEqual(4.5);
  });

  it('stays dimmer than the muted text', () => {
    expect(luminance(colour('var(--text-dim)'))).toBeLessThan(luminance(colour('var(--text-muted)')));
  });
});

describe('placeholders', () => {
  it.each([
    ['a focused field of the wizard', [...WIZARD_SECTION, 'var(--bg-input-focus)']],
    ['a focused field of a dialog', [...DIALOG, 'var(--bg-input-focus)']],
  ])('reach 4.5:1 in %s', (_place, layers) => {
    expect(contrast(declaration('.input::placeholder', 'color'), layers)).toBeGreaterThanOrEqual(4.5);
  });
});

describe("the wizard's scroll bar", () => {
  it('has a thumb that stands out 3:1 against the box', () => {
    expect(
      contrast(declaration('.modal-body::-webkit-scrollbar-thumb', 'background'), ['var(--bg-modal)']),
    ).toBeGreaterThanOrEqual(3);
  });
});
