// What an answered permission request records, and the firewall's view of the call it shows.
#include "desktop/relay/approval.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/policy.hpp"
#include "desktop/relay/firewall.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::relay::approval {
namespace {

namespace json = boost::json;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture's vault holds this key, and the tests expect every copy of it in what is recorded to
// appear as its placeholder.
constexpr std::string_view kKey = "sk-test-9f8e7d6c5b4a39281706";

// Members are built in declaration order, so dir exists before the two ScopedEnv members use its
// paths. The config and data folders point into the temporary folder for the fixture's lifetime.
class ApprovalOutcome : public ::testing::Test {
 protected:
  ApprovalOutcome()
      : config_env("MIRQ_CONFIG_DIR", dir.str("config")),
        data_env("MIRQ_DATA_DIR", dir.str("data")) {
    // The project folder must exist: the recorded entry's project is its last path part, "proj".
    std::filesystem::create_directories(dir.path / "proj");
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = dir.str("home");
    init.protected_paths = engine::desktop_protected_paths(init.home);
    init.protected_names = engine::desktop_protected_names();
    // Registers kKey under API_KEY; the tests expect the placeholder {{API_KEY_1}} in place of the
    // key.
    mirq::vault::assign_placeholder(init.vault, kKey, "API_KEY", "API key",
                                    mirq::vault::Category::secret, std::nullopt, "test", 0);
    eng = std::make_unique<engine::Engine>(std::move(init));
  }

  // Builds a PermissionRequest for session s-1 whose cwd is the project folder; `input` must be
  // valid JSON, or json::parse throws.
  json::value request(std::string_view tool, std::string_view input) const {
    json::object r;
    r["hook_event_name"] = "PermissionRequest";
    r["session_id"] = "s-1";
    r["cwd"] = dir.str("proj");
    r["tool_name"] = tool;
    r["tool_input"] = json::parse(input);
    return r;
  }

