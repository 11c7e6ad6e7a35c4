// The bodies of the chat and local-model commands: chat_send, chat_reset, chat_models,
// chat_status, localai_status and localai_test. The settings lock is held only to read the
// provider and model.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/model/chat.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/stores/policyedit.hpp"

namespace mirq::commands {
namespace json = boost::json;

namespace {

// The provider and its model, read in one locked section so the two belong together.
struct Choice {
  model::chat::ChatProvider provider;
  std::string model;
};

// A given provider overrides the settings' own; the model always comes from the settings, through
// model_for, for whichever provider wins.
Choice chosen(Shared& shared, std::optional<model::chat::ChatProvider> provider) {
  std::lock_guard lock(shared.settings_mutex);
  const model::chat::ChatProvider p = provider.value_or(shared.settings.chatProvider);
  return {p, model::chat::model_for(shared.settings, p)};
}

// The local-model settings to try: the argument `config` when given, else the policy's.
struct LocalAiConfigArg {
  mirq::LocalAiConfig config;
  std::optional<std::string> error;  // the argument error of a malformed `config`
};

// Starts from the policy's localAi: with argument 0 absent, or read with neither config nor error,
// the policy's config is kept; a malformed one becomes an argument error for "config".
LocalAiConfigArg localai_config_arg(const Invocation& inv) {
  LocalAiConfigArg out{inv.engine->policy()->localAi, std::nullopt};
  if (!inv.present(0)) return out;
  stores::policyedit::LocalAiArg read = stores::policyedit::read_local_ai_config(inv.object(0));
  if (read.error) {
    out.error = argument_error(inv.command, "config", *read.error);
  } else if (read.config) {
    out.config = std::move(*read.config);
  }
  return out;
}

// Invented, 128 characters: two personal names and one postal address, nothing else to find.
constexpr std::string_view kLocalAiTestSample =
    "Hi! Please send the signed lease to Marta Kowalski at 14 Elm Row, Eastfield, Brookton 40213 "
    "before Friday. Thanks, Daniel Okafor";
// Pins the sample at 128 bytes; any edit to its text must keep that count.
static_assert(kLocalAiTestSample.size() == 128);

}  // namespace

CommandResult chat_send(const Invocation& inv) {
  std::optional<model::chat::ChatContext> context;
  // The optional context is parsed before anything else, so a malformed one rejects as argument
  // "context" without sending.
  if (inv.present(1)) {
    model::chat::Result<model::chat::ChatContext> read = model::chat::parse_context(inv.object(1));
    if (!read) return CommandResult::failure(argument_error(inv.command, "context", read.error));
    context = std::move(read.value);
  }
  const Choice c = chosen(*inv.shared, std::nullopt);
  model::chat::Result<model::chat::ChatAnswer> answer =
      model::chat::send(*inv.engine, *inv.chat, c.provider, c.model, inv.text(0), context);
  if (!answer) return CommandResult::failure(std::move(answer.error));
  const mirq::mask::MaskSummary& summary = answer.value->summary;
  // A mask event is recorded only when something was masked; a failed send rejects with its error
  // before this.
  if (summary.count > 0) {
    engine::MaskEvent ev;
    ev.message = "Masked " + engine::count_with_noun(summary.count) + " before sending to " +
                 std::string(model::chat::provider_phrase(c.provider));
    ev.keys = summary.keys;
    ev.newKeys = summary.newKeys;
    ev.source = "chat";
    ev.event = "Chat";
    ev.tool = "message";
    ev.direction = "masked";
    ev.count = summary.count;
    inv.engine->record_mask_event(inv.ctx.app, std::move(ev));
  }
  return CommandResult::success(model::chat::send_reply_json(*answer.value));
}

CommandResult chat_reset(const Invocation& inv) {
  // Clears the chat's state through its reset; no argument is read.
  inv.chat->reset();
  return CommandResult::success();
}

CommandResult chat_models(const Invocation& inv) {
  // The provider is required here; an unknown one rejects with the parser's text, and the listed
  // model is the settings' choice for it.
  model::chat::Result<model::chat::ChatProvider> p = model::chat::parse_provider_arg(inv.text(0));
  if (!p) return CommandResult::failure(std::move(p.error));
  const Choice c = chosen(*inv.shared, *p.value);
  return CommandResult::success(
      model::chat::model_list(*inv.engine, inv.chat->env, c.provider, c.model));
}

CommandResult chat_status(const Invocation& inv) {
  std::optional<model::chat::ChatProvider> provider;
  // Without argument 0, the provider chosen in the settings is used.
  if (inv.present(0)) {
    model::chat::Result<model::chat::ChatProvider> p = model::chat::parse_provider_arg(inv.text(0));
    if (!p) return CommandResult::failure(std::move(p.error));
    provider = *p.value;
  }
  const Choice c = chosen(*inv.shared, provider);
  return CommandResult::success(
      model::chat::chat_status(*inv.engine, inv.chat->env, c.provider, c.model));
}

CommandResult localai_status(const Invocation& inv) {
  LocalAiConfigArg arg = localai_config_arg(inv);
  if (arg.error) return CommandResult::failure(std::move(*arg.error));
  // Probes with the argument's config when given, else the policy's.
  return CommandResult::success(model::localai::status_to_json(
      model::localai::probe_status(*inv.engine->local_ai, arg.config)));
}

CommandResult localai_test(const Invocation& inv) {
  LocalAiConfigArg arg = localai_config_arg(inv);
  if (arg.error) return CommandResult::failure(std::move(*arg.error));
  // Straight to the model, `enabled` or not: no masking first and no cache lookup, so every
  // test really asks it.
  const net::model_http::SteadyClock& clock = *inv.engine->local_ai->clock;
  const net::model_http::TimePoint started = clock.now();
  model::localai::Outcome<std::vector<model::localai::AiFinding>> scan =
      model::localai::scan_chunk(*inv.engine, arg.config, kLocalAiTestSample);
  const auto elapsed = clock.now() - started;
  json::object out;
  out["sample"] = kLocalAiTestSample;
  json::array findings;
  // A failed scan leaves findings empty and puts its display text in "error"; the call still
  // answers success.
  if (scan) {
    for (const model::localai::AiFinding& f : *scan.value) {
      findings.emplace_back(json::object{{"kind", f.kind}, {"value", f.value}, {"label", f.label}});
    }
  }
  out["findings"] = std::move(findings);
  // duration_cast truncates: 1999.7 ms elapsed answers 1999.
  out["ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (scan) {
    out["error"] = nullptr;
  } else {
    out["error"] = scan.error.display();
  }
  return CommandResult::success(std::move(out));
}

}  // namespace mirq::commands
