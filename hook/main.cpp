// mirq-hook: Claude Code runs it once per hook event. It reads the event from standard input,
// adds what the desktop application needs to know, relays it over the relay socket and prints the
// answer, or decides PreToolUse and UserPromptSubmit itself when no answer comes. It never writes
// to standard error and always exits with status 0.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "core/huge_pages.hpp"
#include "core/json_read.hpp"
#include "hook/fallback.hpp"
#include "hook/relay_client.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/cli.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"

namespace mirq::hook {

namespace json = boost::json;

namespace {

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

// Events nest far less than this; the bound keeps every later walk over the value shallow.
constexpr std::size_t kMaxDepth = 10000;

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

// Standard input as read. A small event stays in a malloc'd buffer; a larger one moves to a
// mapping on huge pages, where it costs a few page faults instead of one per 4 KiB.
class Input {
 public:
  Input() = default;
  Input(Input&& o) noexcept { *this = std::move(o); }
  Input& operator=(Input&& o) noexcept {
    if (this != &o) {
      drop();
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(capacity_, o.capacity_);
      std::swap(huge_, o.huge_);
    }
    return *this;
  }
  ~Input() { drop(); }

  std::string_view text() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Room for at least `capacity` bytes in all; false when there is no memory.
  bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    if (capacity > kLargestMalloced) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity = (capacity + huge_pages::kHugePage - 1) & ~(huge_pages::kHugePage - 1);
      char* moved = static_cast<char*>(huge_pages::allocate(capacity));
      if (moved == nullptr) return false;
      if (size_ > 0) std::memcpy(moved, data_, size_);
      drop_buffer();
      data_ = moved;
      huge_ = true;
    } else {
      char* grown = static_cast<char*>(std::realloc(data_, capacity));
      if (grown == nullptr) return false;
      data_ = grown;
    }
    capacity_ = capacity;
    return true;
  }
  char* free_space() { return data_ + size_; }
  std::size_t free_size() const { return capacity_ - size_; }
  void grow(std::size_t n) { size_ += n; }

 private:
  void drop_buffer() {
    if (huge_) {
      huge_pages::release(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    huge_ = false;
  }
  void drop() {
    drop_buffer();
    size_ = 0;
    capacity_ = 0;
  }
  static constexpr std::size_t kLargestMalloced = 256u << 10;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool huge_ = false;
};

constexpr std::size_t kFirstReadSize = 65536;

// The whole of standard input, read straight into its buffer; a failed read counts as no input.
// A regular file gets a buffer of its size up front (one byte more, to see the end in one read).
Input read_all_stdin() {
  Input in;
  std::size_t capacity = kFirstReadSize;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t pos = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (pos >= 0 && st.st_size > pos) {
      capacity = std::max(capacity, static_cast<std::size_t>(st.st_size - pos) + 1);
    }
  }
  if (!in.reserve(capacity)) return {};
  for (;;) {
    if (in.free_size() == 0 && !in.reserve(in.capacity() * 2)) return {};
    const ssize_t n = read(STDIN_FILENO, in.free_space(), in.free_size());
    if (n > 0) {
      in.grow(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return in;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {};
    // A non-blocking standard input: wait until more comes.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return {};
  }
}

std::optional<json::object> decide_output(int argc, char** argv) {
  Input input = read_all_stdin();
  if (input.size() == 0) return std::nullopt;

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

  std::string_view text = input.text();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = mirq::json::parse_value(text, kMaxDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object event = std::move(parsed->get_object());
  // The input's text is no longer needed; a large event is not held twice from here on.
  input = Input();

  enrich(event, cli_event, agent);
  const std::string event_name(event.at("hook_event_name").get_string());
  const ReplyClass cls = reply_class_of(event_name);

  // The request line is built only once the relay is connected.
  std::optional<RelayOutcome> outcome = relay_event(event, cls);
  if (outcome && outcome->kind == OutcomeKind::reply) return std::move(outcome->output);
  if (outcome && outcome->kind == OutcomeKind::no_output) return std::nullopt;
  // The desktop judged nothing for Claude Code: whoever serves the session's gateway port is
  // checked here, for every event.
  if (auto stop = port_guard_output(event_name, event, outcome ? outcome->server_pid : 0)) {
    return stop;
  }
  if (cls != ReplyClass::quick) return std::nullopt;
  return fallback_output(event_name, event);
}

}  // namespace
}  // namespace mirq::hook

namespace {

constexpr std::string_view kUsage =
    "mirq-hook: Mirq's hook for Claude Code. Claude Code starts it for each hook event with the\n"
    "event as JSON on standard input; the answer, if any, goes to standard output.\n"
    "\n"
    "Usage: mirq-hook [EVENT] [--agent NAME] < event.json\n"
    "  EVENT         the hook event's name, for an event that does not carry one\n"
    "  --agent NAME  the agent that runs the hook\n"
    "\n"
    "It asks the running Mirq through its relay socket, and decides alone under the policy file\n"
    "when Mirq does not answer. Install it with Protection in Mirq's settings, which points\n"
    "Claude Code's hooks at the copy in Mirq's data folder (~/.local/share/Mirq/bin).\n"
    "\n"
    "Environment: XDG_RUNTIME_DIR (the relay socket's folder), MIRQ_CONFIG_DIR or\n"
    "XDG_CONFIG_HOME (policy.json), MIRQ_DATA_DIR or XDG_DATA_HOME, HOME.\n";
constexpr std::string_view kOptions[] = {"--agent"};

}  // namespace

int main(int argc, char** argv) {
  // Any other argument is a candidate event name, as Claude Code may pass one.
  const mirq::platform::ProgramOptions cli{"mirq-hook", kUsage, {}, kOptions, false};
  if (std::optional<int> code = mirq::platform::answer_cli(cli, argc, argv)) return *code;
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
      // Claude Code may have stopped reading: nothing more to do then.
      mirq::platform::write_all(STDOUT_FILENO, text, mirq::platform::kNoDeadline);
    }
  } catch (...) {
    // Out of memory or a broken invariant: end silently like every other failure.
  }
  _exit(0);
}
