/*
 * Dispatches commands by name through a table assembled at compile time: the rows here come first,
 * then the window rows, all in the CommandSpec shape of name, mode, argument specs, state flags
 * and body. invoke_handler finds a row and runs it at once, on the blocking pool or as a spawned
 * task. run_command collects the flagged state from the context and from the App's terminals and
 * engine, reads each argument in spec order and calls the body. Failures come back as
 * CommandResult::failure with messages from the helpers below, and run_blocking lets a body wait
 * on a job sent to the blocking pool.
 */
#include "desktop/commands/commands.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "core/json_read.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/commands/commands_window.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/relay/terminal.hpp"

namespace mirq::commands {
namespace json = boost::json;

namespace {

// Each spec is a JSON key, the kind read_argument enforces and an optional flag, which is true
// only for elapsedMs, config, context and the optional provider. A body finds each value in
// Invocation::args at the index of its spec.
constexpr ArgSpec kSettingsArg[] = {{"settings", ArgKind::object}};
constexpr ArgSpec kMessageArg[] = {{"message", ArgKind::text}};
constexpr ArgSpec kPausedArg[] = {{"paused", ArgKind::boolean}};
constexpr ArgSpec kInstallArg[] = {{"install", ArgKind::boolean}};
constexpr ArgSpec kInstallFingerprintArgs[] = {{"install", ArgKind::boolean},
                                               {"fingerprint", ArgKind::text}};
constexpr ArgSpec kDecisionArgs[] = {{"requestId", ArgKind::text},
                                     {"decision", ArgKind::text},
                                     {"elapsedMs", ArgKind::unsigned_integer, true}};
constexpr ArgSpec kRequestIdArg[] = {{"requestId", ArgKind::text}};
constexpr ArgSpec kOptionsArg[] = {{"options", ArgKind::object}};
constexpr ArgSpec kOptionsFingerprintArgs[] = {{"options", ArgKind::object},
                                               {"fingerprint", ArgKind::text}};
constexpr ArgSpec kPolicyArg[] = {{"policy", ArgKind::object}};
constexpr ArgSpec kConfigArg[] = {{"config", ArgKind::object, true}};
// vault_add takes three required strings, so its body reads value, kind and label from slots 0, 1
// and 2, in that order.
constexpr ArgSpec kVaultAddArgs[] = {
    {"value", ArgKind::text}, {"kind", ArgKind::text}, {"label", ArgKind::text}};
constexpr ArgSpec kKeyArg[] = {{"key", ArgKind::text}};
constexpr ArgSpec kEnabledArg[] = {{"enabled", ArgKind::boolean}};
constexpr ArgSpec kLimitArg[] = {{"limit", ArgKind::unsigned_integer}};
constexpr ArgSpec kTextArg[] = {{"text", ArgKind::text}};
constexpr ArgSpec kPathArg[] = {{"path", ArgKind::text}};
constexpr ArgSpec kChatSendArgs[] = {{"query", ArgKind::text}, {"context", ArgKind::object, true}};
constexpr ArgSpec kProviderArg[] = {{"provider", ArgKind::text}};
constexpr ArgSpec kOptionalProviderArg[] = {{"provider", ArgKind::text, true}};
// Key comes first and value second, and both are required.
constexpr ArgSpec kSecretSetArgs[] = {{"key", ArgKind::text}, {"value", ArgKind::text}};

// Shorthands for flag pairs many rows use. The flags are bits, so any union of them is one mask
// that take_state tests bit by bit.
constexpr unsigned kSharedApp = kShared | kApp;
constexpr unsigned kEngineApp = kEngine | kApp;

// The page commands but those that act on windows (commands_window.hpp). Mode::model marks the
// asynchronous commands that wait on a model service.
// clang-format off
constexpr CommandSpec OWN_ROWS[] = {
  {"boot",                  Mode::sync,  {},                      kSharedApp,         boot},
  {"save_settings",         Mode::sync,  kSettingsArg,            kSharedApp,         save_settings},
  {"quit_app",              Mode::sync,  {},                      kApp,               quit_app},
  {"log_line",              Mode::sync,  kMessageArg,             kNoState,           log_line},
  {"set_paused",            Mode::sync,  kPausedArg,              kNoState,           set_paused},
  {"hooks_status",          Mode::sync,  {},                      kNoState,           hooks_status},
  {"hooks_preview",         Mode::sync,  kInstallArg,             kNoState,           hooks_preview},
  {"hooks_apply",           Mode::sync,  kInstallFingerprintArgs, kSharedApp,         hooks_apply},
  {"approval_decision",     Mode::sync,  kDecisionArgs,           kPending | kApp,    approval_decision},
  {"approval_ack",          Mode::sync,  kRequestIdArg,           kPending | kApp,    approval_ack},
  {"approval_decline",      Mode::sync,  kRequestIdArg,           kPending | kApp,    approval_decline},
  {"protection_status",     Mode::sync,  {},                      kApp,               protection_status},
  {"protection_preview",    Mode::sync,  kOptionsArg,             kNoState,           protection_preview},
  {"protection_apply",      Mode::sync,  kOptionsFingerprintArgs, kEngineApp,         protection_apply},
  {"policy_get",            Mode::sync,  {},                      kEngine,            policy_get},
  {"policy_set",            Mode::sync,  kPolicyArg,              kEngineApp,         policy_set},
  {"policy_reset",          Mode::sync,  {},                      kEngineApp,         policy_reset},
  {"localai_status",        Mode::model, kConfigArg,              kEngine,            localai_status},
  {"localai_test",          Mode::model, kConfigArg,              kEngine,            localai_test},
  {"vault_list",            Mode::sync,  {},                      kEngine,            vault_list},
  {"vault_add",             Mode::sync,  kVaultAddArgs,           kEngineApp,         vault_add},
  {"vault_forget",          Mode::sync,  kKeyArg,                 kEngineApp,         vault_forget},
  {"vault_clear",           Mode::sync,  {},                      kEngineApp,         vault_clear},
  {"vault_reveal",          Mode::sync,  kKeyArg,                 kEngine,            vault_reveal},
  {"vault_insights",        Mode::sync,  kKeyArg,                 kEngine,            vault_insights},
  {"vault_copy",            Mode::async, kKeyArg,                 kEngineApp,         vault_copy},
  {"native_host_status",    Mode::sync,  {},                      kShared,            native_host_status},
  {"native_host_set",       Mode::sync,  kEnabledArg,             kShared | kEngineApp, native_host_set},
  {"activity_recent",       Mode::sync,  kLimitArg,               kNoState,           activity_recent},
  {"audit_verify",          Mode::async, {},                      kNoState,           audit_verify},
  {"mask_text",             Mode::sync,  kTextArg,                kEngineApp,         mask_text},
  {"unmask_text",           Mode::sync,  kTextArg,                kEngineApp,         unmask_text},
  {"sanitize_file",         Mode::async, kPathArg,                kApp,               sanitize_file},
  {"chat_send",             Mode::model, kChatSendArgs,           kShared | kChat | kEngineApp, chat_send},
  {"chat_reset",            Mode::sync,  {},                      kChat,              chat_reset},
  {"chat_models",           Mode::model, kProviderArg,            kShared | kChat | kEngine, chat_models},
  {"chat_status",           Mode::model, kOptionalProviderArg,    kShared | kChat | kEngine, chat_status},
  {"ingest_file",           Mode::sync,  kPathArg,                kNoState,           ingest_file},
  {"secret_present",        Mode::sync,  kKeyArg,                 kNoState,           secret_present},
  {"secret_set",            Mode::sync,  kSecretSetArgs,          kNoState,           secret_set},
  {"secret_clear",          Mode::sync,  kKeyArg,                 kNoState,           secret_clear},
};
// clang-format on

// All 56: the rows above, then the window rows, whose one body hands the call to the shell.
constexpr auto COMMAND_TABLE = [] {
  // Own rows come first, so if a name appeared in both lists, find_command would return the own
  // row. Each window row is converted by calling its args() for the spec view and copying the
  // other four fields.
  std::array<CommandSpec, std::size(OWN_ROWS) + std::size(WINDOW_ROWS<HandToShell>)> table{};
  std::size_t i = 0;
  for (const CommandSpec& row : OWN_ROWS) table[i++] = row;
  for (const WindowRow<HandToShell>& row : WINDOW_ROWS<HandToShell>) {
    table[i++] = {row.name, row.mode, row.args(), row.state, row.body};
  }
  return table;
}();

// Adding or removing a row in either list breaks the build until this count is changed.
static_assert(std::size(COMMAND_TABLE) == 56);

constexpr auto kNames = [] {
  // Names follow table order, own rows then window rows. The array is static, so the span from
  // command_names stays valid for the whole run.
  std::array<std::string_view, std::size(COMMAND_TABLE)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = COMMAND_TABLE[i].name;
  return names;
}();

// Exact, case-sensitive linear scan over every row. An unknown name returns null, which makes
// invoke_handler return false.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& row : COMMAND_TABLE) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// What a value turned out to be, in the words the policy reader uses.
std::string describe(const json::value& v) {
  using mirq::json::Kind;
  using mirq::json::Number;
  // Translates a boost::json value into mirq::json's Kind and Number so argument errors read like
  // the policy reader's. Only bools, numbers and strings hand over their contents.
  switch (v.kind()) {
    case json::kind::null: return mirq::json::describe_unexpected(Kind::Null, false, nullptr, {});
    case json::kind::bool_:
      return mirq::json::describe_unexpected(Kind::Bool, v.get_bool(), nullptr, {});
    case json::kind::int64: {
      Number n;
      // Negatives use Type::Negative with the signed field. Zero and positive values fill only the
      // unsigned field, as a uint64 does, so 3 and 3u are described the same way.
      if (v.get_int64() < 0) {
        n.type = Number::Type::Negative;
        n.i = v.get_int64();
      } else {
        n.u = static_cast<std::uint64_t>(v.get_int64());
      }
      return mirq::json::describe_unexpected(Kind::Number, false, &n, {});
    }
    case json::kind::uint64: {
      Number n;
      n.u = v.get_uint64();
      return mirq::json::describe_unexpected(Kind::Number, false, &n, {});
    }
    case json::kind::double_: {
      Number n;
      n.type = Number::Type::Float;
      n.d = v.get_double();
      return mirq::json::describe_unexpected(Kind::Number, false, &n, {});
    }
    case json::kind::string:
      return mirq::json::describe_unexpected(Kind::String, false, nullptr, v.get_string());
    case json::kind::array: return mirq::json::describe_unexpected(Kind::Array, false, nullptr, {});
    case json::kind::object:
      return mirq::json::describe_unexpected(Kind::Object, false, nullptr, {});
  }
  // Only an out-of-range kind reaches this line, since the switch covers all eight boost::json
  // kinds.
  return "value";
}

// Example: the string "ten" passed as limit gives "invalid type: ", then describe's words for it,
// then ", expected an unsigned integer".
std::string invalid_type(const json::value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Takes the state objects the command names; the first one missing is the call's error.
std::string take_state(const CommandSpec& row, const CommandContext& ctx, Invocation& inv) {
  // The order is shared, chat, pending, terminals, engine, and the first one absent is the only
  // error reported. kApp is never tested here.
  if ((row.state & kShared) != 0) {
    if (ctx.shared == nullptr) return engine::state_error(row.name, "mirq_lib::Shared");
    inv.shared = ctx.shared;
  }
  if ((row.state & kChat) != 0) {
    if (ctx.chat == nullptr) return engine::state_error(row.name, "mirq_lib::chat::Chat");
    inv.chat = ctx.chat;
  }
  if ((row.state & kPending) != 0) {
    if (ctx.pending == nullptr) return engine::state_error(row.name, "mirq_lib::pipe::Pending");
    inv.pending = ctx.pending;
  }
  // Terminals and the engine are fetched from ctx.app on each call and tested after they are
  // stored. An empty result ends the call before the body runs.
  if ((row.state & kTerminals) != 0) {
    inv.terminals = ctx.app.terminals();
    if (!inv.terminals) return engine::state_error(row.name, "mirq_lib::terminal::Terminals");
  }
  if ((row.state & kEngine) != 0) {
    inv.engine = ctx.app.engine();
    if (!inv.engine) return engine::state_error(row.name, "mirq_lib::engine::Engine");
  }
  return {};
}

CommandResult run_command(const CommandSpec& row, const CommandContext& ctx,
                          const std::optional<json::object>& args) {
  // All five state pointers start null and only the flagged ones are filled, so a body can rely
  // only on the state its row names.
  Invocation inv{ctx, row.name, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
  if (std::string error = take_state(row, ctx, inv); !error.empty()) {
    return CommandResult::failure(std::move(error));
  }
  // State errors come before argument errors. Arguments are then read in spec order and the first
  // bad one is returned, so the body always sees one slot per spec, empty for an absent optional
  // key.
  inv.args.reserve(row.args.size());
  for (const ArgSpec& arg : row.args) {
    ArgRead read = read_argument(row.name, arg, args);
    if (!read.error.empty()) return CommandResult::failure(std::move(read.error));
    inv.args.push_back(std::move(read.value));
  }
  // Exceptions not derived from std::exception are not caught and leave run_command to its caller.
  try {
    return row.body(inv);
  } catch (const std::exception& e) {
    // A body that ran out of memory or met a library's exception answers; the host lives on.
    return CommandResult::failure("command " + std::string(row.name) + " failed: " + e.what());
  }
}

}  // namespace

// Example: not_found_error("frobnicate") gives "command frobnicate not found".
std::string not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": required argument " + std::string(key) +
         " is missing";
}

// Example: argument_error("set_paused", "paused", why) gives "command set_paused: argument paused:
// " followed by why.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "command " + std::string(command) + ": argument " + std::string(key) + ": " +
         std::string(why);
}

// Unlike the other helpers, this one yields a capitalised sentence ending in a full stop rather
// than the "command X: ..." shape.
std::string window_missing_error(std::string_view command) {
  return "The command " + std::string(command) + " needs the Mirq desktop window.";
}

std::span<const std::string_view> command_names() { return kNames; }

ArgRead read_argument(std::string_view command, const ArgSpec& row,
                      const std::optional<json::object>& args) {
  // A bytes payload has no keys, so any command with at least one spec fails here on its first
  // spec, optional or not. The message names that key.
  if (!args) {
    return {{},
            "command " + std::string(command) + " expected a value for key " +
                std::string(row.name) + " but the IPC call used a bytes payload"};
  }
  const json::value* v = args->if_contains(row.name);
  // A missing key and a JSON null are one case. Optional specs return the empty ArgRead; required
  // ones return the missing-argument message.
  if (v == nullptr || v->is_null()) {
    if (row.optional) return {};
    return {{}, missing_argument_error(command, row.name)};
  }
  auto fail = [&](std::string why) { return ArgRead{{}, argument_error(command, row.name, why)}; };
  switch (row.kind) {
    case ArgKind::text:
      if (!v->is_string()) return fail(invalid_type(*v, "a string"));
      return {std::string(v->get_string()), {}};
    case ArgKind::boolean:
      if (!v->is_bool()) return fail(invalid_type(*v, "a boolean"));
      return {v->get_bool(), {}};
    case ArgKind::number:
      if (!v->is_number()) return fail(invalid_type(*v, "a number"));
      return {v->to_number<double>(), {}};
    case ArgKind::unsigned_integer:
      // Signed JSON integers are accepted when non-negative. Negatives get "invalid value", and
      // floats such as 2.0 are rejected as the wrong type.
      if (v->is_uint64()) return {v->get_uint64(), {}};
      if (v->is_int64()) {
        if (v->get_int64() < 0) {
          return fail("invalid value: " + describe(*v) + ", expected an unsigned integer");
        }
        return {static_cast<std::uint64_t>(v->get_int64()), {}};
      }
      return fail(invalid_type(*v, "an unsigned integer"));
    // No type check for object specs: the value is copied whole, whatever its JSON kind, and the
    // body reads it.
    case ArgKind::object: return {*v, {}};
  }
  return fail("unknown argument kind");
}

// Returns an empty string on success or the what() of a thrown std::exception. With no blocking
// pool the job runs inline on the caller's thread. On either path, an exception not derived from
// std::exception reaches the caller.
std::string run_blocking(const CommandContext& ctx, const std::function<void()>& job) {
  if (!ctx.blocking) {
    try {
      job();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Shared ownership lets the queued task keep the promise alive. The future is taken first
  // because the caller gives up its handle right after queueing.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The task captures copies of the promise pointer and of job. It settles the promise with a
  // value, or with whatever the job threw.
  ctx.blocking([done, job] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // Only the job holds the promise now, so a pool that drops the job breaks it.
  done.reset();
  // Blocks until the task settles the promise. get() rethrows the job's exception, and a broken
  // promise arrives as std::future_error.
  try {
    finished.get();
    return {};
  } catch (const std::exception& e) {
    // A pool that stopped before running the job drops it, which breaks the promise.
    return e.what();
  }
}

// Returns false only for an unknown name. Otherwise the reply is built from run_command's result,
// either before this returns or later from the task.
bool invoke_handler(const CommandContext& ctx, CommandCall call) {
  const CommandSpec* row = find_command(call.name);
  if (row == nullptr) return false;
  // Sync rows run inline. So does every row when the context lacks spawn, and then async and model
  // commands block the caller.
  if (row->mode == Mode::sync || !ctx.spawn) {
    call.reply(run_command(*row, ctx, call.args));
    return true;
  }
  // The task owns its call and a copy of the context (a few pointers into the host's state,
  // which joins every task before that state goes).
  if (row->mode == Mode::model && ctx.blocking) {
    // Model rows go to the blocking pool when the context has one.
    ctx.blocking(
        [row, ctx, call = std::move(call)] { call.reply(run_command(*row, ctx, call.args)); });
    return true;
  }
  // Async rows, and model rows without a blocking pool, become spawned tasks. This returns true
  // before the reply is sent.
  ctx.spawn([row, ctx, call = std::move(call)] { call.reply(run_command(*row, ctx, call.args)); });
  return true;
}

}  // namespace mirq::commands
