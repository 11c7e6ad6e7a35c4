/*
 * Tests how a JSON argument becomes a Policy. policy_from_arg first reads the value; on failure it
 * reports the reader's message alone. It then runs checks that trim and deduplicate term lists,
 * enforce count and length limits and range-check numbers, stopping at the first failure. edit
 * reduces a result to "ok" or the error text, so cases compare as plain strings, while edited
 * returns the policy and marks the test failed if there is none. Defaults for missing members,
 * array-form sections and the separate local-AI config argument are covered too.
 */
#include "desktop/stores/policyedit.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/policy_json.hpp"

namespace mirq::stores::policyedit {
namespace {

using mirq::Policy;
using mirq::StringList;

// On a parse failure the test is marked failed and a null value is passed on, so the case still
// runs and reports its own mismatch.
boost::json::value parse(std::string_view text) {
  std::optional<boost::json::value> v = mirq::json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : boost::json::value();
}

// What policy_set makes of its argument: the policy's text, or "error: " and the message.
std::string edit(std::string_view json) {
  // Only success or the error text is kept, so each case can list its expected outcome as a single
  // string.
  const PolicyRead r = policy_from_arg(parse(json));
  return r.policy ? "ok" : "error: " + r.error;
}

Policy edited(std::string_view json) {
  PolicyRead r = policy_from_arg(parse(json));
  EXPECT_TRUE(r.policy) << json << ": " << r.error;
  // On failure the test is already marked failed, and an empty Policy is returned so callers can
  // still read fields.
  return r.policy ? std::move(*r.policy) : Policy{};
}

TEST(PolicyEdit, ReadingFailuresGiveTheReadersMessageAlone) {
  struct Case {
    std::string_view json, error;
  };
  // The reader's messages name the expected variants or type and quote the offending value:
  // 5000000000 is past the u32 range, -1 is below it, and 1.5 is no integer. A bare number at the
  // top level is refused as the whole struct.
  const Case cases[] = {
      {R"({"mode":"Monitor"})", "unknown variant `Monitor`, expected `enforce` or `monitor`"},
      {R"({"approvals":{"holdToApproveFrom":"High"}})",
       "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"({"network":{"unknown":"Deny"}})",
       "unknown variant `Deny`, expected one of `allow`, `ask`, `deny`"},
      {R"({"approvals":{"holdMs":5000000000}})",
       "invalid value: integer `5000000000`, expected u32"},
      {R"({"approvals":{"holdMs":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"localAi":{"timeoutMs":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"commands":{"blocked":"rm"}})", R"(invalid type: string "rm", expected a sequence)"},
      {R"({"commands":{"blocked":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"privacy":{"detector":{"minEntropy":"4"}}})",
       R"(invalid type: string "4", expected f32)"},
      {R"({"privacy":{"secretHosts":[]}})", "invalid type: sequence, expected a map"},
      {R"({"privacy":{"maskToolOutput":1}})", "invalid type: integer `1`, expected a boolean"},
      {"5", "invalid type: integer `5`, expected struct Policy"},
      // Array sections: members in declaration order, a surplus one fails.
      {R"({"commands":[[],[],[],[]]})", "trailing characters"},
      {R"({"approvals":[true,"high","critical",1500,0]})", "trailing characters"},
  };
  // Each error is compared whole; edit adds nothing but the "error: " prefix.
  for (const Case& c : cases) EXPECT_EQ(edit(c.json), "error: " + std::string(c.error)) << c.json;
}

TEST(PolicyEdit, MissingMembersAndSectionsTakeTheirDefaults) {
  // An array section fills members in declaration order, so the one inner list becomes
  // commands.blocked and every later member keeps its default.
  const Policy p = edited(R"({"commands":[["make deploy"]]})");
  EXPECT_EQ(p.commands.blocked, StringList{"make deploy"});
  EXPECT_EQ(p.commands.ask, mirq::default_command_policy().ask);
  EXPECT_EQ(p.approvals, mirq::Approvals{});
  EXPECT_EQ(p.network, mirq::default_policy().network);

  // Two approvals entries set autoAllowLowRisk and holdToApproveFrom; blockFrom and holdMs keep
  // critical and 1500. The unknown "later" section is ignored.
  const Policy q = edited(R"({"mode":"monitor","approvals":[false,"medium"],"later":{"x":1}})");
  EXPECT_EQ(q.mode, mirq::PolicyMode::monitor);
  EXPECT_FALSE(q.approvals.autoAllowLowRisk);
  EXPECT_EQ(q.approvals.holdToApproveFrom, mirq::RiskTier::medium);
  EXPECT_EQ(q.approvals.blockFrom, mirq::RiskTier::critical);
  EXPECT_EQ(q.approvals.holdMs, 1500u);
}

TEST(PolicyEdit, TermListIsTrimmedAndDeduplicated) {
  StringList list = {"  terraform destroy*  ", "", "terraform destroy*", " \t ", "rm -rf /",
                     "\xe2\x80\x83rm -rf /"};
  // A false result means no error. The list is cleaned in place: entries are trimmed, blank ones
  // dropped and later duplicates removed, so six inputs become two in first-seen order. The entry
  // with non-ASCII leading bytes trims to a duplicate of "rm -rf /".
  EXPECT_FALSE(validate_term_list("commands.blocked", list));
  EXPECT_EQ(list, (StringList{"terraform destroy*", "rm -rf /"}));

  // The cleaned lists are what gets saved.
  const Policy p = edited(R"({"commands":{"blocked":["  terraform destroy*  ",""]}})");
  EXPECT_EQ(p.commands.blocked, StringList{"terraform destroy*"});
}

TEST(PolicyEdit, TermListLimits) {
  StringList many;
  // 2001 entries, one over the 2000 limit.
  for (int i = 0; i < 2001; ++i) many.push_back("host" + std::to_string(i));
  StringList copy = many;
  EXPECT_EQ(validate_term_list("network.blocked", copy),
            "network.blocked has more than 2000 entries.");
  EXPECT_EQ(copy, many);  // untouched on failure
  // Making the last entry a padded copy of host0 lets trimming and deduplication bring the list to
  // 2000, so the count is taken after cleaning.
  many[2000] = " host0 ";
  EXPECT_FALSE(validate_term_list("network.blocked", many));
  EXPECT_EQ(many.size(), 2000u);

  // Characters, not bytes, counted after trimming.
  std::string e500;
  // 500 two-byte sequences make 1000 bytes but 500 characters, exactly the limit once the
  // surrounding spaces are trimmed; one extra character fails.
  for (int i = 0; i < 500; ++i) e500 += "\xc3\xa9";
  StringList ok = {"  " + e500 + "  "};
  EXPECT_FALSE(validate_term_list("tools.ask", ok));
  EXPECT_EQ(ok, StringList{e500});
  StringList too_long = {e500 + "x"};
  EXPECT_EQ(validate_term_list("tools.ask", too_long),
            "An entry in tools.ask is longer than 500 characters.");
}

TEST(PolicyEdit, ChecksAndTheirBoundaries) {
  struct Case {
    std::string_view json, result;
  };
  // The limits are inclusive: minEntropy 0 and 8, holdMs 30000 and timeoutMs 500 and 120000 pass,
  // and one unit past any of them fails. A single two-byte character is still too short for a
  // custom term, while a blank custom term does not trip the length check.
  const Case cases[] = {
      {R"({"privacy":{"detector":{"customTerms":["x"]}}})",
       "error: Custom terms need at least 2 characters."},
      {R"({"privacy":{"detector":{"customTerms":["\u00e9"]}}})",
       "error: Custom terms need at least 2 characters."},
      {R"({"privacy":{"detector":{"customTerms":["xy","   "]}}})", "ok"},
      {R"({"privacy":{"detector":{"minEntropy":8}}})", "ok"},
      {R"({"privacy":{"detector":{"minEntropy":0}}})", "ok"},
      {R"({"privacy":{"detector":{"minEntropy":8.01}}})",
       "error: The entropy threshold must be between 0 and 8."},
      {R"({"privacy":{"detector":{"minEntropy":-0.5}}})",
       "error: The entropy threshold must be between 0 and 8."},
      {R"({"approvals":{"holdMs":30000}})", "ok"},
      {R"({"approvals":{"holdMs":30001}})", "error: Hold-to-approve can be at most 30 seconds."},
      {R"({"localAi":{"timeoutMs":500}})", "ok"},
      {R"({"localAi":{"timeoutMs":120000}})", "ok"},
      {R"({"localAi":{"timeoutMs":499}})",
       "error: The local AI timeout must be between 0.5 and 120 seconds."},
      {R"({"localAi":{"timeoutMs":120001}})",
       "error: The local AI timeout must be between 0.5 and 120 seconds."},
      {R"({"localAi":{"endpoint":"http://example.com:11434"}})",
       "error: Local AI endpoint must be http://127.0.0.1, http://localhost or http://[::1] (got "
       "\"http://example.com:11434\")."},
      {R"({"localAi":{"model":"bad model"}})",
       "error: \"bad model\" is not a valid Ollama model name (e.g. gemma3:4b)."},
  };
  for (const Case& c : cases) EXPECT_EQ(edit(c.json), c.result) << c.json;

  // The integer 4 is accepted for an f32 member and stored as 4.0f.
  EXPECT_EQ(edited(R"({"privacy":{"detector":{"minEntropy":4}}})").privacy.detector.minEntropy,
            4.0f);
  // Endpoint and model are trimmed before they are checked and stored, so padded valid values
  // pass.
  const Policy p =
      edited(R"({"localAi":{"endpoint":"  http://127.0.0.1:11434 ","model":"\tgemma3:4b  "}})");
  EXPECT_EQ(p.localAi.endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(p.localAi.model, "gemma3:4b");
}

TEST(PolicyEdit, FirstFailureWins) {
  const std::string long_entry(501, 'a');
  struct Case {
    std::string json, error;
  };
  // The first error reported follows a fixed order: the term lists (tools.allowedMcp ahead of the
  // privacy allowlist), then custom terms, entropy, hold time, and finally the local AI model
  // ahead of its timeout. Each case pairs two failures so that only the earlier one may show.
  const Case cases[] = {
      // An over-long entry and an out-of-range timeout: only the entry.
      {R"({"network":{"blocked":[")" + long_entry + R"("]},"localAi":{"timeoutMs":1}})",
       "An entry in network.blocked is longer than 500 characters."},
      // The lists go in their order, whatever the order of the sections in the value.
      {R"({"privacy":{"detector":{"allowlist":[")" + long_entry +
           R"("]}},"tools":{"allowedMcp":[")" + long_entry + R"("]}})",
       "An entry in tools.allowedMcp is longer than 500 characters."},
      {R"({"privacy":{"detector":{"customTerms":["x"],"minEntropy":9}},"approvals":{"holdMs":)"
       R"(40000}})",
       "Custom terms need at least 2 characters."},
      {R"({"privacy":{"detector":{"minEntropy":9}},"approvals":{"holdMs":40000}})",
       "The entropy threshold must be between 0 and 8."},
      {R"({"approvals":{"holdMs":40000},"localAi":{"model":"bad model","timeoutMs":1}})",
       "Hold-to-approve can be at most 30 seconds."},
      {R"({"localAi":{"model":"bad model","timeoutMs":1}})",
       "\"bad model\" is not a valid Ollama model name (e.g. gemma3:4b)."},
      // Reading fails before any check.
      {R"({"network":{"blocked":[")" + long_entry + R"("]},"mode":"Enforce"})",
       "unknown variant `Enforce`, expected `enforce` or `monitor`"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit(c.json), "error: " + c.error) << c.json;
}

