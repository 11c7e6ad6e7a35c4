/*
 * Runs the local relay socket server: it accepts stream connections, names each peer by its
 * credentials and program path, reads one newline-ended JSON request, and sends it to permission,
 * browser-extension or ordinary hook handling. Blocking work (hook jobs, firewall judgment,
 * local-model calls, terminal tracking) runs on ctx.blocking, while each connection runs on its
 * own strand. Replies are one compact JSON line, followed by lingering until the client closes,
 * then disconnecting. The server's accept loop, the place counter and the queue of waiting turns
 * live on one strand; the atomic active count caps accepted connections at kMaxConnections +
 * kMaxWaiting. ReadStop lets the loop evict the oldest connection still reading, and lets stop
 * cancel every read; start or start_at comes first, then stop, then optionally wait_idle.
 */
#include "desktop/relay/relay_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.hpp"
#include "core/hookio.hpp"
#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/relay/approval.hpp"
#include "desktop/relay/extension.hpp"
#include "desktop/relay/firewall.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/browser_registration.hpp"
#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::relay {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using mirq::text::format;

// Program text used when the credentials, the uid check or the program lookup yield nothing.
constexpr std::string_view kUnknownProcess = "unknown process";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// ---- peers

std::string debug_string(const PeerKind& peer) {
  // Relay and NativeHost print fixed names; Other falls through so its program text is printed
  // quoted and escaped, for log lines.
  switch (peer.kind) {
    case PeerKind::Kind::Relay: return "Relay";
    case PeerKind::Kind::NativeHost: return "NativeHost";
    case PeerKind::Kind::Other: break;
  }
  std::string out = "Other(\"";
  static constexpr char kHex[] = "0123456789abcdef";
  // The program text passes through mirq::utf8::lossy before escaping, so only the escaped form
  // reaches the log.
  for (char c : mirq::utf8::lossy(peer.program)) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

// The expected installed host is bin/kNativeHostProgram under the data folder; there is none when
// the data folder is unknown.
std::optional<std::string> native_host_exe_path() {
  auto data = stores::folders::data_dir();
  if (!data) return std::nullopt;
  return mirq::platform::join_path(mirq::platform::join_path(*data, "bin"), kNativeHostProgram);
}

// std::filesystem::canonical resolves symlinks and fails for a path that does not exist, and any
// error on either side makes the paths unequal, so a missing file never matches.
bool paths_equal(const std::string& a, const std::string& b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca.native() == cb.native();
}

// Classifies by file name alone (ASCII, case-insensitive), then confirms by place: the exact
// expected install path, or the same folder as the running program. A known name anywhere else, or
// any other name, gives Other carrying the full program path.
PeerKind identify_program(const std::optional<std::string>& program,
                          const std::optional<std::string>& hook_exe,
                          const std::optional<std::string>& native_host_exe,
                          const std::optional<std::string>& own_exe) {
  if (!program) return PeerKind::other(std::string(kUnknownProcess));
  const std::filesystem::path image(*program);
  const std::string name = image.filename().string();
  PeerKind candidate;
  // Points at the install path that belongs to the candidate kind, so one comparison serves both
  // kinds.
  const std::optional<std::string>* expected = nullptr;
  if (mirq::ascii::iequals(name, kHookProgram)) {
    candidate = PeerKind::relay();
    expected = &hook_exe;
  } else if (mirq::ascii::iequals(name, kNativeHostProgram)) {
    candidate = PeerKind::native_host();
    expected = &native_host_exe;
  } else {
    return PeerKind::other(*program);
  }
  // With no expected path known, the check falls through to the folder test.
  if (*expected && paths_equal(*program, **expected)) return candidate;
  // A companion beside the running desktop program, as in a build folder.
  if (own_exe) {
    const std::filesystem::path own_dir = std::filesystem::path(*own_exe).parent_path();
    const std::filesystem::path image_dir = image.parent_path();
    // Bare file names with no folder part are never compared as folders.
    if (!own_dir.empty() && !image_dir.empty() && paths_equal(image_dir, own_dir)) {
      return candidate;
    }
  }
  return PeerKind::other(*program);
}

// The parent must equal one of the registered browser program strings exactly, with no path
// resolution; otherwise the peer is Other, and its text names both the program and its parent.
PeerKind native_host_started_by(const std::string& program,
                                const std::optional<std::string>& parent,
                                const std::vector<std::string>& browsers) {
  if (parent && std::find(browsers.begin(), browsers.end(), *parent) != browsers.end()) {
    return PeerKind::native_host();
  }
  return PeerKind::other(program + " (started by " +
                         (parent ? *parent : std::string(kUnknownProcess)) + ")");
}

// Order of checks: socket credentials, the same effective uid as this process, the program path,
// classification by identify_program, and for a native host the parent check.
Peer identify_peer(int fd) {
  const auto cred = mirq::platform::peer_credentials(fd);
  if (!cred) return {PeerKind::other(std::string(kUnknownProcess)), std::nullopt};
  std::optional<std::uint32_t> pid;
  // The pid is kept whenever it is positive, even for a peer later refused for its uid.
  if (cred->pid > 0) pid = static_cast<std::uint32_t>(cred->pid);
  // Processes of another user are refused without looking up their program.
  if (cred->uid != geteuid()) return {PeerKind::other(std::string(kUnknownProcess)), pid};
  const std::optional<std::string> program = mirq::platform::peer_socket_program(fd, cred->pid);
  PeerKind kind = identify_program(program, stores::folders::hook_exe_path(),
                                   native_host_exe_path(), mirq::platform::current_exe_path());
  if (kind.kind == PeerKind::Kind::NativeHost) {
    // The installed host run by a script (or made to skip its own check) has the wrong parent.
    const auto data = stores::folders::data_dir();
    // The program here is present, because identify_program returns NativeHost only for a known
    // program. Without a data folder the browser list is empty, so every native host becomes
    // Other.
    kind = native_host_started_by(
        *program, mirq::platform::peer_socket_parent_program(fd, cred->pid),
        data ? mirq::platform::registered_browser_programs(
                   mirq::platform::join_path(*data, mirq::platform::kNativeHostFolder))
             : std::vector<std::string>{});
  }
  return {std::move(kind), pid};
}

// ---- small pieces of one connection

json::object hook_reply_line(const std::optional<json::value>& hook_output) {
  // The relay line is {"stdout": ...}; an absent output, or one that is not an object, is sent as
  // null.
  json::object line;
  if (hook_output && hook_output->is_object()) {
    line.emplace("stdout", *hook_output);
  } else {
    line.emplace("stdout", nullptr);
  }
  return line;
}

// The write result is discarded; callers go straight on to lingering and disconnecting.
awaitable<void> write_relay_line(Socket& socket, const json::value& value) {
  std::string text = mirq::json::to_compact(value);
  text += '\n';
  // Asio sends with MSG_NOSIGNAL: a client that went away is an error here, never a signal.
  (void)co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(use_awaitable));
}

