/*
 * Tests the policy JSON layer. deserialize_policy reads a Policy from text, filling absent fields
 * from the defaults, skipping unknown keys and accepting enumeration and array forms; on failure
 * it returns an exact message with a line and column. The pretty writers and serialize_policy emit
 * a fixed layout that reads back equal. policy_to_json and detector_config_to_value build JSON
 * values, and policy_digest must ignore layout and key order while changing with every field. The
 * field and variant lookups and the string-list union and intersection are checked as well.
 */
#include "core/policy_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/audit.hpp"
#include "json_text/json_write.hpp"

namespace mirq {
namespace {

// On failure, the reader's error and the first 200 bytes of the input are recorded, and a default
// Policy is returned so that the test can go on.
Policy read_ok(std::string_view text) {
  PolicyReadResult r = deserialize_policy(text);
  EXPECT_TRUE(r.policy.has_value()) << r.error << "\nin: " << text.substr(0, 200);
  return r.policy.value_or(Policy{});
}

std::string read_error(std::string_view text) {
  PolicyReadResult r = deserialize_policy(text);
  EXPECT_FALSE(r.policy.has_value()) << text.substr(0, 200);
  return r.error;
}

// Every value differs from the defaults, with texts that need escaping.
Policy unusual_policy() {
  // Lists keep duplicates and empty strings, and the strings hold quotes, backslashes, control
  // bytes and non-ASCII bytes, so the writer's escaping is exercised.
  Policy p = default_policy();
  p.version = std::numeric_limits<std::uint32_t>::max();
  p.mode = PolicyMode::monitor;
  p.network.blocked = {"*.evil.example", "", "*.evil.example"};
  p.network.allowed = {};
  p.network.unknown = HostAction::deny;
  p.filesystem.blockedRead = {"C:\\Users\\*\\secret \"x\""};
  // This relies on the default blockedWrite list having at least one entry.
  p.filesystem.blockedWrite.pop_back();
  p.filesystem.sensitive = {"tab\there", "ctl\x01", "caf\xc3\xa9"};
  p.commands.blocked = {"rm -rf /"};
  p.commands.ask.clear();
  p.commands.allowed.push_back("make test");
  p.tools.blocked = {"Bash"};
  p.tools.ask.clear();
  p.tools.allowedMcp = {"mcp__github__*"};
  // The positional order is autoAllowLowRisk, holdToApproveFrom, blockFrom, holdMs. The tiers are
  // given in reverse, and the round trip shows that they are not checked against each other.
  p.approvals = {false, RiskTier::critical, RiskTier::low, 0};
  p.privacy.detector.secrets = false;
  p.privacy.detector.pii = false;
  p.privacy.detector.emails = false;
  p.privacy.detector.phones = false;
  p.privacy.detector.cards = false;
  p.privacy.detector.ibans = false;
  p.privacy.detector.ips = true;
  p.privacy.detector.nationalIds = false;
  p.privacy.detector.genericEntropy = true;
  p.privacy.detector.minEntropy = 3.7f;
  p.privacy.detector.customTerms = {"Project Falcon", "\xe6\x9d\xb1\xe4\xba\xac"};
  p.privacy.detector.allowlist.clear();
  p.privacy.blockSecretPromptsWithoutGateway = false;
  p.privacy.maskToolOutput = false;
  p.privacy.secretHosts = {{"API_KEY_1", {"api.example.com", "*.example.org"}}, {"TOKEN_2", {}}};
  // The positional order is enabled, endpoint, model, deepScanPrompts, deepScanDocuments,
  // explainRisk, waitForPromptScan, timeoutMs, ending with the u64 maximum.
  p.localAi = {true,        "http://localhost:8080",
               "llama3:8b", false,
               false,       false,
               true,        std::numeric_limits<std::uint64_t>::max()};
  return p;
}

TEST(DeserializePolicy, EmptyObjectAndIgnoredKeysGiveTheDefaults) {
  const Policy d = default_policy();
  EXPECT_EQ(read_ok("{}"), d);
  EXPECT_EQ(read_ok(" \t\r\n{ }\n\n"), d);
  // An empty array is the array form with no elements, so every field keeps its default.
  EXPECT_EQ(read_ok("[]"), d);
  // Keys that differ in case or carry a trailing space are ignored together with their values,
  // even values of the wrong type such as "Mode":"x". An empty section object changes nothing.
  EXPECT_EQ(read_ok(R"({"Mode":"x","//":"comment","network":{"Blocked":5,"x":[1,{"a":null}]},)"
                    R"("privacy":{"detector":{"MinEntropy":"high","e":{"f":[true,-1.5e3]}}},)"
                    R"("approvals":{},"localAi":{"enabled ":1}})"),
            d);
}

TEST(DeserializePolicy, AbsentFieldsOfASectionTakeItsDefaults) {
  Policy p = read_ok(R"({"approvals":{"holdMs":3000}})");
  Policy expected = default_policy();
  expected.approvals.holdMs = 3000;
  EXPECT_EQ(p, expected);

  // Lists are taken as written, keeping duplicates and empty strings.
  p = read_ok(R"({"commands":{"blocked":["a","a",""]}})");
  expected = default_policy();
  expected.commands.blocked = {"a", "a", ""};
  EXPECT_EQ(p, expected);

  p = read_ok(R"({"privacy":{"detector":{"ips":true}},"localAi":{"model":"m\u00e9"}})");
  expected = default_policy();
  expected.privacy.detector.ips = true;
  expected.localAi.model = "m\xc3\xa9";
  EXPECT_EQ(p, expected);
}

// Integers are accepted up to the full width of each field, and endpoint is stored without any
// check on its form.
TEST(DeserializePolicy, AcceptsAnyValueOfEachWidth) {
  const Policy p = read_ok(
      R"({"version":4294967295,"approvals":{"holdMs":0,"holdToApproveFrom":"critical",)"
      R"("blockFrom":"low"},"localAi":{"timeoutMs":18446744073709551615,"endpoint":"not a url"}})");
  EXPECT_EQ(p.version, 4294967295u);
  EXPECT_EQ(p.approvals.holdMs, 0u);
  EXPECT_EQ(p.approvals.holdToApproveFrom, RiskTier::critical);
  EXPECT_EQ(p.approvals.blockFrom, RiskTier::low);
  EXPECT_EQ(p.localAi.timeoutMs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.localAi.endpoint, "not a url");
}

TEST(DeserializePolicy, MinEntropyIsRoundedToSinglePrecision) {
  auto read = [](std::string_view number) {
    return read_ok(R"({"privacy":{"detector":{"minEntropy":)" + std::string(number) + "}}}")
        .privacy.detector.minEntropy;
  };
  // The number is rounded to float: 1e-50 underflows to 0, 3.4028235e38 becomes the float maximum,
  // and a 20-digit integer is accepted as a float.
  EXPECT_EQ(read("4"), 4.0f);
  EXPECT_EQ(read("-2"), -2.0f);
  EXPECT_EQ(read("3.7"), 3.7f);
  EXPECT_EQ(read("1e-50"), 0.0f);
  EXPECT_EQ(read("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(read("18446744073709551615"), 18446744073709551615.0f);
}

TEST(DeserializePolicy, EnumerationsAcceptTheObjectForm) {
  // An enumeration may be written as a one-key object whose value is null.
  const Policy p = read_ok(R"({"mode":{"monitor":null},"network":{"unknown": { "ask" : null } }})");
  EXPECT_EQ(p.mode, PolicyMode::monitor);
  EXPECT_EQ(p.network.unknown, HostAction::ask);
}

TEST(DeserializePolicy, ArrayFormGivesFieldsInDeclarationOrder) {
  // Fields are read by position: version, mode, then network as its own array of blocked, allowed
  // and unknown. Fields left out keep their defaults.
  Policy p = read_ok(R"([7,"monitor",[["h"],[],"deny"]])");
  EXPECT_EQ(p.version, 7u);
  EXPECT_EQ(p.mode, PolicyMode::monitor);
  EXPECT_EQ(p.network.blocked, StringList{"h"});
  EXPECT_TRUE(p.network.allowed.empty());
  EXPECT_EQ(p.network.unknown, HostAction::deny);
  EXPECT_EQ(p.filesystem, default_fs_policy());

  // A short array sets only its leading fields; blockFrom and holdMs keep their defaults, critical
  // and 1500.
  p = read_ok(R"({"approvals":[false,"low"],"localAi":[true]})");
  EXPECT_FALSE(p.approvals.autoAllowLowRisk);
  EXPECT_EQ(p.approvals.holdToApproveFrom, RiskTier::low);
  EXPECT_EQ(p.approvals.blockFrom, RiskTier::critical);
  EXPECT_EQ(p.approvals.holdMs, 1500u);
  EXPECT_TRUE(p.localAi.enabled);
  EXPECT_EQ(p.localAi.model, "gemma3:4b");
}

TEST(DeserializePolicy, SecretHostsKeepTheLaterListOfARepeatedKey) {
  // The later list wins for a repeated key, and an empty key is kept. The result is a std::map, so
  // it is compared in key order.
  const Policy p = read_ok(R"({"privacy":{"secretHosts":)"
                           R"({"TOKEN_2":["b"],"API_KEY_1":["a"],"TOKEN_2":["c","d"],"":[]}}})");
  const std::map<std::string, StringList> expected = {
      {"", {}}, {"API_KEY_1", {"a"}}, {"TOKEN_2", {"c", "d"}}};
  EXPECT_EQ(p.privacy.secretHosts, expected);
}

// Positions: a wrong scalar is reported just after it, a wrong array or object just before its
// bracket, a duplicate field at the end of its key, an unreadable variant just after its name.
TEST(DeserializePolicy, ErrorTable) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1 at the first byte of the line and name the last byte consumed. In
  // {"version":true} the "e" of true is byte 15, and empty input gives column 0. A leading
  // byte-order mark is not skipped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Policy at line 1 column 1"},
      {"null", "invalid type: null, expected struct Policy at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Policy at line 1 column 3"},
      // version: u32
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":[]})", "invalid type: sequence, expected u32 at line 1 column 11"},
      {R"({"version":{}})", "invalid type: map, expected u32 at line 1 column 11"},
      {R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      // mode: enumeration
      {R"({"mode":"Monitor"})",
       "unknown variant `Monitor`, expected `enforce` or `monitor` at line 1 column 17"},
      {R"({"mode":5})", "expected value at line 1 column 9"},
      {R"({"mode":null})", "expected value at line 1 column 9"},
      {R"({"mode":["enforce"]})", "expected value at line 1 column 9"},
      {R"({"mode":{"Monitor":null}})",
       "unknown variant `Monitor`, expected `enforce` or `monitor` at line 1 column 18"},
      {R"({"mode":{}})", "expected value at line 1 column 10"},
      // Only null may stand for the variant's content.
      {R"({"mode":{"monitor":1}})", "expected value at line 1 column 20"},
      {R"({"approvals":{"blockFrom":{"high":[]}}})", "expected value at line 1 column 35"},
      {R"({"mode":{"monitor":null,"x":null}})", "expected value at line 1 column 23"},
      {R"({"mode":"enforce","mode":"monitor"})", "duplicate field `mode` at line 1 column 24"},
      {R"({"mode":"enforce", "mode" : "monitor"})", "duplicate field `mode` at line 1 column 26"},
      {"{\n  \"mode\": \"x\"\n}",
       "unknown variant `x`, expected `enforce` or `monitor` at line 2 column 13"},
      // sections
      {R"({"network":null})",
       "invalid type: null, expected struct NetworkPolicy at line 1 column 15"},
      {R"({"filesystem":"x"})",
       "invalid type: string \"x\", expected struct FsPolicy at line 1 column 17"},
      {R"({"commands":true})",
       "invalid type: boolean `true`, expected struct CommandPolicy at line 1 column 16"},
      {R"({"tools":1})",
       "invalid type: integer `1`, expected struct ToolPolicy at line 1 column 10"},
      {R"({"approvals":0.5})",
       "invalid type: floating point `0.5`, expected struct Approvals at line 1 column 16"},
      {R"({"privacy":false})",
       "invalid type: boolean `false`, expected struct PrivacyPolicy at line 1 column 16"},
      {R"({"privacy":{"detector":null}})",
       "invalid type: null, expected struct DetectorConfig at line 1 column 27"},
      {R"({"localAi":"x"})",
       "invalid type: string \"x\", expected struct LocalAiConfig at line 1 column 14"},
      {R"({"network":{},"network":{}})", "duplicate field `network` at line 1 column 23"},
      // lists
      {R"({"network":{"blocked":"x"}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 25"},
      {R"({"network":{"blocked":{}}})",
       "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"network":{"allowed":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"network":{"allowed":[null]}})",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"({"filesystem":{"sensitive":[[]]}})",
       "invalid type: sequence, expected a string at line 1 column 28"},
      {R"({"network":{"unknown":"block"}})",
       "unknown variant `block`, expected one of `allow`, `ask`, `deny` at line 1 column 29"},
      {R"({"network":{"blocked":[],"blocked":[]}})",
       "duplicate field `blocked` at line 1 column 34"},
      // approvals
      {R"({"approvals":{"holdMs":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"approvals":{"holdMs":1500.0}})",
       "invalid type: floating point `1500.0`, expected u32 at line 1 column 29"},
      {R"({"approvals":{"holdMs":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 43"},
      // Floating-point numbers are shown in plain decimal, never with an exponent.
      {R"({"approvals":{"holdMs":1.5e-7}})",
       "invalid type: floating point `0.00000015`, expected u32 at line 1 column 29"},
      {R"({"approvals":{"autoAllowLowRisk":-2.5e3}})",
       "invalid type: floating point `-2500.0`, expected a boolean at line 1 column 39"},
      {R"({"approvals":{"blockFrom":"severe"}})",
       "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 34"},
      {R"({"approvals":{"autoAllowLowRisk":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 34"},
      // privacy and detector
      {R"({"privacy":{"secretHosts":[]}})",
       "invalid type: sequence, expected a map at line 1 column 26"},
      {R"({"privacy":{"secretHosts":{"K_1":"h"}}})",
       "invalid type: string \"h\", expected a sequence at line 1 column 36"},
      {R"({"privacy":{"maskToolOutput":null}})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {R"({"privacy":{"detector":{"minEntropy":"4"}}})",
       "invalid type: string \"4\", expected f32 at line 1 column 40"},
      {R"({"privacy":{"detector":{"minEntropy":null}}})",
       "invalid type: null, expected f32 at line 1 column 41"},
      {R"({"privacy":{"detector":{"customTerms":[true]}}})",
       "invalid type: boolean `true`, expected a string at line 1 column 43"},
      {R"({"privacy":{"detector":{"pii":true,"pii":false}}})",
       "duplicate field `pii` at line 1 column 40"},
      // localAi
      {R"({"localAi":{"timeoutMs":-5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 26"},
      {R"({"localAi":{"timeoutMs":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 44"},
      {R"({"localAi":{"timeoutMs":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"localAi":{"endpoint":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"localAi":{"enabled":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
      // array form
      {R"([1,"enforce",{},{},{},{},{},{},{},0])", "trailing characters at line 1 column 35"},
      {R"([1,"enforce",{},{},{},{},{},{},{},])", "trailing comma at line 1 column 35"},
      {R"([1,"enforce",{},{},{},{},{},{},{} x])", "trailing characters at line 1 column 35"},
      {R"({"approvals":[false,"low","medium",10,1]})", "trailing characters at line 1 column 39"},
      {R"({"approvals":[false,"low","medium",-10]})",
       "invalid value: integer `-10`, expected u32 at line 1 column 38"},
      {R"([true])", "invalid type: boolean `true`, expected u32 at line 1 column 5"},
      // syntax, from the reader
      {R"({"mode":"enforce")", "EOF while parsing an object at line 1 column 17"},
      {R"({"mode" "enforce"})", "expected `:` at line 1 column 9"},
      {R"({"mode":"enforce",})", "trailing comma at line 1 column 19"},
      {R"({mode:1})", "key must be a string at line 1 column 2"},
  };
  // read_error also fails the test if any of these texts happens to parse.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Every field of the key tree against every JSON type it does not take.
TEST(DeserializePolicy, EveryWrongTypeOfEveryField) {
  struct Field {
    std::string_view path, expected;
  };
  const Field fields[] = {
      {"version", "u32"},
      {"network", "struct NetworkPolicy"},
      {"filesystem", "struct FsPolicy"},
      {"commands", "struct CommandPolicy"},
      {"tools", "struct ToolPolicy"},
      {"approvals", "struct Approvals"},
      {"privacy", "struct PrivacyPolicy"},
      {"localAi", "struct LocalAiConfig"},
      {"network.blocked", "a sequence"},
      {"network.allowed", "a sequence"},
      {"filesystem.blockedRead", "a sequence"},
      {"filesystem.blockedWrite", "a sequence"},
      {"filesystem.sensitive", "a sequence"},
      {"commands.blocked", "a sequence"},
      {"commands.ask", "a sequence"},
      {"commands.allowed", "a sequence"},
      {"tools.blocked", "a sequence"},
      {"tools.ask", "a sequence"},
      {"tools.allowedMcp", "a sequence"},
      {"approvals.autoAllowLowRisk", "a boolean"},
      {"approvals.holdMs", "u32"},
      {"privacy.detector", "struct DetectorConfig"},
      {"privacy.blockSecretPromptsWithoutGateway", "a boolean"},
      {"privacy.maskToolOutput", "a boolean"},
      {"privacy.secretHosts", "a map"},
      {"privacy.detector.secrets", "a boolean"},
      {"privacy.detector.pii", "a boolean"},
      {"privacy.detector.emails", "a boolean"},
      {"privacy.detector.phones", "a boolean"},
      {"privacy.detector.cards", "a boolean"},
      {"privacy.detector.ibans", "a boolean"},
      {"privacy.detector.ips", "a boolean"},
      {"privacy.detector.nationalIds", "a boolean"},
      {"privacy.detector.genericEntropy", "a boolean"},
      {"privacy.detector.minEntropy", "f32"},
      {"privacy.detector.customTerms", "a sequence"},
      {"privacy.detector.allowlist", "a sequence"},
      {"localAi.enabled", "a boolean"},
      {"localAi.endpoint", "a string"},
      {"localAi.model", "a string"},
      {"localAi.deepScanPrompts", "a boolean"},
      {"localAi.deepScanDocuments", "a boolean"},
      {"localAi.explainRisk", "a boolean"},
      {"localAi.waitForPromptScan", "a boolean"},
      {"localAi.timeoutMs", "u64"},
  };
  struct Value {
    std::string_view text, found;
    bool container;
    std::string_view taken_by;  // the expected texts that accept this value
  };
  const Value values[] = {
      {"null", "null", false, ""},
      {"true", "boolean `true`", false, "a boolean"},
      {"7", "integer `7`", false, "u32 u64 f32"},
      {"2.5", "floating point `2.5`", false, "f32"},
      {"\"s\"", "string \"s\"", false, "a string"},
      {"[]", "sequence", true, "a sequence struct"},
      {"{}", "map", true, "a map struct"},
  };
  // Each dotted path is wrapped into nested objects, and every JSON type the field does not accept
  // is placed at the innermost position.
  for (const Field& f : fields) {
    std::string prefix, suffix;
    // For "privacy.detector.pii" the prefix becomes {"privacy":{"detector":{"pii": and the suffix
    // }}}.
    for (std::string_view rest = f.path;;) {
      const std::size_t dot = rest.find('.');
      prefix += "{\"" + std::string(rest.substr(0, dot)) + "\":";
      suffix += "}";
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // Every struct expectation shares the one kind "struct", so a single taken_by word covers all
    // the sections.
    const std::string kind = f.expected.starts_with("struct") ? "struct" : std::string(f.expected);
    for (const Value& v : values) {
      // Padding both sides with spaces makes the find match whole kinds only. For example "7" is
      // taken by u32, u64 and f32, and those pairs are skipped.
      const std::string taken = " " + std::string(v.taken_by) + " ";
      if (taken.find(" " + kind + " ") != std::string::npos) continue;
      const std::string text = prefix + std::string(v.text) + suffix;
      // A scalar is reported after its last byte and a container before its bracket. For version
      // with true, the prefix {"version": is 11 bytes, plus 4, giving column 15 as in the error
      // table.
      const std::size_t column = prefix.size() + (v.container ? 0 : v.text.size());
      EXPECT_EQ(read_error(text), "invalid type: " + std::string(v.found) + ", expected " +
                                      std::string(f.expected) + " at line 1 column " +
                                      std::to_string(column))
          << text;
    }
  }
}

TEST(DeserializePolicy, MinEntropyBeyondSinglePrecisionIsRefused) {
  // Numbers that do not fit in a float are refused. The prefix
  // {"privacy":{"detector":{"minEntropy": is 37 bytes, so the column is the number's last byte.
  for (std::string_view number : {"1e39", "-3.5e38", "3.4028236e38", "1e300"}) {
    const std::string text =
        R"({"privacy":{"detector":{"minEntropy":)" + std::string(number) + "}}}";
    const std::string error = read_error(text);
    EXPECT_NE(error.find("`minEntropy`"), std::string::npos) << error;
    EXPECT_EQ(error.rfind("invalid value: floating point `", 0), 0u) << error;
    EXPECT_NE(error.find(" at line 1 column " + std::to_string(37 + number.size())),
              std::string::npos)
        << error;
  }
}

TEST(DeserializePolicy, SkipsDeeplyNestedUnknownValues) {
  // A million levels of nesting under unknown keys are skipped and leave the defaults in place.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(read_ok(R"({"x":)" + arrays + R"(,"privacy":{"detector":{"y":)" + arrays + "}}}"),
            default_policy());
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_EQ(read_ok(R"({"network":{"x":)" + objects + "}}"), default_policy());

  const std::string open = R"({"x":)" + std::string(kDepth, '[');
  // Unclosed nesting ends in an EOF error, not a depth error.
  EXPECT_EQ(read_error(open).rfind("EOF while parsing a list", 0), 0u);
  // Deep nesting where a known field stands fails at once as a wrong type.
  EXPECT_EQ(read_error(R"({"version":)" + arrays + "}"),
            "invalid type: sequence, expected u32 at line 1 column 11");
  // network's array form opens at column 12 and blocked's list at 13. The third bracket should be
  // a string, so the error is reported just before it, at 13.
  EXPECT_EQ(read_error(R"({"network":)" + arrays + "}"),
            "invalid type: sequence, expected a string at line 1 column 13");
}

TEST(DeserializePolicy, EveryTruncationOfAValidFileFails) {
  const std::string text = serialize_policy(unusual_policy());
  // Every proper prefix must fail with an EOF error. The loop stops one byte short because the
  // text without its final line feed is already complete JSON.
  for (std::size_t n = 0; n + 1 < text.size(); ++n) {  // the last byte is the final line feed
    const PolicyReadResult r = deserialize_policy(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r.policy.has_value()) << n;
    EXPECT_EQ(r.error.rfind("EOF while parsing ", 0), 0u) << n << ": " << r.error;
  }
}

TEST(DeserializePolicy, InvalidUtf8AndControlsInStringsFail) {
  // Invalid UTF-8 and raw control characters inside strings are errors even where the string would
  // be accepted.
  EXPECT_EQ(read_error("{\"localAi\":{\"model\":\"\xff\"}}").rfind("invalid unicode code point", 0),
            0u);
  EXPECT_EQ(
      read_error("{\"localAi\":{\"model\":\"a\xc3\"}}").rfind("invalid unicode code point", 0), 0u);
  EXPECT_EQ(read_error("{\"localAi\":{\"model\":\"a\nb\"}}")
                .rfind("control character (\\u0000-\\u001F) found while parsing a string", 0),
            0u);
  // Even the key of an ignored entry must be valid UTF-8.
  EXPECT_EQ(read_error("{\"\xff\":1}").empty(), false);
}

TEST(WritePretty, SectionEntriesHaveTheFileLayout) {
  // The section writers each add one "key": value entry to an object that is already open.
  // Indentation is two spaces per level, and an empty list is written as [].
  PrettyWriter w;
  pretty_begin_object(w);
  pretty_key(w, "version");
  pretty_unsigned(w, 1);
  write_approvals_pretty(w, Approvals{});
  Policy p = default_policy();
  p.privacy.detector.allowlist = {"a\"b"};
  p.privacy.detector.minEntropy = 4.0f;
  // Given B_1 first but written A_1 first, since secretHosts is a std::map and holds its keys in
  // order.
  p.privacy.secretHosts = {{"B_1", {}}, {"A_1", {"x"}}};
  write_privacy_pretty(w, p.privacy);
  write_local_ai_pretty(w, default_local_ai_config());
  pretty_end_object(w);
  EXPECT_EQ(w.out, R"({
  "version": 1,
  "approvals": {
    "autoAllowLowRisk": true,
    "holdToApproveFrom": "high",
    "blockFrom": "critical",
    "holdMs": 1500
  },
  "privacy": {
    "detector": {
      "secrets": true,
      "pii": true,
      "emails": true,
      "phones": true,
      "cards": true,
      "ibans": true,
      "ips": false,
      "nationalIds": true,
      "genericEntropy": false,
      "minEntropy": 4.0,
      "customTerms": [],
      "allowlist": [
        "a\"b"
      ]
    },
    "blockSecretPromptsWithoutGateway": true,
    "maskToolOutput": true,
    "secretHosts": {
      "A_1": [
        "x"
      ],
      "B_1": []
    }
  },
  "localAi": {
    "enabled": false,
    "endpoint": "http://127.0.0.1:11434",
    "model": "gemma3:4b",
    "deepScanPrompts": true,
    "deepScanDocuments": true,
    "explainRisk": true,
    "waitForPromptScan": false,
    "timeoutMs": 20000
  }
})");
}

TEST(WritePretty, FirstEntryHasNoComma) {
  PrettyWriter w;
  pretty_begin_object(w);
  write_local_ai_pretty(w, default_local_ai_config());
  // The first entry after the opening brace gets no comma, and an object with no entries is
  // written as "{}" without a line break.
  EXPECT_EQ(w.out.rfind("{\n  \"localAi\": {\n    \"enabled\": false,", 0), 0u) << w.out;
  PrettyWriter empty;
  pretty_begin_object(empty);
  pretty_end_object(empty);
  EXPECT_EQ(empty.out, "{}");
}

TEST(WritePretty, MinEntropyIsShortestSinglePrecisionOrNull) {
  auto written = [](float v) {
    PrivacyPolicy p;
    p.detector.minEntropy = v;
    PrettyWriter w;
    pretty_begin_object(w);
    write_privacy_pretty(w, p);
    // 14 is the length of "minEntropy" with its quotes plus ": ".
    const std::size_t at = w.out.find("\"minEntropy\": ") + 14;
    return w.out.substr(at, w.out.find(',', at) - at);
  };
  EXPECT_EQ(written(3.5f), "3.5");
  // Floats are written in the shortest form that reads back to the same float, so 3.8f is written
  // as "3.8" and not as its longer double expansion. Non-finite values are written as null.
  EXPECT_EQ(written(3.8f), "3.8");
  EXPECT_EQ(written(4.0f), "4.0");
  EXPECT_EQ(written(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(written(std::nanf("")), "null");
}

TEST(WritePretty, WrittenPolicyReadsBackEqual) {
  for (const Policy& p : {default_policy(), unusual_policy()}) {
    const std::string text = serialize_policy(p);
    // Writing and then reading must give back an equal Policy, the unusual strings and extreme
    // numbers included.
    EXPECT_EQ(read_ok(text), p) << text;
  }
}

TEST(SerializePolicy, TheFileHoldsTheSixEntriesThenTheThreeSectionsAndALineFeed) {
  Policy p = default_policy();
  p.network.allowed.clear();
  p.filesystem = {{"a"}, {}, {}};
  const std::string text = serialize_policy(p);
  // The expected text spells out the default blocked list so that its order and the nesting layout
  // are both fixed.
  EXPECT_EQ(text.substr(0, text.find("\"commands\"")), R"({
  "version": 1,
  "mode": "enforce",
  "network": {
    "blocked": [
      "pastebin.com",
      "paste.ee",
      "hastebin.com",
      "dpaste.com",
      "ghostbin.co",
      "rentry.co",
      "webhook.site",
      "requestbin.com",
      "*.ngrok.io",
      "ngrok.io",
      "*.ngrok-free.app",
      "*.trycloudflare.com",
      "transfer.sh",
      "file.io",
      "0x0.st",
      "temp.sh"
    ],
    "allowed": [],
    "unknown": "allow"
  },
  "filesystem": {
    "blockedRead": [
      "a"
    ],
    "blockedWrite": [],
    "sensitive": []
  },
  )");
  // Each later key is searched from the position of the one before, so the test checks the order
  // of the remaining sections as well as their presence.
  std::size_t at = 0;
  for (std::string_view key :
       {"\n  \"commands\": {\n    \"blocked\": [", "\n  \"tools\": {", "\n  \"approvals\": {",
        "\n  \"privacy\": {", "\n  \"localAi\": {"}) {
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // The text ends with the closing braces and a single line feed.
  EXPECT_TRUE(text.ends_with("\n  }\n}\n"));
}

TEST(DetectorConfigToValue, KeysInDeclarationOrderAndExactFloat) {
  DetectorConfig c = default_detector_config();
  // Keys appear in declaration order. Allowlist entries 4 and 5 are taken from the config itself,
  // not written out here.
  EXPECT_EQ(json::to_compact(detector_config_to_value(c)),
            R"({"secrets":true,"pii":true,"emails":true,"phones":true,"cards":true,"ibans":true,)"
            R"("ips":false,"nationalIds":true,"genericEntropy":false,"minEntropy":3.5,)"
            R"("customTerms":[],"allowlist":["example.com","example.org","example.net",)"
            R"("localhost",")" +
                c.allowlist[4] + R"(",")" + c.allowlist[5] + R"("]})");
  c.minEntropy = 3.7f;
  // The value holds the float widened to double, not the decimal 3.7.
  EXPECT_EQ(detector_config_to_value(c).as_object().at("minEntropy").as_double(),
            static_cast<double>(3.7f));
  c.minEntropy = -std::numeric_limits<float>::infinity();
  EXPECT_TRUE(detector_config_to_value(c).as_object().at("minEntropy").is_null());
}

// The JSON value holds the same nine keys in the same order as the file, and its compact text
// reads back to an equal Policy.
TEST(PolicyToJson, HoldsWhatTheFileHoldsAndReadsBackEqual) {
  const Policy p = unusual_policy();
  const boost::json::value v = policy_to_json(p);
  const boost::json::object& o = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "mode", "network", "filesystem", "commands",
                                            "tools", "approvals", "privacy", "localAi"}));
  EXPECT_EQ(read_ok(json::to_compact(v)), p);
  Policy inf = default_policy();
  inf.privacy.detector.minEntropy = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(policy_to_json(inf).at_pointer("/privacy/detector/minEntropy").is_null());
}

