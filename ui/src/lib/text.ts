// Limits on what a text field takes, counted in characters (code points), as users count them:
// an emoji is one, although it is two UTF-16 units, so an input's maxLength cannot do it.

// `next` as an edit of `previous` may leave it: what was typed or pasted is cut so that the text
// holds at most `limit` code points (an emoji is one, not two UTF-16 units). A longer text that
// was there before (a name put in by Edit or Duplicate) stays whole.
export function limitCodePoints(previous: string, next: string, limit: number): string {
  const before = Array.from(previous);
  const after = Array.from(next);
  if (after.length <= limit || after.length <= before.length) return next;
  let start = 0;
  while (start < before.length && before[start] === after[start]) start++;
  let end = 0;
  while (
    end < before.length - start &&
    end < after.length - start &&
    before[before.length - 1 - end] === after[after.length - 1 - end]
  ) {
    end++;
  }
  const room = Math.max(0, limit - start - end);
  return [
    ...after.slice(0, start + Math.min(room, after.length - start - end)),
    ...after.slice(after.length - end),
  ].join('');
}

// Applies the limit to what the field now holds after an edit of `previous`, putting the caret
// where the kept text ends; gives the kept text.
export function limitFieldText(field: HTMLInputElement, previous: string, limit: number): string {
  const typed = field.value;
  const kept = limitCodePoints(previous, typed, limit);
  if (kept !== typed) {
    const caret = Math.max(0, (field.selectionStart ?? typed.length) - (typed.length - kept.length));
    field.value = kept;
    field.setSelectionRange(caret, caret);
  }
  return kept;
}

// Shown in place of a stream key.
export const MASKED_KEY = '••••••';
