// Keyboard shortcuts of the treadmill view: what a key press means, and the one
// document listener that hands it to the page. Wired once by the page's start.

const FASTER = new Set(['ArrowUp', 'ArrowRight', '+', '=']);
const SLOWER = new Set(['ArrowDown', 'ArrowLeft', '-', '−']);
// Where a key already does something of its own: typing, a list, the slider's arrows.
const EDITABLE = 'input, select, textarea, [contenteditable=""], [contenteditable="true"]';
// Elements that Space presses by itself. Reached with the keyboard, Space is theirs; merely
// left focused by a click or a tap, they give it up, so that Space always starts or pauses.
const SPACE_OWNERS = 'button, a[href], summary, [role="button"]';

/**
 * The action of one keydown, or null: "cancel" (Escape while a countdown runs),
 * "toggle" (Space: start, pause or resume), "faster", "slower".
 * `counting` says a countdown is on screen, `onTreadmill` that the treadmill view is shown,
 * `pointerFocus` that the focus was last placed by a pointer rather than by Tab.
 */
export function keyAction(event, { counting, onTreadmill, pointerFocus = false }) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return null;
  if (event.key === 'Escape') return counting ? 'cancel' : null;
  if (counting || !onTreadmill) return null;
  const target = event.target;
  if (target?.closest?.(EDITABLE)) return null;
  if (event.key === ' ' || event.code === 'Space') {
    if (event.repeat) return null;
    if (target?.closest?.(SPACE_OWNERS) && !pointerFocus) return null;
    return 'toggle';
  }
  if (FASTER.has(event.key)) return 'faster';
  if (SLOWER.has(event.key)) return 'slower';
  return null;
}

/**
 * Listens on `doc` and calls `handlers[action]()`. The key's own effect is prevented: no
 * scrolling, and no press of a button that a click left focused.
 */
export function wireKeys(doc, { isCounting, isOnTreadmill, handlers }) {
  // Browsers show a focus ring once any key is pressed, so how the focus came is tracked here.
  let pointerFocus = false;
  doc.addEventListener('pointerdown', () => { pointerFocus = true; }, true);
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Tab') pointerFocus = false;
    const action = keyAction(event, { counting: isCounting(), onTreadmill: isOnTreadmill(), pointerFocus });
    if (!action) return;
    event.preventDefault();
    handlers[action]();
  });
}