TEST(PolicyDigest, IgnoresLayoutAndKeyOrderOfTheFile) {
  const std::string a =
      policy_digest(read_ok(R"({"mode":"monitor","approvals":{"holdMs":5,"blockFrom":"high"}})"));
  const std::string b =
      policy_digest(read_ok("{\n  \"approvals\" : {\"blockFrom\": \"high\",\n "
                            "\"holdMs\":5},\r\n\t\"mode\":\"monitor\"}"));
  // The same content with different whitespace and key order gives the same digest, and "{}" gives
  // the same digest as the defaults.
  EXPECT_EQ(a, b);
  EXPECT_EQ(policy_digest(read_ok("{}")), policy_digest(default_policy()));
  const std::string d = policy_digest(default_policy());
  // The digest is 64 lowercase hexadecimal characters.
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(d, a);
}

TEST(PolicyDigest, ChangesWithEveryFieldAndListOrder) {
  using Change = void (*)(Policy&);
  // Each change touches exactly one field. Several of them rely on the default lists having one or
  // two entries, and the list swaps check that order counts.
  const Change changes[] = {
      [](Policy& p) { p.version = 2; },
      [](Policy& p) { p.mode = PolicyMode::monitor; },
      [](Policy& p) { std::swap(p.network.blocked[0], p.network.blocked[1]); },
      [](Policy& p) { p.network.allowed.pop_back(); },
      [](Policy& p) { p.network.unknown = HostAction::ask; },
      [](Policy& p) { p.filesystem.blockedRead.push_back(""); },
      [](Policy& p) { p.filesystem.blockedWrite[0] += "x"; },
      [](Policy& p) { std::swap(p.filesystem.sensitive[0], p.filesystem.sensitive[1]); },
      [](Policy& p) { p.commands.blocked.clear(); },
      [](Policy& p) { p.commands.ask.push_back("x"); },
      [](Policy& p) { p.commands.allowed[0] = "git"; },
      [](Policy& p) { p.tools.blocked = {"x"}; },
      [](Policy& p) { p.tools.ask.clear(); },
      [](Policy& p) { p.tools.allowedMcp = {"x"}; },
      [](Policy& p) { p.approvals.autoAllowLowRisk = false; },
      [](Policy& p) { p.approvals.holdToApproveFrom = RiskTier::medium; },
      [](Policy& p) { p.approvals.blockFrom = RiskTier::high; },
      [](Policy& p) { p.approvals.holdMs = 1501; },
      [](Policy& p) { p.privacy.detector.secrets = false; },
      [](Policy& p) { p.privacy.detector.pii = false; },
      [](Policy& p) { p.privacy.detector.emails = false; },
      [](Policy& p) { p.privacy.detector.phones = false; },
      [](Policy& p) { p.privacy.detector.cards = false; },
      [](Policy& p) { p.privacy.detector.ibans = false; },
      [](Policy& p) { p.privacy.detector.ips = true; },
      [](Policy& p) { p.privacy.detector.nationalIds = false; },
      [](Policy& p) { p.privacy.detector.genericEntropy = true; },
      [](Policy& p) { p.privacy.detector.minEntropy = std::nextafter(3.5f, 4.0f); },
      [](Policy& p) { p.privacy.detector.customTerms = {"x"}; },
      [](Policy& p) {
        std::swap(p.privacy.detector.allowlist[0], p.privacy.detector.allowlist[1]);
      },
      [](Policy& p) { p.privacy.blockSecretPromptsWithoutGateway = false; },
      [](Policy& p) { p.privacy.maskToolOutput = false; },
      [](Policy& p) { p.privacy.secretHosts["K_1"] = {}; },
      [](Policy& p) { p.localAi.enabled = true; },
      [](Policy& p) { p.localAi.endpoint += "/"; },
      [](Policy& p) { p.localAi.model = "x"; },
      [](Policy& p) { p.localAi.deepScanPrompts = false; },
      [](Policy& p) { p.localAi.deepScanDocuments = false; },
      [](Policy& p) { p.localAi.explainRisk = false; },
      [](Policy& p) { p.localAi.waitForPromptScan = true; },
      [](Policy& p) { p.localAi.timeoutMs = 0; },
  };
  const std::string base = policy_digest(default_policy());
  // Every digest must differ from the base and from every other change's digest, so no two fields
  // collide.
  std::set<std::string> seen = {base};
  int i = 0;
  for (Change change : changes) {
    Policy p = default_policy();
    change(p);
    // The index i names the change whose digest was already seen.
    EXPECT_TRUE(seen.insert(policy_digest(p)).second) << "change " << i;
    ++i;
  }
}