// Reads and discards input until the peer closes, an error comes, or the limit passes; the ||
// operator cancels whichever side has not finished. This keeps the socket open while the client
// still reads the reply.
awaitable<void> linger_until_closed(Socket& socket, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto drain = [&socket]() -> awaitable<void> {
    char sink[256];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      (void)n;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await (drain() || timer.async_wait(asio::as_tuple(use_awaitable)));
}

std::string shorten_text(std::string_view text) {
  // advance_chars gives the byte offset after kUiTextLimit characters. If that reaches the end the
  // text is copied whole; otherwise it is cut there and kEllipsis appended. With a limit of 3,
  // "abcdef" becomes "abc" plus kEllipsis.
  const std::size_t cut = mirq::utf8::advance_chars(text, kUiTextLimit);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += kEllipsis;
  return out;
}

json::object hook_ui_payload(const json::object& request) {
  // Deep copy, so the request itself is untouched. get_object assumes an object, which
  // handle_request_line checks before any path reaches here.
  json::value copy = request;
  // object::erase moves the last member into the gap, which is the order the pages get.
  copy.get_object().erase("tool_response");
  // An explicit stack: requests may nest 10,000 deep.
  std::vector<json::value*> stack{&copy};
  // Pointers into the copy stay valid: the walk only replaces string contents and never resizes an
  // array or object.
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      json::string& s = v->get_string();
      // Every byte is at most one character, so shorter texts need no counting.
      if (s.size() > kUiTextLimit) s = shorten_text(std::string_view(s));
    } else if (v->is_array()) {
      for (json::value& e : v->get_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (auto& m : v->get_object()) stack.push_back(&m.value());
    }
  }
  return std::move(copy.get_object());
}

void emit_hook_event(const engine::AppHandle& app, const json::object& payload) {
  (void)app.emit("hook", json::value(payload));
}

