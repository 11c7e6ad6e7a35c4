// The page commands, with any name and any arguments: a name in the table is handled and answered
// exactly once, an unknown one is left unanswered; a refusal is a non-empty text, and an argument
// refusal names the command. Commands that reach the keyring, a model service or files the pages
// name are left out: what they do outside is not the dispatcher's to test here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/stores/auditlog.hpp"
#include "fuzz/fuzz.hpp"

namespace json = boost::json;
namespace commands = mirq::commands;

namespace {

constexpr std::string_view kLeftOut[] = {
    "secret_present", "secret_set",   "secret_clear",   "chat_send",     "chat_models",
    "chat_status",    "localai_test", "localai_status", "sanitize_file", "ingest_file"};

struct Host {
  mirq::stores::auditlog::Block* block;
  commands::Shared shared;
  mirq::relay::pipe::Pending pending;
  commands::CommandContext ctx;
  std::shared_ptr<mirq::engine::Engine> engine;

  Host() {
    mirq::fuzz::use_private_folders();
    block = new mirq::stores::auditlog::Block(
        (mirq::fuzz::private_root() / "data").string(),
        {mirq::stores::auditlog::kRotateAt, {}, [](std::string_view) {}});
    mirq::engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = (mirq::fuzz::private_root() / "home").string();
    init.audit = block;
    engine = std::make_shared<mirq::engine::Engine>(std::move(init));
    ctx.app.manage(engine);
    ctx.app.set_sink(
        [](std::string_view, const json::value& payload) { (void)json::serialize(payload); });
    ctx.shared = &shared;
    ctx.pending = &pending;
    ctx.audit = block;
    ctx.quit = [] {};
    // spawn and blocking left empty: every task and job runs at once, on this thread.
  }
};

Host& host() {
  static Host* h = new Host;
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirq::fuzz::Parts parts(mirq::fuzz::as_text(data, size));
  const std::uint8_t pick = parts.byte();
  const std::span<const std::string_view> names = commands::command_names();
  std::string name =
      (pick & 0x80) != 0 ? std::string(parts.text()) : std::string(names[pick % names.size()]);
  for (std::string_view out : kLeftOut) {
    if (name == out) return 0;
  }
  const std::string_view arg_text = parts.rest();
  std::optional<json::object> args = json::object{};
  if (!arg_text.empty()) {
    const std::optional<json::value> v = mirq::json::parse_value(arg_text);
    if (v && v->is_object()) {
      args = v->get_object();
    } else {
      args.reset();  // a raw byte payload, from which no argument can be read
    }
  }

  Host& h = host();
  {
    std::lock_guard lock(h.engine->vault->mutex);
    h.engine->vault->vault = {};
  }
  int answers = 0;
  std::optional<commands::CommandResult> result;
  commands::CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.reply = [&](commands::CommandResult r) {
    ++answers;
    result = std::move(r);
  };
  const bool handled = commands::invoke_handler(h.ctx, std::move(call));

  bool known = false;
  for (std::string_view n : names) known = known || n == name;
  MIRQ_FUZZ_CHECK(handled == known);
  MIRQ_FUZZ_CHECK(answers == (handled ? 1 : 0));
  if (result && !result->ok) {
    MIRQ_FUZZ_CHECK(!result->error.empty());
    if (result->error.find(" argument ") != std::string::npos) {
      MIRQ_FUZZ_CHECK(result->error.starts_with("command " + name + ": "));
    }
  }
  if (result && result->ok) (void)json::serialize(result->value);
  return 0;
}
