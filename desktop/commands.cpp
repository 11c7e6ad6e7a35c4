/*
 * Routes each named command to its body through one constant table whose rows give the name, the
 * mode, the argument specs, the state flags and the body. invoke_handler looks the row up by name
 * and either replies at once or hands the work to the context's spawn or blocking callables.
 * run_command then takes the flagged state from the context, reads every argument in spec order
 * and calls the body. Each failure on the way, from missing state to a bad argument or a
 * std::exception from the body, becomes a CommandResult::failure carrying one of the message
 * strings built below.
 */
#include "desktop/commands.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "core/json_read.hpp"
#include "desktop/commands_internal.hpp"

namespace mirq_lib::commands {
namespace json = boost::json;

namespace {

// Each spec names the JSON key and the kind read_argument checks. A true third field lets the key
// be absent or null. The order of specs in an array is the order of the values in
// Invocation::args.
constexpr ArgSpec kPolicyArg[] = {{"policy", ArgKind::object}};
constexpr ArgSpec kTextArg[] = {{"text", ArgKind::text}};
constexpr ArgSpec kLimitArg[] = {{"limit", ArgKind::unsigned_integer}};
constexpr ArgSpec kOptionsArg[] = {{"options", ArgKind::object}};
constexpr ArgSpec kOptionsFingerprintArgs[] = {{"options", ArgKind::object},
                                               {"fingerprint", ArgKind::text}};
constexpr ArgSpec kInstallArg[] = {{"install", ArgKind::boolean}};
constexpr ArgSpec kInstallFingerprintArgs[] = {{"install", ArgKind::boolean},
                                               {"fingerprint", ArgKind::text}};
constexpr ArgSpec kRequestIdArg[] = {{"requestId", ArgKind::text}};
// elapsedMs is optional: when it is missing or null, its slot in args holds the default value of
// an empty ArgRead, so the body sees three slots either way.
constexpr ArgSpec kDecisionArgs[] = {{"requestId", ArgKind::text},
                                     {"decision", ArgKind::text},
                                     {"elapsedMs", ArgKind::unsigned_integer, true}};

constexpr ArgSpec kChatSendArgs[] = {{"query", ArgKind::text}, {"context", ArgKind::object, true}};
constexpr ArgSpec kProviderArg[] = {{"provider", ArgKind::text}};
constexpr ArgSpec kOptionalProviderArg[] = {{"provider", ArgKind::text, true}};
constexpr ArgSpec kConfigArg[] = {{"config", ArgKind::object, true}};

// clang-format off
constexpr CommandSpec COMMAND_TABLE[] = {
  {"quit_app",          Mode::sync,  {},         kApp,           quit_app},
  {"hooks_status",      Mode::sync,  {},         kNoState,       hooks_status},
  {"protection_status", Mode::sync,  {},         kApp,           protection_status},
  {"policy_get",        Mode::sync,  {},         kEngine,        policy_get},
  {"policy_set",        Mode::sync,  kPolicyArg, kEngine | kApp, policy_set},
  {"policy_reset",      Mode::sync,  {},         kEngine | kApp, policy_reset},
  {"activity_recent",   Mode::sync,  kLimitArg,  kNoState,       activity_recent},
  {"audit_verify",      Mode::async, {},         kNoState,       audit_verify},
  {"mask_text",         Mode::sync,  kTextArg,   kEngine | kApp, mask_text},
  {"unmask_text",       Mode::sync,  kTextArg,   kEngine | kApp, unmask_text},
  {"protection_preview", Mode::sync, kOptionsArg,             kNoState,       protection_preview},
  {"protection_apply",  Mode::sync,  kOptionsFingerprintArgs, kEngine | kApp, protection_apply},
  {"hooks_preview",     Mode::sync,  kInstallArg,             kNoState,       hooks_preview},
  {"hooks_apply",       Mode::sync,  kInstallFingerprintArgs, kShared | kApp, hooks_apply},
  {"chat_send",         Mode::model, kChatSendArgs, kShared | kEngine | kChat | kApp, chat_send},
  {"chat_reset",        Mode::sync,  {},            kChat,                           chat_reset},
  {"chat_models",       Mode::model, kProviderArg,  kShared | kEngine | kChat,              chat_models},
  {"chat_status",       Mode::model, kOptionalProviderArg, kShared | kEngine | kChat,       chat_status},
  {"localai_status",    Mode::model, kConfigArg,    kEngine,                         localai_status},
  {"approval_decision",  Mode::sync,  kDecisionArgs,           kPending | kApp, approval_decision},
  {"approval_ack",       Mode::sync,  kRequestIdArg,           kPending | kApp, approval_ack},
  {"approval_decline",   Mode::sync,  kRequestIdArg,           kPending | kApp, approval_decline},
};
// clang-format on

constexpr auto kNames = [] {
  // Built at compile time from the table, so the names keep row order and the count always
  // matches. command_names hands out a view of this static array, valid for the whole run.
  std::array<std::string_view, std::size(COMMAND_TABLE)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = COMMAND_TABLE[i].name;
  return names;
}();

// Linear scan by exact, case-sensitive name. The first matching row wins, so a repeated name would
// hide every later row with that name.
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
  // Maps each boost::json kind onto mirq::json's Kind and Number so that argument errors describe
  // values in the policy reader's words. Only bools, numbers and strings pass their contents
  // along.
  switch (v.kind()) {
    case json::kind::null: return mirq::json::describe_unexpected(Kind::Null, false, nullptr, {});
    case json::kind::bool_:
      return mirq::json::describe_unexpected(Kind::Bool, v.get_bool(), nullptr, {});
    case json::kind::int64: {
      Number n;
      // Negative integers carry Type::Negative and the signed value. Non-negative ones fill only
      // the unsigned field and keep the type Number starts with, as a uint64 does, so 7 and 7u are
      // described alike.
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
  // Reached only by a kind value outside the eight handled cases; it keeps every path returning a
  // string.
  return "value";
}

// Example: a boolean passed as limit yields "invalid type: ", then describe's words for it, then
// ", expected an unsigned integer". argument_error later adds the command and key in front.
std::string invalid_type(const json::value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Takes the state objects the command names; the first one missing is the call's error.
std::string take_state(const CommandSpec& row, const CommandContext& ctx, Invocation& inv) {
  // Checks run in a fixed order (shared, chat, pending, engine) and stop at the first missing one.
  // A command flagged kShared | kChat with neither present reports only Shared. kApp adds no check
  // here.
  if ((row.state & kShared) != 0) {
    if (ctx.shared == nullptr) return state_error(row.name, "mirq_lib::Shared");
    inv.shared = ctx.shared;
  }
  if ((row.state & kChat) != 0) {
    if (ctx.chat == nullptr) return state_error(row.name, "mirq_lib::chat::Chat");
    inv.chat = ctx.chat;
  }
  if ((row.state & kPending) != 0) {
    if (ctx.pending == nullptr) return state_error(row.name, "mirq_lib::pipe::Pending");
    inv.pending = ctx.pending;
  }
  // The engine is fetched from ctx.app at call time and tested after it is stored. An empty result
  // returns the error before any body could see it.
  if ((row.state & kEngine) != 0) {
    inv.engine = ctx.app.engine();
    if (!inv.engine) return state_error(row.name, "mirq_lib::engine::Engine");
  }
  return {};
}

CommandResult run_command(const CommandSpec& row, const CommandContext& ctx,
                          const std::optional<json::object>& args) {
  // Every state pointer starts null, and take_state fills only the ones the row flags, so a body
  // can rely only on the state its row names.
  Invocation inv{ctx, row.name, nullptr, nullptr, nullptr, nullptr, {}};
  if (std::string error = take_state(row, ctx, inv); !error.empty()) {
    return CommandResult::failure(std::move(error));
  }
  // State is checked before any argument. Arguments are read in spec order and the first bad one
  // ends the call, so a body always gets exactly row.args.size() slots.
  inv.args.reserve(row.args.size());
  for (const ArgSpec& arg : row.args) {
    ArgRead read = read_argument(row.name, arg, args);
    if (!read.error.empty()) return CommandResult::failure(std::move(read.error));
    inv.args.push_back(std::move(read.value));
  }
  // Only std::exception becomes a failure here. Anything else a body throws leaves run_command and
  // reaches its caller.
  try {
    return row.body(inv);
  } catch (const std::exception& e) {
    // A body that ran out of memory or met a library's exception answers; the host lives on.
    return CommandResult::failure("command " + std::string(row.name) + " failed: " + e.what());
  }
}

}  // namespace

// Example: not_found_error("foo") gives "command foo not found".
std::string not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": required argument " + std::string(key) +
         " is missing";
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "command " + std::string(command) + ": argument " + std::string(key) + ": " +
         std::string(why);
}

// Example: state_error("chat_reset", "mirq_lib::chat::Chat") gives "command chat_reset: state
// mirq_lib::chat::Chat is not managed".
std::string state_error(std::string_view command, std::string_view state) {
  return "command " + std::string(command) + ": state " + std::string(state) + " is not managed";
}

std::span<const std::string_view> command_names() { return kNames; }

ArgRead read_argument(std::string_view command, const ArgSpec& row,
                      const std::optional<json::object>& args) {
  // A payload that is not a JSON object arrives with no args. A command whose arguments are all
  // optional still fails here on its first spec, while a command with no specs never reaches this
  // function.
  if (!args) {
    return {{}, argument_error(command, row.name, "the payload is raw bytes, not JSON")};
  }
  const json::value* v = args->if_contains(row.name);
  // An absent key and an explicit null are one case. Optional specs yield the empty ArgRead, with
  // no value and no error; required ones yield the missing-argument message.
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
    // Accepts unsigned and non-negative signed JSON integers. -3 fails with "invalid value", and a
    // double such as 5.0 fails as the wrong type, since only the two integer kinds are tested.
    case ArgKind::unsigned_integer:
      if (v->is_uint64()) return {v->get_uint64(), {}};
      if (v->is_int64()) {
        if (v->get_int64() < 0) {
          return fail("invalid value: " + describe(*v) + ", expected an unsigned integer");
        }
        return {static_cast<std::uint64_t>(v->get_int64()), {}};
      }
      return fail(invalid_type(*v, "an unsigned integer"));
    // No type check: the whole value, of any JSON kind, is copied into the slot for the body to
    // read.
    case ArgKind::object: return {*v, {}};
  }
  return fail("unknown argument kind");
}

// Runs job and waits for it, returning an empty string on success or the what() of the
// std::exception it threw. Without a blocking pool the job runs right here on the caller's thread.
// On either path, an exception not derived from std::exception is not caught.
std::string run_blocking(const CommandContext& ctx, const std::function<void()>& job) {
  if (!ctx.blocking) {
    try {
      job();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The promise lives in a shared_ptr so the queued task can own it by copy. The future is taken
  // before the caller lets go of its handle.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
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
  // get() blocks the calling thread until the task settles the promise, then rethrows whatever the
  // job threw. A broken promise arrives as std::future_error, which is a std::exception.
  try {
    finished.get();
    return {};
  } catch (const std::exception& e) {
    // A pool that stopped before running the job drops it, which breaks the promise.
    return e.what();
  }
}

// Returns false only when no row has that name, leaving that reply to the caller. Otherwise the
// reply is built from run_command's result, either now or from the task.
bool invoke_handler(const CommandContext& ctx, CommandCall call) {
  const CommandSpec* row = find_command(call.name);
  if (row == nullptr) return false;
  // Sync rows run on the caller's thread before this returns. So does every row when the context
  // has no spawn callable, and then async and model commands block their caller.
  if (row->mode == Mode::sync || !ctx.spawn) {
    call.reply(run_command(*row, ctx, call.args));
    return true;
  }
  // The task owns its call and a copy of the context (a few pointers into the host's state,
  // which joins every task before that state goes).
  if (row->mode == Mode::model && ctx.blocking) {
    // Model rows run on the blocking pool when the context has one.
    ctx.blocking(
        [row, ctx, call = std::move(call)] { call.reply(run_command(*row, ctx, call.args)); });
    return true;
  }
  // Async rows, and model rows when there is no blocking pool, run as spawned tasks. This returns
  // true before the reply is sent.
  ctx.spawn([row, ctx, call = std::move(call)] { call.reply(run_command(*row, ctx, call.args)); });
  return true;
}

}  // namespace mirq_lib::commands