// Prefers hookSpecificOutput.permissionDecision. If that key exists but is not a string, the
// result is "-" with no fallback to the top-level decision.
std::string decision_text(const std::optional<json::value>& hook_output) {
  if (!hook_output || !hook_output->is_object()) return "-";
  const json::object& out = hook_output->get_object();
  if (const json::value* specific = out.if_contains("hookSpecificOutput");
      specific != nullptr && specific->is_object()) {
    if (const json::value* d = specific->get_object().if_contains("permissionDecision")) {
      return d->is_string() ? std::string(d->get_string()) : "-";
    }
  }
  if (const json::value* d = out.if_contains("decision"); d != nullptr && d->is_string()) {
    return std::string(d->get_string());
  }
  return "-";
}

// In monitor mode there is no output. PreToolUse gets an ask decision carrying kFailedToolCheck,
// UserPromptSubmit gets a prompt block carrying kFailedPromptCheck, and any other event gets
// nothing.
std::optional<json::value> failed_job_output(std::string_view event, bool monitor) {
  if (monitor) return std::nullopt;
  if (event == "PreToolUse") {
    mirq::Decision ask;
    ask.kind = mirq::DecisionKind::ask;
    ask.reason_user = std::string(kFailedToolCheck);
    if (auto out = mirq::hookio::pre_tool_use_output(ask)) return json::value(std::move(*out));
    return std::nullopt;
  }
  if (event == "UserPromptSubmit") {
    return json::value(mirq::hookio::prompt_block_output(kFailedPromptCheck, true));
  }
  return std::nullopt;
}

