// The bodies of the chat and local-model commands: chat_send, chat_reset, chat_models,
// chat_status and localai_status. The settings lock is held only to read the provider and model.
#include <mutex>
#include <utility>

#include "desktop/chat.hpp"
#include "desktop/commands_internal.hpp"
#include "desktop/engine.hpp"
#include "desktop/localai.hpp"
#include "desktop/policyedit.hpp"
#include "desktop/services.hpp"

namespace mirq_lib::commands {

namespace {

// Provider and model are read during one hold of the settings lock, so the model always belongs to
// the provider stored beside it.
struct Choice {
  chat::ChatProvider provider;
  std::string model;
};

// An explicit provider overrides the saved one, and the model is then looked up for whichever
// provider won.
Choice chosen(Shared& shared, std::optional<chat::ChatProvider> provider) {
  std::lock_guard lock(shared.settings_mutex);
  const chat::ChatProvider p = provider.value_or(shared.settings.chatProvider);
  return {p, chat::model_for(shared.settings, p)};
}

}  // namespace

// Argument 0 is the message and argument 1 is an optional context object. A context that fails to
// parse ends the call before anything is sent. The message always goes to the saved provider.
CommandResult chat_send(const Invocation& inv) {
  std::optional<chat::ChatContext> context;
  if (inv.present(1)) {
    chat::Result<chat::ChatContext> read = chat::parse_context(inv.object(1));
    if (!read) return CommandResult::failure(argument_error(inv.command, "context", read.error));
    context = std::move(read.value);
  }
  const Choice c = chosen(*inv.shared, std::nullopt);
  chat::Result<chat::ChatAnswer> answer =
      chat::send(*inv.engine, *inv.chat, c.provider, c.model, inv.text(0), context);
  if (!answer) return CommandResult::failure(std::move(answer.error));
  const mirq::mask::MaskSummary& summary = answer.value->summary;
  // A mask event follows only when the send masked something. With 2 masked values the message
  // reads "Masked 2 values before sending to " followed by the provider's phrase.
  if (summary.count > 0) {
    engine::MaskEvent ev;
    ev.message = "Masked " + engine::count_with_noun(summary.count) + " before sending to " +
                 std::string(chat::provider_phrase(c.provider));
    ev.keys = summary.keys;
    ev.newKeys = summary.newKeys;
    ev.source = "chat";
    ev.event = "Chat";
    ev.tool = "message";
    ev.direction = "masked";
    ev.count = summary.count;
    inv.engine->record_mask_event(inv.ctx.app, std::move(ev));
  }
  return CommandResult::success(chat::send_reply_json(*answer.value));
}

CommandResult chat_reset(const Invocation& inv) {
  inv.chat->reset();
  return CommandResult::success();
}

CommandResult chat_models(const Invocation& inv) {
  chat::Result<chat::ChatProvider> p = chat::parse_provider_arg(inv.text(0));
  if (!p) return CommandResult::failure(std::move(p.error));
  // Argument 0 is read without a presence check and always overrides the saved provider; in
  // chat_status the same argument is optional.
  const Choice c = chosen(*inv.shared, *p.value);
  return CommandResult::success(chat::model_list(*inv.engine, inv.chat->env, c.provider, c.model));
}

CommandResult chat_status(const Invocation& inv) {
  std::optional<chat::ChatProvider> provider;
  if (inv.present(0)) {
    chat::Result<chat::ChatProvider> p = chat::parse_provider_arg(inv.text(0));
    if (!p) return CommandResult::failure(std::move(p.error));
    provider = *p.value;
  }
  const Choice c = chosen(*inv.shared, provider);
  return CommandResult::success(chat::chat_status(*inv.engine, inv.chat->env, c.provider, c.model));
}

CommandResult localai_status(const Invocation& inv) {
  // Starts from a copy of the policy's local-model config. A supplied config replaces that copy
  // for this probe only, and an object that parses without a config leaves the copy as it is.
  mirq::LocalAiConfig config = inv.engine->policy()->localAi;
  if (inv.present(0)) {
    policyedit::LocalAiArg read = policyedit::read_local_ai_config(inv.object(0));
    if (read.error) return CommandResult::failure(std::move(*read.error));
    if (read.config) config = std::move(*read.config);
  }
  return CommandResult::success(
      localai::status_to_json(localai::probe_status(*inv.engine->local_ai, config)));
}

}  // namespace mirq_lib::commands
