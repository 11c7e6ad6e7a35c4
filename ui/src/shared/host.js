// The desktop shell's page interface. The shell puts `window.__MIRQ__` into each of its web views
// before any page script runs:
//   label                  the web view's label, "island" or "settings"
//   invoke(cmd, args)      calls a page command; resolves with its result, rejects with its error
//   listen(name, handler)  subscribes to a named event; gives (or resolves to) an unsubscribe
// Without it the page runs in a plain browser: nothing reaches the native side.

export function host() {
  const h = globalThis.__MIRQ__;
  return h && typeof h.invoke === 'function' ? h : null;
}

export function inApp() {
  return host() !== null;
}

export function viewLabel() {
  const h = host();
  return h && typeof h.label === 'string' ? h.label : '';
}