namespace {

// The walk reads /proc and asks the window system, so it runs on the blocking pool; the request is
// dispatched only after it. A failed walk records nothing and stops nothing.
awaitable<void> track_session_terminal(const engine::AppHandle& app, const std::string& session_id,
                                       std::uint32_t pid, const ConnectionContext& ctx) {
  // Without a tracker configured, nothing is walked.
  if (!ctx.track_terminal) co_return;
  try {
    // The lambda's captures by reference stay valid because this coroutine awaits the spawned one
    // to the end.
    co_await asio::co_spawn(
        ctx.blocking,
        [&]() -> awaitable<void> {
          ctx.track_terminal(app, session_id, pid);
          co_return;
        },
        use_awaitable);
  } catch (...) {
  }
}

// Errors are ignored, so calling it again on an already closed socket is harmless; the request
// paths below do so several times.
void disconnect(Socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(Socket::shutdown_both, ec);
  socket.close(ec);
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Any exception from hook_job becomes failure text, and an empty what() still yields "unknown
// error", so callers can test failure for emptiness. On failure the outcome is
// default-constructed.
awaitable<engine::effects::HookOutcome> run_hook_job(const engine::AppHandle& app,
                                                     const json::value& request,
                                                     const ConnectionContext& ctx,
                                                     std::string& failure) {
  try {
    co_return co_await asio::co_spawn(
        ctx.blocking,
        [&]() -> awaitable<engine::effects::HookOutcome> { co_return ctx.hook_job(app, request); },
        use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) failure = "unknown error";
  co_return engine::effects::HookOutcome{};
}

// With no engine this counts as not monitoring, so a failed job then gets the ask or block output.
bool monitoring(const engine::AppHandle& app) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  return engine && engine->policy()->mode == mirq::PolicyMode::monitor;
}

// Order: run the job, reply, linger, disconnect, then log, emit the UI event and apply effects.
// The client has its answer before any UI or effect work begins.
awaitable<void> hook_path(const engine::AppHandle& app, Socket& socket, const json::value& request,
                          const std::string& event, bool wants_reply, const ConnectionContext& ctx,
                          std::chrono::steady_clock::time_point start) {
  std::string failure;
  engine::effects::HookOutcome outcome = co_await run_hook_job(app, request, ctx, failure);
  if (!failure.empty()) {
    stores::applog::append_app_log(format("hook {} failed: {}", {event, failure}));
    // Falling back to Claude Code's own flow would let the call or the prompt through unchecked.
    outcome.hook_output = failed_job_output(event, monitoring(app));
  }
  if (wants_reply) {
    co_await write_relay_line(socket, hook_reply_line(outcome.hook_output));
    co_await linger_until_closed(socket);
  }
  disconnect(socket);
  stores::applog::append_app_log(
      format("hook {} \xE2\x86\x92 {} in {} ms",
             {event, decision_text(outcome.hook_output), std::to_string(elapsed_ms(start))}));
  json::object ui = hook_ui_payload(request.get_object());
  if (outcome.decision) ui["mirq"] = *outcome.decision;
  // Overwrites the request's own prompt field in the UI payload with the masked text, shortened.
  if (outcome.masked_prompt) ui["prompt"] = shorten_text(*outcome.masked_prompt);
  emit_hook_event(app, ui);
  engine::effects::apply_effects(app, outcome);
}

// Runs `job` on the blocking pool and waits for its result; none when it threw.
template <typename Job>
awaitable<std::optional<std::invoke_result_t<Job&>>> on_blocking(const asio::any_io_executor& pool,
                                                                 Job job) {
  using Result = std::invoke_result_t<Job&>;
  // A throw gives nullopt, distinct from the job's own result; a job returning an optional
  // therefore yields an optional of an optional, as at the firewall judgment.
  std::optional<Result> result;
  try {
    result = co_await asio::co_spawn(
        pool, [&]() -> awaitable<Result> { co_return job(); }, use_awaitable);
  } catch (...) {
    result.reset();
  }
  co_return result;
}

// Browser reply used whenever no answer was produced: {"ok": false, "error": "internal error"}.
json::object browser_internal_error() {
  json::object answer;
  answer.emplace("ok", false);
  answer.emplace("error", "internal error");
  return answer;
}

}  // namespace

// ---- the request line

awaitable<std::optional<std::string>> read_request_line(Socket& socket, ReadStop* read_stop,
                                                        std::chrono::milliseconds wait) {
  // The stop and the time-out run on this connection's strand, like every step here, so they
  // never meet the socket half-used; `ended` is seen before each read, so a cancel that comes
  // between two reads is not lost.
  struct Reading {
    // Set to null by Done on every return, so a stop or time-out arriving later never cancels a
    // socket this call no longer reads.
    Socket* socket;
    bool ended = false;
  };
  // Shared so the stop callback and the timer handler can outlive this frame safely.
  auto reading = std::make_shared<Reading>(Reading{&socket});
  auto end_it = [reading] {
    reading->ended = true;
    boost::system::error_code ec;
    if (reading->socket) reading->socket->cancel(ec);
  };
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::uint64_t> stop_id;
  if (read_stop) {
    // ReadStop may run the callback from another thread, so it only posts end_it back to this
    // strand. add returns nothing once the server has stopped, and the read then ends at once.
    stop_id = read_stop->add([ex, end_it] { asio::post(ex, end_it); });
    if (!stop_id) co_return std::nullopt;
  }
  asio::steady_timer timer(ex, wait);
  // Only an expiry ends the read; the cancel from Done arrives with an error and does nothing.
  timer.async_wait([end_it](boost::system::error_code ec) {
    if (!ec) end_it();
  });
  struct Done {
    ReadStop* stop;
    std::optional<std::uint64_t> id;
    std::shared_ptr<Reading> reading;
    asio::steady_timer& timer;
    // Runs on every exit: detaches the socket, cancels the timer and drops the stop entry, which
    // is a no-op if cancel_oldest already took it.
    ~Done() {
      reading->socket = nullptr;
      timer.cancel();
      if (stop && id) stop->remove(*id);
    }
  } done{read_stop, stop_id, reading, timer};

  std::string buffer;
  for (;;) {
    if (reading->ended) co_return std::nullopt;
    const std::size_t old = buffer.size();
    // The buffer grows by kReadChunk for each read and is trimmed back to the bytes actually
    // received.
    buffer.resize(old + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + old, kReadChunk),
                                                   asio::as_tuple(use_awaitable));
    buffer.resize(old + n);
    if (n > 0) {
      // Only the new bytes are searched. The line is returned without its newline, and anything
      // after it is dropped.
      const std::size_t nl = buffer.find('\n', old);
      if (nl != std::string::npos) {
        buffer.resize(nl);
        co_return buffer;
      }
      // A request past kRequestLimit with no newline yet is dropped whole.
      if (buffer.size() > kRequestLimit) {
        stores::applog::append_app_log("relay request over 16 MiB \xE2\x80\x94 ignored");
        co_return std::nullopt;
      }
    }
    // At end of stream the bytes so far are returned even without a newline, including an empty
    // string, which then fails to parse. A cancel ends with an error and gives nothing.
    if (ec == asio::error::eof) co_return buffer;
    if (ec) co_return std::nullopt;
  }
}

// ---- permission requests

