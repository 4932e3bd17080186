// Arrow keys, Home and End move the focus through a list of items, wrapping
// at the ends; answers whether the key was taken.
export function moveFocus(items: readonly HTMLElement[], key: string, axis: 'vertical' | 'both' = 'vertical'): boolean {
  if (!items.length) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const forward = key === 'ArrowDown' || (axis === 'both' && key === 'ArrowRight');
  const back = key === 'ArrowUp' || (axis === 'both' && key === 'ArrowLeft');
  let next = -1;
  if (forward) next = (at + 1) % items.length;
  else if (back) next = (at - 1 + items.length) % items.length;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  if (next < 0) return false;
  items[next]?.focus();
  return true;
}
