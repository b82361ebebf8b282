import { useLayoutEffect, useState, type RefObject } from 'react';

// The open layers (the wizard, dialogs), oldest first; the last one takes the keyboard.
const layers: HTMLElement[] = [];
// What this module made inert, so that it undoes only that.
const shut = new Set<Element>();

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((e) => e.tabIndex >= 0);
}

// Everything beside the top layer, on each level from it up to the body, is made inert: nothing
// behind it can be focused, clicked or read out until it closes.
function shutAllButTop() {
  for (const element of shut) element.removeAttribute('inert');
  shut.clear();
  const top = layers.at(-1);
  for (let node = top; node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute('inert')) continue;
      sibling.setAttribute('inert', '');
      shut.add(sibling);
    }
  }
}

function focusable(element: HTMLElement | null): element is HTMLElement {
  return element !== null && element.isConnected && element.closest('[inert]') === null;
}

// Makes the element a modal layer while the component lives: the focus moves into it (to what
// `initialFocus` gives, when given), Tab and Shift+Tab go round inside it, and when it closes the
// focus goes back to what had it when the layer opened; when that is gone, to the layer below or
// to the page's main region.
export function useModalLayer(ref: RefObject<HTMLElement | null>, initialFocus?: () => HTMLElement | null) {
  // Read while the layer first renders, before anything in it can take the focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useLayoutEffect(() => {
    const layer = ref.current;
    if (!layer) return;
    layers.push(layer);
    shutAllButTop();
    if (initialFocus && !layer.contains(document.activeElement)) initialFocus()?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || layers.at(-1) !== layer) return;
      const inside = tabbables(layer);
      const active = document.activeElement as HTMLElement | null;
      const at = active ? inside.indexOf(active) : -1;
      const next = event.shiftKey
        ? at <= 0
          ? inside.at(-1)
          : inside[at - 1]
        : at < 0 || at === inside.length - 1
          ? inside[0]
          : inside[at + 1];
      event.preventDefault();
      next?.focus();
    };
    layer.addEventListener('keydown', onKeyDown);

    return () => {
      layer.removeEventListener('keydown', onKeyDown);
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      shutAllButTop();
      // Once the whole change is on the page: the layer may close in the same change that
      // removes its opener (an edited stream's card, replaced by the saved one).
      queueMicrotask(() => {
        // Someone else may already have put the focus where it belongs (a field the layer below
        // asks for); only a focus that left with this layer is given back.
        const active = document.activeElement;
        if (active && active !== document.body && !layer.contains(active)) return;
        const below = layers.at(-1);
        if (focusable(opener) && (!below || below.contains(opener))) opener.focus();
        else if (below) (tabbables(below)[0] ?? below).focus();
        else document.querySelector<HTMLElement>('main[tabindex]')?.focus();
      });
    };
    // Opened once: the layer, its opener and its first focus belong to this mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