awaitable<void> handle_permission_request(const engine::AppHandle& app, Socket& socket,
                                          const json::value& request, bool wants_reply,
                                          const ConnectionContext& ctx) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  const json::value* tool = request.get_object().if_contains("tool_name");
  const bool names_tool = tool != nullptr && tool->is_string();

  // The decision the card shows, judged as the firewall would judge the call, nothing recorded.
  std::optional<relay::firewall::ToolCallView> view;
  // Judgment happens only with an engine and a string tool_name; a throw during it leaves view
  // empty.
  if (engine && names_tool) {
    std::optional<std::optional<relay::firewall::ToolCallView>> judged =
        co_await on_blocking(ctx.blocking, [&] {
          return relay::firewall::view_tool_call(*engine, stores::gateway_config::current_url(),
                                                 request);
        });
    if (judged) view = std::move(*judged);
  }
  std::optional<json::value> decision;
  if (view) decision = json::value(relay::firewall::build_decision_json(view->decision));

  const std::string id = relay::pipe::next_request_id();
  // start_at always sets ctx.pending; a private Pending is used only when a context without one
  // reaches here.
  std::shared_ptr<relay::pipe::Pending> pending =
      ctx.pending ? ctx.pending : std::make_shared<relay::pipe::Pending>();
  // A card whose risk is high, critical or not known takes no Allow while a window covers it.
  const bool guarded = !view || view->decision.risk.tier == mirq::RiskTier::high ||
                       view->decision.risk.tier == mirq::RiskTier::critical;
  // The reply channel is bound to this connection's executor, so the wait below resumes on this
  // strand.
  std::shared_ptr<relay::pipe::ReplyChannel> channel =
      relay::pipe::register_request(*pending, id, co_await asio::this_coro::executor, guarded);
  stores::applog::append_app_log("hook PermissionRequest id=" + id);

  json::object ui = hook_ui_payload(request.get_object());
  ui["request_id"] = id;
  if (decision) ui["mirq"] = *decision;
  emit_hook_event(app, ui);

  // The risk explanation reaches this card through its request id.
  if (engine && view) {
    const engine::PolicyPtr global = engine->policy();
    // The explanation job runs only when the global policy enables local AI and explainRisk, and
    // it is keyed by the same request id as the card.
    if (global->localAi.enabled && global->localAi.explainRisk) {
      engine->spawn_local_ai_job(
          app, relay::hookevents::build_explain_job(view->vault, *view->detector, view->tool_name,
                                                    view->decision, id, std::nullopt));
    }
  }
  // The view is dropped before the long wait; nothing after this point reads it.
  view.reset();

  const relay::pipe::WaitResult waited =
      co_await relay::pipe::wait_for_approval(*channel, id, ctx.ack_wait, ctx.decision_wait);
  // The request is unregistered before replying, whether or not a decision came.
  relay::pipe::unregister_request(*pending, id);

  if (wants_reply) {
    std::optional<json::value> output;
    // Without a decision, meaning an unanswered or timed-out wait, stdout is null.
    if (waited.decision)
      output = json::value(relay::approval::permission_answer(waited.decision->allow));
    co_await write_relay_line(socket, hook_reply_line(output));
    co_await linger_until_closed(socket);
  }
  disconnect(socket);

  // The outcome is recorded only when the request was answered, on the blocking pool, after the
  // client is already disconnected.
  if (waited.decision) {
    const relay::pipe::Decision answered = *waited.decision;
    (void)co_await on_blocking(ctx.blocking, [&] {
      relay::approval::record_permission_outcome(app, request, decision, answered.allow,
                                                 answered.elapsed_ms);
      return true;
    });
  }
  channel->close();
}

// ---- browser messages

awaitable<void> handle_browser_request(const engine::AppHandle& app, Socket& socket,
                                       const json::value& request, const ConnectionContext& ctx) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  // A local model from the context is used when given, else local_model_client().
  relay::extension::LocalModel& model =
      ctx.local_model != nullptr ? *ctx.local_model : relay::extension::local_model_client();
  const std::string op = relay::extension::browser_op(request);

  std::optional<json::value> answer;
  if (op == "policy" || op == "deepScan") {
    if (engine) {
      // Counted from the message's arrival, the wait for the blocking pool included.
      const net::model_http::TimePoint deadline =
          engine->local_ai->clock->now() + relay::extension::kBrowserScanWait;
      relay::extension::mark_extension_contact(app, *engine);
      // The local model answers synchronously: its wait is the blocking pool's, not the run
      // time's.
      std::optional<json::object> got = co_await on_blocking(ctx.blocking, [&] {
        return op == "policy"
                   ? relay::extension::policy_answer(*engine, model)
                   : relay::extension::deep_scan_answer(
                         app, *engine, relay::extension::browser_message(request), model, deadline);
      });
      if (got) answer = json::value(std::move(*got));
    }
  } else {
    // Any other operation runs handle_browser_op; its effects are applied here, and its
    // hook_output becomes the answer.
    std::optional<engine::effects::HookOutcome> outcome;
    if (engine) {
      outcome = co_await on_blocking(
          ctx.blocking, [&] { return relay::extension::handle_browser_op(*engine, request); });
    }
    if (outcome) {
      engine::effects::apply_effects(app, *outcome);
      answer = std::move(outcome->hook_output);
    }
    // Noted even when there was no engine or the operation threw.
    engine::status::note_extension_message(app);
  }
  // Covers no engine, a thrown job, or an empty hook_output.
  if (!answer) answer = json::value(browser_internal_error());

  // Browser messages are always answered, wrapped as {"reply": ...}, whatever mirq_wants_reply
  // says.
  json::object reply;
  reply.emplace("reply", std::move(*answer));
  co_await write_relay_line(socket, reply);
  co_await linger_until_closed(socket);
  disconnect(socket);
}

