import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useRef, useState } from 'react';
import { describe, expect, test } from 'vitest';
import { useModalLayer } from '../modalLayer';

function Layer({ name, onClose, children }: { name: string; onClose: () => void; children?: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useModalLayer(ref, () => ref.current?.querySelector('input') ?? null);
  return (
    <div ref={ref} data-testid={name}>
      <input aria-label={`${name} field`} />
      {children}
      <button onClick={onClose}>{`close ${name}`}</button>
    </div>
  );
}

// A page with a button that opens a layer, which has a button that opens a second one over it.
function Page({ removeOpener = false }: { removeOpener?: boolean }) {
  const [first, setFirst] = useState(false);
  const [second, setSecond] = useState(false);
  return (
    <>
      <main tabIndex={0} aria-label="page">
        {removeOpener && first ? null : <button onClick={() => setFirst(true)}>open</button>}
        <button>behind</button>
      </main>
      {first ? (
        <Layer name="wizard" onClose={() => setFirst(false)}>
          <button onClick={() => setSecond(true)}>ask</button>
        </Layer>
      ) : null}
      {second ? <Layer name="prompt" onClose={() => setSecond(false)} /> : null}
    </>
  );
}

const focused = () =>
  (document.activeElement as HTMLElement | null)?.textContent || document.activeElement?.getAttribute('aria-label');
const shutOut = (name: string) => screen.getByRole('button', { name, hidden: true }).closest('[inert]') !== null;

describe('a modal layer', () => {
  test('takes the focus, keeps Tab and Shift+Tab inside and shuts the page out while open', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    expect(focused()).toBe('wizard field');
    expect(shutOut('behind')).toBe(true);

    const seen = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      seen.push(focused());
    }
    expect(seen).toEqual(['ask', 'close wizard', 'wizard field', 'ask']);
    await user.tab({ shift: true });
    await user.tab({ shift: true });
    expect(focused()).toBe('close wizard');
  });

  test('gives the focus back to its opener and opens the page again when it closes', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    await user.click(screen.getByRole('button', { name: 'close wizard' }));
    expect(focused()).toBe('open');
    expect(shutOut('behind')).toBe(false);
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
  });

  test('over another layer: the lower one is shut out too, and gets the focus back at its opener', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    await user.click(screen.getByRole('button', { name: 'ask' }));
    expect(focused()).toBe('prompt field');
    expect(shutOut('ask')).toBe(true);
    await user.tab();
    await user.tab();
    expect(focused()).toBe('prompt field');

    await user.click(screen.getByRole('button', { name: 'close prompt' }));
    expect(focused()).toBe('ask');
    expect(shutOut('ask')).toBe(false);
    expect(shutOut('behind')).toBe(true);
  });

  test('whose opener is gone gives the focus to the main region', async () => {
    const user = userEvent.setup();
    render(<Page removeOpener />);
    await user.click(screen.getByRole('button', { name: 'open' }));
    await user.click(screen.getByRole('button', { name: 'close wizard' }));
    expect(document.activeElement).toBe(screen.getByRole('main'));
  });
});
