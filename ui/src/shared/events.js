// Event subscriptions: named events of the native side, and file drops on this web view.
import { host, viewLabel } from './host.js';

const nothing = () => {};

// Subscribes to a named event; gives (asynchronously) the function that ends the subscription.
export async function listenEvent(name, handler) {
  const h = host();
  if (!h || typeof h.listen !== 'function') return nothing;
  try {
    const stop = await h.listen(name, (payload) => handler(payload));
    return typeof stop === 'function' ? stop : nothing;
  } catch (err) {
    console.warn(`[mirq] listen ${name} failed`, err);
    return nothing;
  }
}

const DROP_REPEAT_MS = 1000;

// A filter for drop reports: the same first path dropped again within DROP_REPEAT_MS is one drop
// reported twice (two routes can report it). `now` gives the page clock in milliseconds.
function dropDeduper(now = () => performance.now()) {
  let lastPath = null;
  let lastAt = 0;
  return (payload) => {
    if (!payload || payload.type !== 'drop') return true;
    const first = Array.isArray(payload.paths) && payload.paths.length ? String(payload.paths[0]) : '';
    const t = now();
    if (first !== '' && first === lastPath && t - lastAt < DROP_REPEAT_MS) return false;
    lastPath = first;
    lastAt = t;
    return true;
  };
}

const DRAG_TYPES = new Set(['enter', 'over', 'drop', 'leave']);

// Calls the handler with {type, paths} for each file drag over this web view. The native side
// reports drags as "file-drag" events for every window; only this view's label is passed on.
export async function listenFileDrops(handler, now) {
  if (!host()) return nothing;
  const pass = dropDeduper(now);
  const label = viewLabel();
  return listenEvent('file-drag', (p) => {
    if (!p || typeof p !== 'object' || p.label !== label || !DRAG_TYPES.has(p.type)) return;
    const payload = { type: p.type };
    if (p.type === 'enter' || p.type === 'drop') {
      payload.paths = Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === 'string') : [];
    }
    if (pass(payload)) handler(payload);
  });
}

// Calls `handler` each time this page is hidden (its window hidden or minimised): revealed
// values must not stay in a page nobody looks at.
export function onPageHidden(handler) {
  if (typeof document === 'undefined') return;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') handler();
  });
}