// ---- the connection task

awaitable<void> handle_relay_connection(engine::AppHandle app, Socket socket, Peer peer,
                                        ConnectionContext ctx) {
  // Reads and handles one request without the place accounting that serve adds.
  std::optional<std::string> line =
      co_await read_request_line(socket, ctx.read_stop.get(), ctx.request_wait);
  if (line) co_await handle_request_line(app, socket, peer, std::move(*line), ctx);
  disconnect(socket);
}

awaitable<void> handle_request_line(const engine::AppHandle& app, Socket& socket, const Peer& peer,
                                    std::string line, const ConnectionContext& ctx) {
  // Nesting is limited by kParseDepth; the raw line is released right after parsing.
  std::optional<json::value> request = mirq::json::parse_value(line, kParseDepth);
  line = std::string();
  if (!request || !request->is_object()) {
    disconnect(socket);
    co_return;
  }
  const json::object& fields = request->get_object();
  const std::string event = relay::hookevents::string_field(*request, "hook_event_name");

  // MirqExtension is accepted only from the native host; every other event only from the relay
  // program.
  const PeerKind required = event == "MirqExtension" ? PeerKind::native_host() : PeerKind::relay();
  if (peer.kind.kind == PeerKind::Kind::Other || peer.kind.kind != required.kind) {
    stores::applog::append_app_log(
        format("refused a {} message from {} (expected {})",
               {event, debug_string(peer.kind), debug_string(required)}));
    disconnect(socket);
    co_return;
  }
  const json::value* wants = fields.if_contains("mirq_wants_reply");
  // Only a literal JSON true asks for a reply.
  const bool wants_reply = wants != nullptr && wants->is_bool() && wants->get_bool();

  // Terminal tracking runs only for relay peers with a known pid, and completes before the request
  // is dispatched.
  if (peer.kind.kind == PeerKind::Kind::Relay && peer.pid) {
    co_await track_session_terminal(app, relay::hookevents::string_field(*request, "session_id"),
                                    *peer.pid, ctx);
  }

  if (event == "PermissionRequest") {
    co_await handle_permission_request(app, socket, *request, wants_reply, ctx);
  } else if (event == "MirqExtension") {
    co_await handle_browser_request(app, socket, *request, ctx);
  } else {
    co_await hook_path(app, socket, *request, event, wants_reply, ctx,
                       std::chrono::steady_clock::now());
  }
  // A repeat disconnect after the handlers is harmless.
  disconnect(socket);
}

// ---- ReadStop

std::optional<std::uint64_t> ReadStop::add(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  // No entries are added after stop, so no read can start once stopping has begun.
  if (stopped_) return std::nullopt;
  // Ids only grow, so the map's first entry is always the oldest waiting read.
  const std::uint64_t id = next_++;
  waiting_.emplace(id, std::move(cancel));
  return id;
}

void ReadStop::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

// The entry is removed under the lock but its callback runs outside it, so the callback can call
// add or remove without deadlock. Returns false when no read is waiting.
bool ReadStop::cancel_oldest() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    auto oldest = waiting_.begin();
    cancel = std::move(oldest->second);
    waiting_.erase(oldest);
  }
  cancel();
  return true;
}

// Marks stopped first so later adds fail, then runs every taken callback outside the lock.
void ReadStop::stop() {
  std::map<std::uint64_t, std::function<void()>> cancels;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cancels.swap(waiting_);
  }
  for (auto& entry : cancels) entry.second();
}

// ---- the server

struct RelayServer::State {
  using Strand = asio::strand<asio::any_io_executor>;

