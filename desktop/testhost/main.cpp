// mirq-testhost: the desktop services without windows (the relay server among them, so mirq-hook
// is answered and its "hook" events print like any other), for the black-box tests. It reads one
// call a line from standard input, {"id":…,"cmd":…,"args":{…}}, and prints one line per answer,
// {"id":…,"ok":…} or {"id":…,"err":…}, and per event, {"event":…,"payload":…}. "raw":"<base64>"
// in place of "args" sends a raw byte payload. At end of input it waits for the open calls, then
// stops the services (which flushes the vault). The main thread
// reads and runs the synchronous commands; asynchronous ones answer from their tasks and events
// come from any thread, so every line goes out whole under one output mutex.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/crypto.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/services/services.hpp"
#include "desktop/stores/folders.hpp"
#include "json_text/json_write.hpp"
#include "platform/cli.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace {

namespace json = boost::json;
using mirq::commands::CommandCall;
using mirq::commands::CommandContext;
using mirq::commands::CommandResult;

// A longer line is refused without being parsed (a whole policy is a few KiB).
constexpr std::size_t kMaxLine = 64u << 20;

// The calls not yet answered; at end of input the host waits for them before it stops.
class OpenCalls {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void answered() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t open_ = 0;
};

class Output {
 public:
  void line(const json::object& o) {
    std::string text = mirq::json::to_compact(o);
    text += '\n';
    std::lock_guard lock(mutex_);
    // A reader that went away loses the rest; the host still stops cleanly at end of input.
    (void)mirq::platform::write_all(STDOUT_FILENO, text, mirq::platform::kNoDeadline);
  }
  void error(const json::value& id, std::string_view message) {
    line({{"id", id}, {"err", message}});
  }

 private:
  std::mutex mutex_;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// One line of input: a call, or an answer that says why it is not one.
void handle_line(std::string_view text, const CommandContext& ctx,
                 const std::shared_ptr<Output>& out, const std::shared_ptr<OpenCalls>& open) {
  if (blank(text)) return;
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 512;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return out->error(nullptr, "not a JSON line: " + ec.message());
  if (!v.is_object())
    return out->error(nullptr, "a call is a JSON object {\"id\",\"cmd\",\"args\"}");
  json::object& call = v.get_object();

  const json::value* id = call.if_contains("id");
  if (id == nullptr || !(id->is_number() || id->is_string())) {
    return out->error(nullptr, "a call needs an id, a number or a text");
  }
  json::value reply_id = *id;
  const json::value* cmd = call.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    return out->error(reply_id, "a call needs a cmd, a text");
  }
  // "raw" (base64) stands for a raw byte payload, from which no argument can be read.
  std::optional<json::object> args = json::object{};
  if (const json::value* raw = call.if_contains("raw"); raw != nullptr) {
    if (!raw->is_string() || !mirq::crypto::base64_decode(raw->get_string())) {
      return out->error(reply_id, "the raw payload of a call is a base64 text");
    }
    args.reset();
  } else if (json::value* a = call.if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return out->error(reply_id, "the args of a call are a JSON object");
    args = std::move(a->get_object());
  }

  CommandCall c;
  c.name = std::string(cmd->get_string());
  c.args = std::move(args);
  c.reply = [out, open, reply_id](CommandResult r) {
    if (r.ok) {
      out->line({{"id", reply_id}, {"ok", std::move(r.value)}});
    } else {
      out->error(reply_id, r.error);
    }
    open->answered();
  };
  std::string name = c.name;
  open->opened();
  if (!mirq::commands::invoke_handler(ctx, std::move(c))) {
    out->error(reply_id, mirq::commands::not_found_error(name));
    open->answered();
  }
}

}  // namespace

