// Browser-extension messages, whatever the relay request holds: each gets exactly one reply
// object with a boolean `ok` (and an `error` text when false); "mask" leaves no stored value in
// its text outside a placeholder, reports what it wrote and marks the vault dirty exactly when it
// stored something; "rehydrate" never changes the vault and lists each key once; "vault" answers
// the vault document; and only an operation that records something returns records.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/mask.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/relay/extension.hpp"
#include "desktop/stores/auditlog.hpp"
#include "fuzz/fuzz.hpp"

namespace json = boost::json;
namespace extension = mirq::relay::extension;

namespace {

mirq::engine::Engine& engine() {
  static mirq::stores::auditlog::Block* block = [] {
    mirq::fuzz::use_private_folders();
    return new mirq::stores::auditlog::Block(
        (mirq::fuzz::private_root() / "data").string(),
        {mirq::stores::auditlog::kRotateAt, {}, [](std::string_view) {}});
  }();
  static mirq::engine::Engine* e = [] {
    mirq::engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = (mirq::fuzz::private_root() / "home").string();
    init.audit = block;
    return new mirq::engine::Engine(std::move(init));
  }();
  return *e;
}

// The vault as each input starts with it: one secret, one address.
void reset_vault(mirq::engine::Engine& e) {
  std::lock_guard lock(e.vault->mutex);
  mirq::vault::Vault fresh;
  mirq::vault::assign_placeholder(fresh, "sk-ant-api03-abcdefghijklmnopqrstu", "API_KEY", "API key",
                                  mirq::vault::Category::secret, std::nullopt, "fuzz", 1);
  mirq::vault::assign_placeholder(fresh, "jane.doe@acme-mail.net", "EMAIL", "e-mail address",
                                  mirq::vault::Category::pii, std::nullopt, "fuzz", 1);
  e.vault->vault = std::move(fresh);
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<json::value> request =
      mirq::json::parse_value(mirq::fuzz::as_text(data, size));
  if (!request) return 0;
  mirq::engine::Engine& e = engine();
  reset_vault(e);
  const std::string op = extension::browser_op(*request);
  const std::vector<mirq::vault::Entry> before = e.vault->vault.entries;

  const mirq::engine::effects::HookOutcome out = extension::handle_browser_op(e, *request);
  MIRQ_FUZZ_CHECK(out.hook_output && out.hook_output->is_object());
  const json::object& reply = out.hook_output->get_object();
  const json::value* ok = reply.if_contains("ok");
  MIRQ_FUZZ_CHECK(ok && ok->is_bool());
  if (!ok->get_bool()) {
    MIRQ_FUZZ_CHECK(reply.if_contains("error") && reply.at("error").is_string());
    MIRQ_FUZZ_CHECK(out.effects.empty());
  }

  const std::vector<mirq::vault::Entry>& after = e.vault->vault.entries;
  if (op == "mask") {
    const std::string text = text_of(reply, "text");
    const std::vector<mirq::PlaceholderSpan> spans = mirq::mask::placeholder_spans(text);
    for (const mirq::vault::Entry& entry : after) {
      for (std::size_t at = text.find(entry.value); at != std::string::npos;
           at = text.find(entry.value, at + 1)) {
        bool inside = false;
        for (const mirq::PlaceholderSpan& s : spans) {
          inside = inside || (at >= s.start && at + entry.value.size() <= s.end);
        }
        MIRQ_FUZZ_CHECK(inside);
      }
    }
    const json::object& report = reply.at("report").get_object();
    const bool stored = !report.at("newKeys").get_array().empty();
    MIRQ_FUZZ_CHECK(out.effects.vault_dirty == stored);
    MIRQ_FUZZ_CHECK(after.size() == before.size() + report.at("newKeys").get_array().size());
    MIRQ_FUZZ_CHECK(out.effects.events.empty() ==
                    (report.at("count").to_number<std::uint64_t>() == 0));
  } else {
    MIRQ_FUZZ_CHECK(after == before);
    MIRQ_FUZZ_CHECK(!out.effects.vault_dirty);
  }
  if (op == "rehydrate") {
    std::set<std::string> keys;
    for (const json::value& k : reply.at("keys").get_array()) {
      MIRQ_FUZZ_CHECK(keys.insert(std::string(k.get_string())).second);
    }
  }
  if (op == "vault") MIRQ_FUZZ_CHECK(reply.at("vault").is_object());
  if (op != "mask" && op != "event") MIRQ_FUZZ_CHECK(out.effects.empty());
  return 0;
}
