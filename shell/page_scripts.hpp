// The scripts the web views run at the start of every page of ours, before the page's own: the
// page interface window.__MIRQ__, and under automation the diagnostics and hooks the tests use.
#pragma once

#include <string>
#include <string_view>

namespace mirq::shell::page_scripts {

// How many events of one name a page keeps while nothing listens to that name yet.
inline constexpr int kKeptEvents = 64;

// window.__MIRQ__ = { label, invoke(cmd, args), listen(name, handler), emit(name, payload) } over
// the "mirq" message handler. `label` is the view's own label.
std::string page_interface(std::string_view label);

// window.__MIRQ_DIAG__ = { errors, rejections, csp }: uncaught errors, unhandled rejections and
// content-security-policy violations, as texts, in the order they came; and window.__MIRQ_TEST__
// = { greetingAt, holdGreeting(seconds or null) }: the tests' hold on the island's greeting.
std::string_view diagnostics();

// The function body the native side calls for each event, with `name` and `json` as arguments.
inline constexpr std::string_view kEmitCall = "window.__MIRQ__.emit(name, JSON.parse(json))";

}  // namespace mirq::shell::page_scripts
