// What the dispatcher and the command bodies share: the table's row type, the arguments as read,
// and the bodies. Bodies run on the thread the dispatcher chose (commands.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/commands/commands.hpp"

namespace mirq::stores::settings {
struct Settings;
}

namespace mirq::commands {

// async: a task of the run time. model: an asynchronous command whose body waits on a model
// service through the blocking transport, so the whole body runs as a blocking-pool job and no
// run-time thread waits for a reply.
enum class Mode { sync, async, model };

enum class ArgKind { text, boolean, number, unsigned_integer, object };

struct ArgSpec {
  std::string_view name;  // as the pages send it
  ArgKind kind;
  bool optional = false;
};

// The state objects a command takes, as bits.
inline constexpr unsigned kNoState = 0;
inline constexpr unsigned kShared = 1;
inline constexpr unsigned kEngine = 2;
inline constexpr unsigned kApp = 4;
inline constexpr unsigned kChat = 8;
inline constexpr unsigned kPending = 16;
inline constexpr unsigned kTerminals = 32;

// One argument as read: absent (an optional one missing or null), or a value of its kind. An
// object argument is handed over as it came; the body's reader judges it.
using ArgValue =
    std::variant<std::monostate, std::string, bool, double, std::uint64_t, boost::json::value>;

struct Invocation {
  const CommandContext& ctx;
  std::string_view command;
  Shared* shared = nullptr;                               // set when the command takes Shared
  relay::pipe::Pending* pending = nullptr;                // set when the command takes Pending
  std::shared_ptr<engine::Engine> engine;                 // set when the command takes Engine
  model::chat::Chat* chat = nullptr;                      // set when the command takes Chat
  std::shared_ptr<relay::terminal::Terminals> terminals;  // set when the command takes Terminals
  std::vector<ArgValue> args;                             // in the order of the table

  const std::string& text(std::size_t i) const { return std::get<std::string>(args[i]); }
  bool boolean(std::size_t i) const { return std::get<bool>(args[i]); }
  double number(std::size_t i) const { return std::get<double>(args[i]); }
  std::uint64_t unsigned_integer(std::size_t i) const { return std::get<std::uint64_t>(args[i]); }
  const boost::json::value& object(std::size_t i) const {
    return std::get<boost::json::value>(args[i]);
  }
  bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(args[i]); }
};

using Body = CommandResult (*)(const Invocation& inv);

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::span<const ArgSpec> args;
  unsigned state;
  Body body;
};

// Reads one argument by the shared rules; the error text (naming command and key) when it fails.
struct ArgRead {
  ArgValue value;
  std::string error;
};
ArgRead read_argument(std::string_view command, const ArgSpec& row,
                      const std::optional<boost::json::object>& args);

// Changes one setting under the settings lock, writes settings.json (a failure only loses the
// change at the next start) and emits "settings-changed" with a copy once the lock is released.
void change_setting(const Invocation& inv,
                    const std::function<void(stores::settings::Settings&)>& edit);

// The bodies, by the command's name.
// The fifteen rows that act on windows share one body: the shell's, or window_missing_error.
CommandResult window_command(const Invocation& inv);
CommandResult boot(const Invocation& inv);
CommandResult save_settings(const Invocation& inv);
CommandResult log_line(const Invocation& inv);
CommandResult set_paused(const Invocation& inv);
CommandResult policy_get(const Invocation& inv);
CommandResult policy_set(const Invocation& inv);
CommandResult policy_reset(const Invocation& inv);
CommandResult mask_text(const Invocation& inv);
CommandResult unmask_text(const Invocation& inv);
CommandResult protection_status(const Invocation& inv);
CommandResult hooks_status(const Invocation& inv);
CommandResult activity_recent(const Invocation& inv);
CommandResult audit_verify(const Invocation& inv);
CommandResult approval_ack(const Invocation& inv);
CommandResult approval_decision(const Invocation& inv);
CommandResult approval_decline(const Invocation& inv);
CommandResult quit_app(const Invocation& inv);
// commands_install.cpp
CommandResult protection_preview(const Invocation& inv);
CommandResult protection_apply(const Invocation& inv);
CommandResult hooks_preview(const Invocation& inv);
CommandResult hooks_apply(const Invocation& inv);
CommandResult chat_send(const Invocation& inv);
CommandResult chat_reset(const Invocation& inv);
CommandResult chat_models(const Invocation& inv);
CommandResult chat_status(const Invocation& inv);
CommandResult localai_status(const Invocation& inv);
// commands_vault.cpp (localai_test: commands_chat.cpp)
CommandResult localai_test(const Invocation& inv);
CommandResult vault_list(const Invocation& inv);
CommandResult vault_add(const Invocation& inv);
CommandResult vault_forget(const Invocation& inv);
CommandResult vault_clear(const Invocation& inv);
CommandResult vault_reveal(const Invocation& inv);
CommandResult vault_insights(const Invocation& inv);
CommandResult vault_copy(const Invocation& inv);
CommandResult secret_present(const Invocation& inv);
CommandResult secret_set(const Invocation& inv);
CommandResult secret_clear(const Invocation& inv);
// commands_nativehost.cpp
CommandResult native_host_status(const Invocation& inv);
CommandResult native_host_set(const Invocation& inv);
// commands_files.cpp
CommandResult sanitize_file(const Invocation& inv);
CommandResult ingest_file(const Invocation& inv);

}  // namespace mirq::commands