TEST(Lookups, FieldsAndVariantsCompareExactly) {
  // Lookups are exact and case-sensitive with no trimming. Any unknown name maps to ignored,
  // tools' "allowed" included.
  EXPECT_EQ(policy_field("localAi"), PolicyField::localAi);
  EXPECT_EQ(policy_field("LocalAi"), PolicyField::ignored);
  EXPECT_EQ(policy_field("version "), PolicyField::ignored);
  EXPECT_EQ(network_policy_field("unknown"), NetworkPolicyField::unknown);
  EXPECT_EQ(fs_policy_field("sensitive"), FsPolicyField::sensitive);
  EXPECT_EQ(command_policy_field("ask"), CommandPolicyField::ask);
  EXPECT_EQ(tool_policy_field("allowedMcp"), ToolPolicyField::allowedMcp);
  EXPECT_EQ(tool_policy_field("allowed"), ToolPolicyField::ignored);
  EXPECT_EQ(approvals_field("holdMs"), ApprovalsField::holdMs);
  EXPECT_EQ(privacy_policy_field("secretHosts"), PrivacyPolicyField::secretHosts);
  EXPECT_EQ(detector_config_field("minEntropy"), DetectorConfigField::minEntropy);
  EXPECT_EQ(detector_config_field("allowlist"), DetectorConfigField::allowlist);
  EXPECT_EQ(local_ai_config_field("timeoutMs"), LocalAiConfigField::timeoutMs);

  EXPECT_EQ(risk_tier_variant("medium").value, RiskTier::medium);
  EXPECT_EQ(host_action_variant("deny").value, HostAction::deny);
  EXPECT_EQ(policy_mode_variant("monitor").value, PolicyMode::monitor);
  const auto mode = policy_mode_variant("Monitor");
  EXPECT_FALSE(mode.value.has_value());
  // A variant lookup returns either a value or a message listing the accepted spellings, in the
  // form used in the reader's errors.
  EXPECT_EQ(mode.error, "unknown variant `Monitor`, expected `enforce` or `monitor`");
  EXPECT_EQ(risk_tier_variant("").error,
            "unknown variant ``, expected one of `low`, `medium`, `high`, `critical`");
  EXPECT_EQ(host_action_variant("ALLOW").error,
            "unknown variant `ALLOW`, expected one of `allow`, `ask`, `deny`");
}

TEST(StringLists, UnionAndIntersection) {
  // The union keeps the first list as it is, duplicates included, and appends each entry of the
  // second list that is not yet present, once. So {a,b,a} and {b,c,c} give a,b,a,c.
  EXPECT_EQ(string_list_union({"a", "b", "a"}, {"b", "c", "c"}), (StringList{"a", "b", "a", "c"}));
  EXPECT_EQ(string_list_union({}, {"x", "x", ""}), (StringList{"x", ""}));
  // The intersection keeps the first list's entries that occur in the second, duplicates and order
  // included, compared case-sensitively.
  EXPECT_EQ(string_list_intersection({"a", "b", "a"}, {"a"}), (StringList{"a", "a"}));
  EXPECT_EQ(string_list_intersection({"A"}, {"a"}), StringList{});
  EXPECT_EQ(string_list_intersection({"a"}, {}), StringList{});
}

}  // namespace
}  // namespace mirq