TEST(PolicyEdit, DefaultPolicyPassesUnchanged) {
  // The defaults must pass every check and come out unchanged, since checking also rewrites lists
  // in place.
  Policy p = mirq::default_policy();
  EXPECT_FALSE(check_policy(p));
  EXPECT_EQ(p, mirq::default_policy());
}

TEST(PolicyEdit, LocalAiConfigArgument) {
  // Without a "config" key, and with a null config, the result has neither a config nor an error.
  EXPECT_FALSE(localai_config_arg(boost::json::object{}).config);
  EXPECT_FALSE(localai_config_arg(boost::json::object{}).error);
  const LocalAiArg null_arg = localai_config_arg(parse(R"({"config":null})").as_object());
  EXPECT_FALSE(null_arg.config);
  EXPECT_FALSE(null_arg.error);

  const LocalAiArg ok =
      localai_config_arg(parse(R"({"config":{"enabled":true,"model":"llama3"}})").as_object());
  ASSERT_TRUE(ok.config);
  EXPECT_TRUE(ok.config->enabled);
  EXPECT_EQ(ok.config->model, "llama3");
  // Members absent from the config object take default_local_ai_config's values.
  EXPECT_EQ(ok.config->endpoint, mirq::default_local_ai_config().endpoint);

  const LocalAiArg bad = localai_config_arg(parse(R"({"config":{"enabled":"yes"}})").as_object());
  EXPECT_FALSE(bad.config);
  EXPECT_EQ(bad.error, "invalid type: string \"yes\", expected a boolean");
  // An empty array reads without error, while a bare number fails with a struct-type message.
  EXPECT_EQ(read_local_ai_config(parse("[]")).error, std::nullopt);
  EXPECT_EQ(read_local_ai_config(parse("7")).error,
            "invalid type: integer `7`, expected struct LocalAiConfig");
}

}  // namespace
}  // namespace mirq::stores::policyedit
