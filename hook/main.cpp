// mirq-hook: Claude Code runs it once per hook event. It reads the event from standard input,
// adds what the desktop application needs to know, relays it over the relay socket and prints the
// answer, or decides PreToolUse and UserPromptSubmit itself when no answer comes. It never writes
// to standard error and always exits with status 0.

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "hook/fallback.hpp"
#include "platform/folders.hpp"
#include "core/json_write.hpp"
#include "platform/relay_socket.hpp"
#include "core/utf8.hpp"

namespace mirq::hook {

namespace json = boost::json;

namespace {

enum class ReplyClass { no_reply, quick, approval };

// Waiting times per class (no_reply, quick, approval): whole seconds and nanoseconds.
constexpr std::array<long, 3> kWaitSeconds = {2, 1, 110};
constexpr std::array<long, 3> kWaitNanos = {0, 500000000, 0};

struct ClassEntry {
  std::string_view event_name;
  ReplyClass reply_class;
};
constexpr std::array<ClassEntry, 5> kReplyClasses = {{
    {"PreToolUse", ReplyClass::quick},
    {"PostToolUse", ReplyClass::quick},
    {"SessionStart", ReplyClass::quick},
    {"UserPromptSubmit", ReplyClass::quick},
    {"PermissionRequest", ReplyClass::approval},
}};

struct TerminalKey {
  std::string_view key;
  const char* env;
};
constexpr std::array<TerminalKey, 5> kTerminalKeys = {{
    {"term_program", "TERM_PROGRAM"},
    {"wt_session", "WT_SESSION"},
    {"term_session_id", "TERM_SESSION_ID"},
    {"vscode_pid", "VSCODE_PID"},
    {"session_pid", "CLAUDE_CODE_SSE_PORT"},
}};

constexpr std::size_t kRequestLimit = 16777216;
constexpr std::array<std::size_t, 3> kStringLimits = {1048576, 65536, 2000};
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kReplyLimit = 16777216;
// Events nest far less than this; the bound keeps every later walk over the value shallow.
constexpr std::size_t kMaxDepth = 10000;

enum class OutcomeKind { reply, no_output, sent, unreachable, failed };

struct RelayOutcome {
  OutcomeKind kind = OutcomeKind::failed;
  json::object output;  // the hook output of a reply
};

// One outcome from the relay thread to the main thread, which waits with a deadline.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<RelayOutcome> outcome;
  bool closed = false;  // the sender finished, with or without an outcome
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Sender(Sender&& other) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { finish(std::nullopt); }
  void send(RelayOutcome outcome) { finish(std::move(outcome)); }

 private:
  void finish(std::optional<RelayOutcome> outcome) {
    if (!ch_) return;
    {
      std::lock_guard lock(ch_->mutex);
      if (!ch_->closed) {
        ch_->outcome = std::move(outcome);
        ch_->closed = true;
      }
    }
    ch_->ready.notify_all();
    ch_.reset();
  }
  std::shared_ptr<Channel> ch_;
};

std::optional<json::value> parse_json(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, json::storage_ptr(), opts);
  if (ec) return std::nullopt;
  return v;
}

ReplyClass reply_class_of(std::string_view event_name) {
  for (const auto& entry : kReplyClasses) {
    if (entry.event_name == event_name) return entry.reply_class;
  }
  return ReplyClass::no_reply;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string> current_dir_text() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return utf8::lossy(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool is_nonempty_string(const json::value* v) {
  return v != nullptr && v->is_string() && !v->get_string().empty();
}

}  // namespace

// Cuts every string longer than `limit` bytes at a character boundary at or below the limit and
// appends "…"; keys stay whole.
void truncate_json_strings(json::value& value, std::size_t limit) {
  // An explicit stack: the walk must not depend on how deep the event nests.
  std::vector<json::value*> stack{&value};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      json::string& s = v->get_string();
      if (s.size() <= limit) continue;
      std::size_t pos = limit;
      while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
      s.resize(pos);
      s.append("\xE2\x80\xA6");
    } else if (v->is_array()) {
      for (auto& element : v->get_array()) stack.push_back(&element);
    } else if (v->is_object()) {
      for (auto& member : v->get_object()) stack.push_back(&member.value());
    }
  }
}