  // The acceptor and the room timer are bound to the server strand, like the loop that uses them.
  State(engine::AppHandle a, asio::any_io_executor rt, ConnectionContext c,
        mirq::platform::RelayListener l)
      : app(std::move(a)),
        runtime(rt),
        ctx(std::move(c)),
        listener(std::move(l)),
        strand(asio::make_strand(rt)),
        acceptor(strand),
        room(strand) {}

  engine::AppHandle app;
  asio::any_io_executor runtime;
  ConnectionContext ctx;
  mirq::platform::RelayListener listener;  // the lock, and the path to remove at the end
  Strand strand;                           // the accept loop's; acceptor and room live on it
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer room;  // the loop waits on it while kMaxConnections + kMaxWaiting are held
  // Atomic because each connection's own strand decrements it while the loop reads it.
  std::atomic<std::size_t> active{0};  // accepted: served or waiting for a place
  // On the strand: the places taken, the connections waiting for one (oldest first), and
  // whether the server is stopping.
  struct Turn {
    // Waits at time_point::max, so only a cancel from leave_place or stop wakes it; given tells
    // which of the two it was.
    asio::steady_timer timer;
    bool given = false;
  };
  std::size_t serving = 0;
  std::deque<Turn*> turns;
  bool closing = false;
  std::mutex stop_mutex;
  bool stopped = false;  // under stop_mutex
};

namespace {

using ServerState = RelayServer::State;

constexpr std::chrono::milliseconds kBindPause{100};
constexpr std::chrono::milliseconds kEvictionCheck{100};

// On the strand: a place to be served in, at once or when one frees; false once the server stops.
awaitable<bool> take_place(std::shared_ptr<ServerState> st) {
  // After stop, no place is granted.
  if (st->closing) co_return false;
  if (st->serving < kMaxConnections) {
    ++st->serving;
    co_return true;
  }
  // The turn lives in this coroutine's frame, with its pointer in turns until leave_place or stop
  // removes it.
  ServerState::Turn turn{asio::steady_timer(st->strand, asio::steady_timer::time_point::max())};
  st->turns.push_back(&turn);
  (void)co_await turn.timer.async_wait(asio::as_tuple(use_awaitable));
  co_return turn.given;
}

// On the strand: the place goes to the oldest waiting connection, else it is free.
void leave_place(ServerState& st) {
  // With nobody waiting, the place is freed. Otherwise it passes straight to the oldest turn and
  // serving stays unchanged: with kMaxConnections serving and one waiting, a leaver hands over its
  // place and the count stays at kMaxConnections.
  if (st.turns.empty()) {
    --st.serving;
    return;
  }
  ServerState::Turn* next = st.turns.front();
  st.turns.pop_front();
  next->given = true;
  next->timer.cancel();
}

awaitable<void> serve(std::shared_ptr<ServerState> st, Socket socket, Peer peer) {
  bool placed = false;
  try {
    // A place only for a request: a client that sends nothing holds none.
    std::optional<std::string> line =
        co_await read_request_line(socket, st->ctx.read_stop.get(), st->ctx.request_wait);
    // The place is taken on the server strand, and only once a request line has arrived.
    if (line) placed = co_await asio::co_spawn(st->strand, take_place(st), use_awaitable);
    if (placed) co_await handle_request_line(st->app, socket, peer, std::move(*line), st->ctx);
    disconnect(socket);
  } catch (...) {
    // A failed connection ends alone; the server keeps serving the others.
  }
  // Released only if it was granted; a refused turn never increased serving.
  if (placed) asio::post(st->strand, [st] { leave_place(*st); });
  // fetch_sub returns the old value. If it was exactly the cap, the loop may be sleeping on room,
  // so it is woken.
  if (st->active.fetch_sub(1) == kMaxConnections + kMaxWaiting) {
    asio::post(st->strand, [st] { st->room.cancel(); });
  }
}

awaitable<void> accept_loop(std::shared_ptr<ServerState> st) {
  for (;;) {
    // At the cap, the oldest reader is evicted and the loop checks again after kEvictionCheck.
    // With nobody to evict it sleeps until a serve ends or stop cancels room.
    while (st->active.load() >= kMaxConnections + kMaxWaiting && st->acceptor.is_open()) {
      // The one that has waited longest for its request line makes way; its end wakes the loop.
      // A cancel that comes as its line does is spent: look again soon.
      const bool evicted = st->ctx.read_stop->cancel_oldest();
      if (evicted) {
        st->room.expires_after(kEvictionCheck);
      } else {
        st->room.expires_at(asio::steady_timer::time_point::max());
      }
      (void)co_await st->room.async_wait(asio::as_tuple(use_awaitable));
    }
    // stop closes the acceptor, which ends the loop both before and after an accept.
    if (!st->acceptor.is_open()) co_return;
    // Each connection gets its own strand on the runtime.
    auto conn_strand = asio::make_strand(st->runtime);
    auto [ec, socket] =
        co_await st->acceptor.async_accept(conn_strand, asio::as_tuple(use_awaitable));
    if (!st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: give the system a moment, then go on.
      asio::steady_timer pause(st->strand, std::chrono::milliseconds(200));
      (void)co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    // Named now, while the peer surely runs; served when a place is free.
    Peer peer = identify_peer(socket.native_handle());
    // Incremented before spawning, so serve's decrement always pairs with it.
    st->active.fetch_add(1);
    asio::co_spawn(conn_strand, serve(st, std::move(socket), std::move(peer)), asio::detached);
  }
}

}  // namespace

std::unique_ptr<RelayServer> RelayServer::start(engine::AppHandle app,
                                                asio::any_io_executor runtime,
                                                ConnectionContext ctx) {
  const auto path = mirq::platform::relay_socket_path(true);
  if (!path) {
    stores::applog::append_app_log(
        "cannot open the relay pipe: no private runtime folder for mirq.sock");
    return nullptr;
  }
  return start_at(*path, std::move(app), std::move(runtime), std::move(ctx));
}

std::unique_ptr<RelayServer> RelayServer::start_at(const std::string& path, engine::AppHandle app,
                                                   asio::any_io_executor runtime,
                                                   ConnectionContext ctx) {
  // Never the socket a live server answers on: that one is waited for, a few seconds at most.
  const auto give_up = std::chrono::steady_clock::now() + ctx.bind_retry;
  mirq::platform::ListenResult listening = mirq::platform::listen_relay(path);
  while (!listening.listener && listening.held &&
         std::chrono::steady_clock::now() + kBindPause < give_up) {
    std::this_thread::sleep_for(kBindPause);
    listening = mirq::platform::listen_relay(path);
  }
  if (!listening.listener) {
    stores::applog::append_app_log(format("cannot open the relay pipe: {}", {listening.error}));
    return nullptr;
  }
  // Defaults so the accept loop's cancel_oldest and stop can always dereference read_stop.
  if (!ctx.read_stop) ctx.read_stop = std::make_shared<ReadStop>();
  if (!ctx.pending) ctx.pending = std::make_shared<relay::pipe::Pending>();
  auto st = std::make_shared<State>(std::move(app), runtime, std::move(ctx),
                                    std::move(*listening.listener));
  boost::system::error_code ec;
  // The listening descriptor is released to the acceptor. If assigning fails, the listener is
  // closed and no server is returned.
  st->acceptor.assign(asio::local::stream_protocol(), st->listener.socket.release(), ec);
  if (ec) {
    stores::applog::append_app_log(format("cannot open the relay pipe: {}", {ec.message()}));
    mirq::platform::close_relay(st->listener);
    return nullptr;
  }
  // The accept loop is running before the server is returned.
  asio::co_spawn(st->strand, accept_loop(st), asio::detached);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(st)));
}