namespace {

constexpr std::string_view kUsage =
    "mirq-testhost: Mirq's desktop services without windows, for tests. It starts what the\n"
    "desktop application starts except its windows (folders, policy, vault with its key from the\n"
    "system keyring, engine, relay socket, in-app gateway, local-model warm-up, browser bridge),\n"
    "then reads page commands from standard input, one JSON object a line:\n"
    "  {\"id\":1,\"cmd\":\"policy_get\",\"args\":{}}\n"
    "and answers each on standard output ({\"id\":1,\"ok\":...} or {\"id\":1,\"err\":\"...\"}),\n"
    "with every event as {\"event\":\"...\",\"payload\":...}. It ends at the end of its input or\n"
    "on quit_app, with the vault saved.\n"
    "\n"
    "Usage: mirq-testhost < commands.jsonl\n"
    "\n"
    "Environment: MIRQ_DATA_DIR, MIRQ_CONFIG_DIR (or XDG_DATA_HOME, XDG_CONFIG_HOME),\n"
    "XDG_RUNTIME_DIR, MIRQ_CLAUDE_SETTINGS (Claude Code's settings file), HOME;\n"
    "MIRQ_TEST_ANTHROPIC_URL and MIRQ_TEST_OPENAI_URL (the chat providers' base URLs).\n";

}  // namespace

int main(int argc, char** argv) {
  const mirq::platform::ProgramOptions cli{"mirq-testhost", kUsage, {}, {}};
  if (std::optional<int> code = mirq::platform::answer_cli(cli, argc, argv)) return *code;
  // The same services as mirq on the same vault: the same refusal of one folder moved alone.
  if (std::optional<std::string> refused =
          mirq::stores::folders::half_redirected_refusal("mirq-testhost")) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  // Vault values live in this process: no core file or another process may read them.
  mirq::platform::keep_memory_private();
  std::signal(SIGPIPE, SIG_IGN);
  auto out = std::make_shared<Output>();
  auto open = std::make_shared<OpenCalls>();

  mirq::engine::AppHandle app;
  app.set_sink([out](std::string_view name, const json::value& payload) {
    out->line({{"event", name}, {"payload", payload}});
  });

  // The chat providers' base URLs point at local mocks in the black-box tests.
  mirq::services::StartOptions options;
  if (const char* url = std::getenv("MIRQ_TEST_ANTHROPIC_URL")) options.anthropic_url = url;
  if (const char* url = std::getenv("MIRQ_TEST_OPENAI_URL")) options.openai_url = url;
  mirq::services::StartResult started =
      mirq::services::DesktopServices::start(app, std::move(options));
  if (!started.services) {
    std::fprintf(stderr, "mirq-testhost: %s\n", started.error.c_str());
    return 1;
  }
  auto& services = *started.services;
  std::atomic<bool> quit{false};
  const CommandContext ctx = services.command_context([&quit] { quit = true; });

  std::string pending;
  bool overlong = false;  // dropping the rest of a line that grew past kMaxLine
  char buf[65536];
  while (!quit) {
    const mirq::platform::ReadCount r = mirq::platform::read_once(STDIN_FILENO, buf, sizeof buf);
    if (r.status != mirq::platform::IoStatus::ok) break;
    std::string_view chunk(buf, r.count);
    while (!chunk.empty() && !quit) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!overlong) pending.append(chunk);
        break;
      }
      if (!overlong) pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (overlong) {
        overlong = false;
      } else {
        handle_line(pending, ctx, out, open);
      }
      pending.clear();
    }
    if (!overlong && pending.size() > kMaxLine) {
      out->error(nullptr, "line longer than " + std::to_string(kMaxLine) + " bytes");
      pending.clear();
      overlong = true;
    }
  }
  // Input that ends inside a line: a complete call still runs, anything else is refused.
  if (!quit && !overlong && !pending.empty()) handle_line(pending, ctx, out, open);

  // End of input lets the open calls answer first; quit_app ends at once, as the app does.
  if (!quit) open->wait_idle();
  services.stop();
  app.set_sink({});
  return 0;
}