namespace {

void enrich(json::object& event, std::string_view cli_event, std::string_view agent) {
  if (!agent.empty()) event["mirq_agent"] = agent;
  if (!is_nonempty_string(event.if_contains("hook_event_name"))) {
    event["hook_event_name"] = cli_event;
  }
  if (!is_nonempty_string(event.if_contains("cwd"))) {
    if (auto cwd = current_dir_text()) event["cwd"] = *cwd;
  }
  json::object env;
  auto base_url = env_text("ANTHROPIC_BASE_URL");
  if (base_url && !base_url->empty()) {
    env["anthropicBaseUrl"] = *base_url;
  } else {
    env["anthropicBaseUrl"] = nullptr;
  }
  auto home = platform::home_dir();
  env["home"] = home && utf8::is_valid(*home) ? std::string_view(*home) : std::string_view();
  event["mirq_env"] = std::move(env);
  for (const auto& t : kTerminalKeys) {
    if (event.contains(t.key)) continue;
    event[t.key] = env_text(t.env).value_or(std::string_view());
  }
}

std::string build_request_line(const json::object& event, ReplyClass cls) {
  json::value copy = event;
  json::object& obj = copy.get_object();
  obj["mirq_wants_reply"] = cls != ReplyClass::no_reply;
  std::string text = mirq::json::to_canonical(copy);
  if (text.size() >= kRequestLimit) {
    obj.erase("tool_response");
    obj["mirq_truncated"] = true;
    text = mirq::json::to_canonical(copy);
    for (std::size_t limit : kStringLimits) {
      if (text.size() < kRequestLimit) break;
      truncate_json_strings(copy, limit);
      text = mirq::json::to_canonical(copy);
    }
  }
  text += '\n';
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RelayOutcome parse_reply(std::string_view line) {
  auto reply = parse_json(line);
  if (!reply || !reply->is_object()) return {OutcomeKind::failed, {}};
  const json::value* out = reply->get_object().if_contains("stdout");
  if (out == nullptr) return {OutcomeKind::failed, {}};
  if (out->is_null()) return {OutcomeKind::no_output, {}};
  if (out->is_object()) return {OutcomeKind::reply, out->get_object()};
  return {OutcomeKind::failed, {}};
}

}  // namespace

RelayOutcome pipe_request(const std::string& line, ReplyClass cls) {
  auto path = platform::relay_socket_path(false);
  if (!path) return {OutcomeKind::unreachable, {}};
  auto conn = platform::connect_relay(*path);
  if (conn.status != platform::ConnectStatus::connected) return {OutcomeKind::unreachable, {}};
  const int fd = conn.fd;
  // Only a server of our own user may see the event.
  if (!platform::peer_is_same_user(fd)) {
    close(fd);
    return {OutcomeKind::unreachable, {}};
  }
  if (!write_all(fd, line)) {
    close(fd);
    return {OutcomeKind::failed, {}};
  }
  if (cls == ReplyClass::no_reply) {
    close(fd);
    return {OutcomeKind::sent, {}};
  }
  std::string collected;
  std::size_t line_end = std::string::npos;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or an error: use what came
    const std::size_t searched = collected.size();
    collected.append(buf, static_cast<std::size_t>(n));
    line_end = collected.find('\n', searched);
    if (line_end != std::string::npos) break;
    if (collected.size() > kReplyLimit) break;
  }
  close(fd);
  std::string_view reply_line(collected);
  if (line_end != std::string::npos) reply_line = reply_line.substr(0, line_end);
  return parse_reply(reply_line);
}

void pipe_thread(std::string line, ReplyClass cls, Sender sender) {
  // An exception escaping a thread would abort the process with a non-zero status.
  try {
    sender.send(pipe_request(line, cls));
  } catch (...) {
    sender.send({OutcomeKind::failed, {}});
  }
}

namespace {

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};  // a failed read counts as no input
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits for the relay thread's outcome until the class's deadline, measured from now.
std::optional<RelayOutcome> wait_outcome(Channel& ch, ReplyClass cls) {
  const auto i = static_cast<std::size_t>(cls);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds[i]) +
                        std::chrono::nanoseconds(kWaitNanos[i]);
  std::unique_lock lock(ch.mutex);
  ch.ready.wait_until(lock, deadline, [&] { return ch.closed; });
  if (!ch.outcome) return std::nullopt;
  return std::move(ch.outcome);
}

std::optional<json::object> decide_output(int argc, char** argv) {
  std::string input = read_all_stdin();
  if (input.empty()) return std::nullopt;

  std::string cli_event;
  std::string agent;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--agent") {
      agent = i + 1 < argc ? utf8::lossy(argv[++i]) : std::string();
    } else if (cli_event.empty()) {
      cli_event = utf8::lossy(arg);
    }
  }

  std::string_view text(input);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object& event = parsed->get_object();

  enrich(event, cli_event, agent);
  const std::string event_name(event.at("hook_event_name").get_string());
  const ReplyClass cls = reply_class_of(event_name);
  std::string line = build_request_line(event, cls);

  auto channel = std::make_shared<Channel>();
  std::optional<RelayOutcome> outcome;
  bool started = false;
  try {
    std::thread(pipe_thread, std::move(line), cls, Sender(channel)).detach();
    started = true;
  } catch (...) {
    // No relay thread: decide as when the desktop application is not reachable.
  }
  if (started) outcome = wait_outcome(*channel, cls);

  if (outcome && outcome->kind == OutcomeKind::reply) return std::move(outcome->output);
  if (outcome && outcome->kind == OutcomeKind::no_output) return std::nullopt;
  if (cls != ReplyClass::quick) return std::nullopt;
  return fallback_output(event_name, event);
}

}  // namespace
}  // namespace mirq::hook

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A closed standard stream gets /dev/null, so that no socket or file opened later takes its
  // number and receives what is meant for that stream (the answer would reach the relay socket).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  // Nothing may reach standard error, not even a library's diagnostics.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, STDERR_FILENO);
    if (devnull != STDERR_FILENO) close(devnull);
  }
  try {
    if (auto output = mirq::hook::decide_output(argc, argv)) {
      std::string text = mirq::json::to_canonical(boost::json::value(std::move(*output)));
      text += '\n';
      mirq::hook::write_stdout(text);
    }
  } catch (...) {
    // Out of memory or a broken invariant: end silently like every other failure.
  }
  _exit(0);
}