// Destruction stops the server, which does nothing if stop already ran.
RelayServer::~RelayServer() { stop(); }

// Runs once, guarded by stopped under stop_mutex, so later calls and the destructor return at
// once.
void RelayServer::stop() {
  {
    std::lock_guard lock(state_->stop_mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  std::promise<void> closed;
  std::future<void> done = closed.get_future();
  // Posted because the acceptor, room and turns belong to the server strand. closed is captured by
  // reference, which holds because this thread waits for it below.
  asio::post(state_->strand, [st = state_, &closed] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->room.cancel();
    // The connections still waiting for a place end unserved.
    st->closing = true;
    // Each cancelled turn wakes with given false, so its take_place returns false and the
    // connection ends unserved.
    for (ServerState::Turn* turn : st->turns) turn->timer.cancel();
    st->turns.clear();
    closed.set_value();
  });
  // Blocks the caller until the strand has run the step; calling stop from code already running on
  // that strand would wait on itself.
  done.wait();
  // Cancels every read still waiting for its request line, and refuses any read that starts later.
  state_->ctx.read_stop->stop();
  // The acceptor is closed, so nobody can be listening on the file any more.
  mirq::platform::close_relay(state_->listener);
}

// Polls active every 5 ms. Returns true once every accepted connection has ended, false if the
// limit passes first.
bool RelayServer::wait_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->active.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace mirq::relay