  TempDir dir;
  ScopedEnv config_env;
  ScopedEnv data_env;
  std::unique_ptr<engine::Engine> eng;
};

TEST_F(ApprovalOutcome, RecordsWhatTheCardShowedAndTheAnswer) {
  // new_string names the placeholder twice, yet keys is expected to list it only once.
  const json::value req = request("Edit", R"({"file_path":"src/a.txt","old_string":"x",)"
                                          R"("new_string":"{{API_KEY_1}} and {{API_KEY_1}}"})");
  const json::value shown =
      json::parse(R"({"tier":"high","score":150,"headline":"writes sk-test-9f8e7d6c5b4a39281706",)"
                  R"("rules":["R1",3,"R2"]})");
  // Allowed after 3249 ms; the summary shows this as 3.2 s.
  engine::effects::HookOutcome allowed = permission_outcome(*eng, req, shown, true, 3249);
  ASSERT_EQ(allowed.effects.events.size(), 1u);
  ASSERT_EQ(allowed.effects.receipts.size(), 1u);
  EXPECT_FALSE(allowed.effects.vault_dirty);
  EXPECT_TRUE(allowed.effects.local_ai_jobs.empty());
  const auto& entry = std::get<stores::activity::ActivityEntry>(allowed.effects.events[0]);
  EXPECT_EQ(entry.event, "PermissionRequest");
  EXPECT_EQ(entry.tool, "Edit");
  EXPECT_EQ(entry.sessionId, "s-1");
  EXPECT_EQ(entry.project, "proj");
  EXPECT_EQ(entry.verdict, "approved");
  EXPECT_EQ(entry.tier, "high");
  // The card showed 150, and the recorded score is 100.
  EXPECT_EQ(entry.score, 100);  // capped
  EXPECT_EQ(entry.headline, "writes {{API_KEY_1}}");
  // Only the text rules are kept; the 3 is dropped.
  EXPECT_EQ(entry.rules, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(entry.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_TRUE(entry.summary.ends_with(" (approved after 3.2 s)")) << entry.summary;
  // The relative file_path is joined to the request's cwd.
  EXPECT_EQ(entry.path, dir.str("proj") + "/src/a.txt");
  EXPECT_EQ(entry.cwd, dir.str("proj"));
  const mirq::audit::Receipt& receipt = allowed.effects.receipts[0];
  EXPECT_EQ(receipt.verdict, "approved");
  EXPECT_EQ(receipt.summary, entry.summary);
  EXPECT_EQ(receipt.score, 100);
  EXPECT_EQ(receipt.inputSha256, relay::hookevents::json_sha256(req.at("tool_input")));
  EXPECT_FALSE(receipt.policyDigest.empty());

  // Denied with no card and no elapsed time: tier falls back to low, score to 0, and the summary
  // has no timing. The receipt says denied_by_user while the entry says denied.
  engine::effects::HookOutcome denied =
      permission_outcome(*eng, req, std::nullopt, false, std::nullopt);
  const auto& d = std::get<stores::activity::ActivityEntry>(denied.effects.events[0]);
  EXPECT_EQ(d.verdict, "denied");
  EXPECT_EQ(denied.effects.receipts[0].verdict, "denied_by_user");
  EXPECT_EQ(d.tier, "low");
  EXPECT_EQ(d.score, 0);
  EXPECT_EQ(d.summary.find(" after "), std::string::npos);
}

TEST_F(ApprovalOutcome, ScoresThatAreNoCountReadAsZero) {
  // None of these is a whole number of zero or more: a negative, a fraction, a string and null.
  // Each reads as 0, and the non-text tier reads as low. 1250 ms is expected to show as 1.2 s.
  for (const char* score : {"-3", "2.5", "\"7\"", "null"}) {
    const json::value shown = json::parse(std::string(R"({"tier":5,"score":)") + score + "}");
    engine::effects::HookOutcome o =
        permission_outcome(*eng, request("Bash", R"({"command":"ls"})"), shown, false, 1250);
    const auto& entry = std::get<stores::activity::ActivityEntry>(o.effects.events[0]);
    EXPECT_EQ(entry.score, 0) << score;
    EXPECT_EQ(entry.tier, "low") << score;
    EXPECT_TRUE(entry.summary.ends_with(" (denied after 1.2 s)")) << entry.summary;
  }
}

// Compares the exact serialized text, so member order matters too.
TEST(PermissionAnswer, AllowHasNoMessageDenySaysDeniedInMirq) {
  EXPECT_EQ(json::serialize(permission_answer(true)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
            R"("decision":{"behavior":"allow"}}})");
  EXPECT_EQ(json::serialize(permission_answer(false)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
            R"("decision":{"behavior":"deny","message":"Denied in Mirq"}}})");
}

TEST_F(ApprovalOutcome, TheCardsViewOfACallLeavesNoTaint) {
  // A shell command that runs mirq-hook, which self-protection is expected to deny.
  json::value req = request("Bash", R"({"command":"mirq-hook PreToolUse < /dev/null"})");
  std::optional<relay::firewall::ToolCallView> view =
      relay::firewall::view_tool_call(*eng, "", req);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->tool_name, "Bash");
  EXPECT_EQ(view->decision.kind, mirq::DecisionKind::deny);  // self-protection on top
  {
    std::lock_guard lock(eng->sessions_mutex);
    // Viewing the call must leave the session's events empty.
    EXPECT_TRUE(eng->sessions.at("s-1").events.empty());
  }
  // The firewall itself decides the same and records the call.
  engine::effects::HookOutcome pre = relay::firewall::pre_tool_use(*eng, "", req);
  EXPECT_EQ(pre.decision->at("verdict"), "deny");
  EXPECT_EQ(json::serialize(*pre.decision),
            json::serialize(relay::firewall::build_decision_json(view->decision)));
  std::lock_guard lock(eng->sessions_mutex);
  EXPECT_EQ(eng->sessions.at("s-1").events.size(), 1u);

  // Without tool_name, no view is made.
  req.as_object().erase("tool_name");
  EXPECT_FALSE(relay::firewall::view_tool_call(*eng, "", req));
}

}  // namespace
}  // namespace mirq::relay::approval
