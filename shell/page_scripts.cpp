/*
 * Holds the two start-of-page scripts as JavaScript text and fills in the page interface's
 * placeholders. page_interface copies kInterface and puts in the view's label as a JSON string and
 * the event limit as a number. diagnostics returns its script unchanged. The interface script
 * sends invoke calls through the "mirq" message handler and keeps a queue for each event name
 * until a listener arrives.
 */
#include "shell/page_scripts.hpp"

#include "json_text/json_write.hpp"

namespace mirq::shell::page_scripts {

namespace {

// The answer of the message handler is the JSON text of {"ok": value} or {"err": text}; a
// rejection of the handler itself (a message that could not be sent) passes its text on.
// Events that come before anything listens to their name wait, the newest kept, and go to the
// first listener of that name: a page's modules may run after its load has finished.
constexpr std::string_view kInterface = R"js(
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.mirq;
  const listeners = new Map();
  const waiting = new Map();
  const keep = @KEEP@;
  const text = (e) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
  const invoke = (cmd, args) => {
    if (!handler) return Promise.reject('the Mirq page interface is not available here');
    // Anything but a plain object is a payload of bytes, from which no argument can be read;
    // typed arrays would reach the native side as plain objects, so the page says so itself.
    const bytes = args !== undefined && args !== null &&
      (typeof args !== 'object' || Array.isArray(args) || ArrayBuffer.isView(args) ||
       args instanceof ArrayBuffer);
    let sent;
    try {
      sent = handler.postMessage(bytes ? { cmd: String(cmd), bytes: true }
                                       : { cmd: String(cmd), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      (answer) => {
        const r = JSON.parse(answer);
        if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r.ok;
      },
      (e) => { throw text(e); });
  };
  const deliver = (fn, payload) => {
    try {
      fn(payload);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  };
  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (set && set.size) {
      for (const fn of Array.from(set)) deliver(fn, payload);
      return;
    }
    let queue = waiting.get(name);
    if (!queue) waiting.set(name, (queue = []));
    queue.push(payload);
    if (queue.length > keep) queue.shift();
  };
  const listen = (name, fn) => {
    if (typeof fn !== 'function') throw new TypeError('listen needs a function');
    name = String(name);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => fn(payload);
    set.add(entry);
    const queue = waiting.get(name);
    if (queue) {
      waiting.delete(name);
      queueMicrotask(() => { for (const payload of queue) deliver(entry, payload); });
    }
    return () => { set.delete(entry); };
  };
  Object.defineProperty(window, '__MIRQ__', {
    value: Object.freeze({ label: @LABEL@, invoke, listen, emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";

// The error listener runs in the capture phase, so failed loads of scripts, images and styles,
// whose error events do not bubble, are recorded too. An event with neither an error, a message
// nor a source is skipped. The diag object is frozen, but its arrays are not, so the handlers can
// append while nothing can replace them.
constexpr std::string_view kDiagnostics = R"js(
(() => {
  'use strict';
  const diag = Object.freeze({ errors: [], rejections: [], csp: [] });
  Object.defineProperty(window, '__MIRQ_DIAG__', { value: diag, configurable: false });
  const text = (e) => (e && e.stack ? String(e.stack) : String(e));
  window.addEventListener('error', (e) => {
    if (e.error !== undefined || e.message) {
      diag.errors.push(`${e.message} (${e.filename}:${e.lineno})`);
    } else if (e.target && (e.target.src || e.target.href)) {
      diag.errors.push(`failed to load ${e.target.src || e.target.href}`);
    }
  }, true);
  window.addEventListener('unhandledrejection', (e) => diag.rejections.push(text(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) =>
    diag.csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  // Where a test holds the island's greeting (seconds into its scene, or none): kept in the
  // tab's session storage, so that a hold set before a reload holds from the page's start.
  const key = 'mirq-test-greeting-at';
  const hooks = Object.freeze({
    get greetingAt() {
      let at = null;
      try {
        at = sessionStorage.getItem(key);
      } catch (e) {
        // no storage: nothing held
      }
      return at === null ? null : Number(at);
    },
    holdGreeting(at) {
      if (at === null || at === undefined) sessionStorage.removeItem(key);
      else sessionStorage.setItem(key, String(Number(at)));
    },
  });
  Object.defineProperty(window, '__MIRQ_TEST__', { value: hooks, configurable: false });
})();
)js";

// Replaces only the first occurrence; each placeholder appears once in kInterface, and a missing
// one leaves the text as it is.
void replace(std::string& s, std::string_view what, std::string_view with) {
  const std::size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// In the script, invoke sends {cmd, args}, with undefined args as null, or {cmd, bytes: true} for
// a payload that is not a plain object. It resolves with the answer's ok value or rejects with its
// err text. listen delivers waiting payloads in a microtask and returns a function that removes
// that one listener. A listener's exception is rethrown from a timer, so the other listeners still
// get the event.
std::string page_interface(std::string_view label) {
  std::string script(kInterface);
  std::string quoted;
  // write_string produces a JSON string literal, which the script reads as a JavaScript string
  // literal.
  mirq::json::write_string(quoted, label);
  replace(script, "@LABEL@", quoted);
  // With kKeptEvents = 64, emit pushes a 65th waiting payload and then shifts the oldest off, so a
  // late listener gets the newest 64 in the order they came.
  replace(script, "@KEEP@", std::to_string(kKeptEvents));
  return script;
}

// This script has no placeholders, so the constant is returned as it stands.
std::string_view diagnostics() { return kDiagnostics; }

}  // namespace mirq::shell::page_scripts
