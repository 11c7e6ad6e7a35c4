#include "core/detect.hpp"
#include "core/ascii.hpp"
#include "core/detect_internal.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>

#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace mirq::detect {
namespace {

// Obviously made-up token bodies: runs through a fixed alphabet.
std::string cycle(std::string_view alphabet, std::size_t n, std::size_t offset = 0) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[(i + offset) % alphabet.size()];
  return s;
}
constexpr std::string_view kAlnum =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
std::string alnum(std::size_t n, std::size_t offset = 0) { return cycle(kAlnum, n, offset); }
std::string hex(std::size_t n) { return cycle("0123456789abcdef", n); }

std::string b64url(std::string_view json) {
  std::string s = crypto::base64_encode(json);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

DetectorConfig bare_config() {
  DetectorConfig c;
  c.genericEntropy = true;
  return c;
}

const Detector& all_rules() {
  static const Detector d = build_detector(bare_config());
  return d;
}

std::vector<Finding> with_id(const std::vector<Finding>& fs, std::string_view id) {
  std::vector<Finding> out;
  for (const auto& f : fs)
    if (f.id == id) out.push_back(f);
  return out;
}

TEST(DetectBuild, EveryBuiltInPatternCompiles) {
  ASSERT_EQ(SECRET_RULES.size(), 52u);
  for (const SecretRule& r : SECRET_RULES) {
    auto re = regex::try_compile(r.pattern);
    ASSERT_TRUE(re.has_value()) << r.id;
    EXPECT_GE(re->group_count(), r.validator.tag == ValidatorTag::GenericSecret ? 2 : 1) << r.id;
  }
  EXPECT_TRUE(regex::try_compile(ENTROPY_RULE.pattern));
  for (const PiiEntry& e : PII_PATTERNS) EXPECT_TRUE(regex::try_compile(e.pattern)) << e.id;
  EXPECT_TRUE(regex::try_compile(SKIP_PATTERN));
  EXPECT_TRUE(regex::try_compile(PLACEHOLDER_PATTERN));
  EXPECT_FALSE(regex::try_compile("(unclosed"));
}

TEST(DetectBuild, RuleSwitches) {
  DetectorConfig c;
  c.secrets = false;
  c.genericEntropy = true;
  EXPECT_TRUE(build_detector(c).rules.empty());
  EXPECT_TRUE(build_detector(c).unkeyed_rules.empty());

  c.secrets = true;
  c.genericEntropy = false;
  Detector d = build_detector(c);
  EXPECT_EQ(d.rules.size(), 52u);
  EXPECT_TRUE(d.unkeyed_rules.empty());

  c.genericEntropy = true;
  d = build_detector(c);
  ASSERT_EQ(d.rules.size(), 53u);
  EXPECT_EQ(d.unkeyed_rules, std::vector<std::size_t>{52});
  EXPECT_EQ(d.rules[52].rule->id, "high-entropy-token");
  EXPECT_EQ(d.rules[51].window, 320u);
  EXPECT_EQ(d.rules[30].window, 16u);
  EXPECT_EQ(d.rules[2].window, 0u);
  std::size_t windowed = std::count_if(d.rules.begin(), d.rules.end(),
                                       [](const CompiledRule& r) { return r.window != 0; });
  EXPECT_EQ(windowed, 13u);
}

TEST(DetectBuild, SharedKeywordsAreOneEntry) {
  const Detector& d = all_rules();
  auto rules_of = [&](std::string_view kw) {
    auto it = std::find(d.keywords.begin(), d.keywords.end(), kw);
    EXPECT_NE(it, d.keywords.end()) << kw;
    EXPECT_EQ(std::count(d.keywords.begin(), d.keywords.end(), kw), 1) << kw;
    return it == d.keywords.end()
               ? std::vector<std::size_t>{}
               : d.keyword_rules[static_cast<std::size_t>(it - d.keywords.begin())];
  };
  EXPECT_EQ(rules_of("secret"), (std::vector<std::size_t>{14, 51}));
  EXPECT_EQ(rules_of("-----begin"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(rules_of("://"), (std::vector<std::size_t>{43, 44}));
  for (const auto& kw : d.keywords) {
    EXPECT_EQ(kw, ascii::lower(kw)) << "keywords are stored in lower case";
  }
  // One automaton for rule and context keywords and the five literals of the keyword pass.
  EXPECT_EQ(d.all_keywords->pattern_count(), d.keywords.size() + d.context_keywords.size() + 5);
}

TEST(DetectBuild, PersonalDataSwitchesAndContextKeywords) {
  DetectorConfig c;
  c.pii = false;
  c.ips = true;
  Detector off = build_detector(c);
  EXPECT_TRUE(off.pii_patterns.empty());
  EXPECT_TRUE(off.context_keywords.empty());

  Detector d = build_detector(DetectorConfig{});
  std::vector<int> entries;
  for (const auto& p : d.pii_patterns) entries.push_back(p.entry);
  EXPECT_EQ(entries, (std::vector<int>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11}));

  // Each switch compiles exactly its own entries.
  struct Switch {
    bool DetectorConfig::*flag;
    std::vector<int> entries;
  };
  // clang-format off
  const Switch switches[] = {
      {&DetectorConfig::emails, {0}},      {&DetectorConfig::phones, {1, 2, 3}},
      {&DetectorConfig::cards, {4}},       {&DetectorConfig::ibans, {5}},
      {&DetectorConfig::ips, {6, 7}},      {&DetectorConfig::nationalIds, {8, 9, 10, 11}},
  };
  // clang-format on
  for (const Switch& sw : switches) {
    DetectorConfig only;
    for (const Switch& other : switches) only.*other.flag = false;
    only.*sw.flag = true;
    std::vector<int> got;
    for (const auto& p : build_detector(only).pii_patterns) got.push_back(p.entry);
    EXPECT_EQ(got, sw.entries);
  }

  // Four Bengali keywords have a decomposed variant; each variant lists the same entry.
  std::size_t listed = 10 + 6 + 14 + 2 + 9;
  EXPECT_EQ(d.context_keywords.size(), listed + 4);
  auto idx = [&](std::string_view kw) {
    auto it = std::find(d.context_keywords.begin(), d.context_keywords.end(), kw);
    return static_cast<std::size_t>(it - d.context_keywords.begin());
  };
  const std::string nid = "\u099C\u09BE\u09A4\u09C0\u09DF \u09AA\u09B0\u09BF\u099A\u09DF";
  const std::string nid_decomposed = bengali_variant(nid);
  EXPECT_NE(nid, nid_decomposed);
  ASSERT_LT(idx(nid), d.context_keywords.size());
  ASSERT_EQ(idx(nid_decomposed), idx(nid) + 1);
  EXPECT_EQ(d.context_entries[idx(nid)],
            std::vector<std::size_t>{7});  // national-id sits at index 7
  EXPECT_EQ(d.context_entries[idx(nid_decomposed)], std::vector<std::size_t>{7});
  EXPECT_EQ(bengali_variant("phone"), "phone");
}

// The keyword sets written at build time are build_keyword_set's, array for array, and cover the
// configurations mirq-hook builds on every start: the policy's default detector and the one for
// a tool call without a text.
TEST(DetectBuild, PrebuiltKeywordSetsAreThoseBuiltHere) {
  DetectorConfig nothing = default_detector_config();
  nothing.secrets = false;
  nothing.pii = false;
  for (const DetectorConfig& c : {default_detector_config(), nothing}) {
    EXPECT_TRUE(prebuilt_keyword_set(keyword_set_key(c))) << c.secrets;
  }
  DetectorConfig other;
  other.ips = true;
  EXPECT_FALSE(prebuilt_keyword_set(keyword_set_key(other)));

  auto same_array = [](auto a, auto b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  ASSERT_FALSE(PREBUILT_KEYWORD_SETS.empty());
  for (const PrebuiltKeywordSet& p : PREBUILT_KEYWORD_SETS) {
    SCOPED_TRACE(testing::Message() << p.key.secrets << p.key.entropy << p.key.entries);
    const std::optional<KeywordSet> got = prebuilt_keyword_set(p.key);
    const KeywordSet want = build_keyword_set(p.key);
    ASSERT_TRUE(got && got->automaton && want.automaton);
    EXPECT_EQ(got->keywords, want.keywords);
    EXPECT_EQ(got->keyword_rules, want.keyword_rules);
    EXPECT_EQ(got->context_keywords, want.context_keywords);
    EXPECT_EQ(got->context_entries, want.context_entries);
    const multisearch::Tables a = *got->automaton->tables(), b = *want.automaton->tables();
    EXPECT_EQ(std::tie(a.kind, a.ascii_case_insensitive, a.stride, a.dense_count, a.max_len),
              std::tie(b.kind, b.ascii_case_insensitive, b.stride, b.dense_count, b.max_len));
    EXPECT_TRUE(same_array(a.cls, b.cls) && same_array(a.dense, b.dense) &&
                same_array(a.first_child, b.first_child) && same_array(a.in_class, b.in_class) &&
                same_array(a.fail, b.fail) && same_array(a.own, b.own) &&
                same_array(a.dup_next, b.dup_next) && same_array(a.out_link, b.out_link) &&
                same_array(a.pat_len, b.pat_len));
  }
}

TEST(DetectBuild, CustomTermsAndAllowlistAreNormalised) {
  DetectorConfig c;
  c.customTerms = {" ", ""};
  c.allowlist = {"  Example.ORG \t", " ", "Ünïcode"};
  Detector d = build_detector(c);
  EXPECT_FALSE(d.custom_terms_automaton.has_value());
  EXPECT_EQ(d.allowlist, (std::vector<std::string>{"example.org", "Ünïcode"}));
  EXPECT_EQ(d.config.allowlist, c.allowlist);

  c.customTerms = {"Project Falcon ", "grüner"};
  d = build_detector(c);
  ASSERT_TRUE(d.custom_terms_automaton.has_value());
  EXPECT_EQ(d.custom_terms_automaton->pattern_count(), 2u);
  auto terms = [&](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& f : scan_text(d, text))
      if (f.id == "custom-term") out.push_back(f.value);
    return out;
  };
  EXPECT_EQ(terms("about PROJECT falcon."), std::vector<std::string>{"PROJECT falcon"});
  EXPECT_TRUE(terms("about Project  Falcon").empty());
  EXPECT_EQ(terms("ein grüner Baum"), std::vector<std::string>{"grüner"});
  EXPECT_TRUE(terms("ein grÜner Baum").empty());
}

// One made-up sample per rule that must be found, and a near miss that must not.
struct RuleCase {
  std::string_view id;
  std::string text;
  std::string value;
  std::string near_miss;
};

std::vector<RuleCase> rule_cases() {
  const std::string pem_body = alnum(64) + "\n" + alnum(64, 5) + "\n";
  const std::string jwt = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                          b64url(R"({"sub":"made-up-user"})") + "." + alnum(24);
  const std::string bech = cycle("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58);
  return {
      {"private-key",
       "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN PUBLIC KEY-----\n" + pem_body + "-----END PUBLIC KEY-----"},
      {"private-key-truncated", "key: -----BEGIN PRIVATE KEY-----\\n" + alnum(80) + "\\n ",
       "-----BEGIN PRIVATE KEY-----\\n" + alnum(80), "-----BEGIN PRIVATE KEY-----\n" + alnum(20)},
      {"anthropic-api-key", "k=sk-ant-api03-" + alnum(40) + " ", "sk-ant-api03-" + alnum(40),
       "k=sk-ant-api03-" + alnum(20)},
      {"openai-api-key", "sk-proj-" + alnum(30), "sk-proj-" + alnum(30), "sk-proj-" + alnum(12)},
      {"openai-api-key", "sk-" + alnum(20) + "T3BlbkFJ" + alnum(20, 7),
       "sk-" + alnum(20) + "T3BlbkFJ" + alnum(20, 7), "sk-" + alnum(20) + "T3BlbkFJ" + alnum(5)},
      {"openrouter-api-key", "sk-or-v1-" + hex(64), "sk-or-v1-" + hex(64), "sk-or-v1-" + hex(63)},
      {"sk-api-key", "sk-" + alnum(40), "sk-" + alnum(40),
       "sk-" + cycle("abcdefghijklmnopqrstuvwxyz", 40)},
      {"groq-api-key", "gsk_" + alnum(52), "gsk_" + alnum(52), "gsk_" + alnum(51)},
      {"xai-api-key", "xai-" + alnum(80), "xai-" + alnum(80), "xai-" + alnum(79)},
      {"huggingface-token", "hf_" + alnum(36), "hf_" + alnum(36), "hf_" + cycle("ab12", 36)},
      {"replicate-api-token", "r8_" + alnum(37), "r8_" + alnum(37), "r8_" + alnum(36)},
      {"perplexity-api-key", "pplx-" + alnum(48), "pplx-" + alnum(48), "pplx-" + alnum(47)},
      {"google-api-key", "AIza" + alnum(35), "AIza" + alnum(35), "AIza" + alnum(34)},
      {"google-oauth-secret", "GOCSPX-" + alnum(28), "GOCSPX-" + alnum(28), "GOCSPX-" + alnum(27)},
      {"aws-access-key", "id AKIAABCDEFGHIJKLMNOP", "AKIAABCDEFGHIJKLMNOP",
       "id AKIAabcdefghijklmnop"},
      {"aws-secret-key", "aws_secret_access_key = " + alnum(40), alnum(40),
       "aws_secret_access_key = " + alnum(39)},
      {"github-token", "ghp_" + alnum(36), "ghp_" + alnum(36), "ghp_" + alnum(35)},
      {"github-fine-grained-pat", "github_pat_" + alnum(22) + "_" + alnum(59),
       "github_pat_" + alnum(22) + "_" + alnum(59), "github_pat_" + alnum(40)},
      {"gitlab-token", "glpat-" + alnum(20), "glpat-" + alnum(20), "glpat-" + alnum(19)},
      {"stripe-key", "sk_live_" + alnum(24), "sk_live_" + alnum(24), "sk_live_" + alnum(9)},
      {"stripe-webhook-secret", "whsec_" + alnum(32), "whsec_" + alnum(32), "whsec_" + alnum(31)},
      {"slack-token", "xoxb-1234567890-" + alnum(24), "xoxb-1234567890-" + alnum(24),
       "see xoxo-indieweb-1.jpg"},
      // The body after the type prefix begins with a digit and runs 24 characters or more.
      {"slack-token", "xoxe-1-" + alnum(22), "xoxe-1-" + alnum(22), "xoxb-1-" + alnum(21)},
      {"slack-app-token", "xapp-1-A0123ABCD-1234567890-abc123def456",
       "xapp-1-A0123ABCD-1234567890-abc123def456", "xapp-A-A0123ABCD-1234567890-abc123def456"},
      {"webhook-url", "https://hooks.slack.com/services/T01234567/B01234567/" + alnum(24),
       "https://hooks.slack.com/services/T01234567/B01234567/" + alnum(24),
       "https://hooks.slack.com/other/T01234567/B01234567/" + alnum(24)},
      {"webhook-url", "url http://hooks.slack.com/workflows/" + alnum(43),
       "http://hooks.slack.com/workflows/" + alnum(43),
       "url http://hooks.slack.com/workflows/" + alnum(42)},
      {"webhook-url", "https://discord.com/api/webhooks/123456789012345678/" + alnum(64),
       "https://discord.com/api/webhooks/123456789012345678/" + alnum(64),
       "https://discord.com/api/webhooks/1234/" + alnum(64)},
      {"telegram-bot-token", "token 123456789:A" + alnum(34) + " ", "123456789:A" + alnum(34),
       "bot 123456789:B" + alnum(34)},
      {"sendgrid-api-key", "SG." + alnum(22) + "." + alnum(43), "SG." + alnum(22) + "." + alnum(43),
       "SG." + alnum(22) + "." + alnum(42)},
      {"npm-token", "npm_" + alnum(36), "npm_" + alnum(36), "npm_" + alnum(35)},
      {"pypi-token", "pypi-AgEIcHlwaS5vcmc" + alnum(50), "pypi-AgEIcHlwaS5vcmc" + alnum(50),
       "pypi-AgEIcHlwaS5vcmc" + alnum(49)},
      {"shopify-token", "shpat_" + hex(32), "shpat_" + hex(32), "shpat_" + hex(31)},
      {"digitalocean-token", "dop_v1_" + hex(64), "dop_v1_" + hex(64), "dop_v1_" + hex(63)},
      {"twilio-api-key", "sid SK" + hex(32), "SK" + hex(32), "sid SK" + hex(31)},
      {"mailchimp-api-key", hex(32) + "-us12", hex(32) + "-us12", hex(32) + "-us123"},
      {"hashicorp-vault-token", "hvs." + alnum(95), "hvs." + alnum(95), "hvs." + alnum(89)},
      {"databricks-token", "dapi" + hex(32), "dapi" + hex(32), "dapi" + hex(31)},
      {"linear-api-key", "lin_api_" + alnum(40), "lin_api_" + alnum(40), "lin_api_" + alnum(39)},
      {"notion-token", "ntn_12345678901" + alnum(35), "ntn_12345678901" + alnum(35),
       "ntn_1234567890a" + alnum(35)},
      {"postman-api-key", "PMAK-" + hex(24) + "-" + hex(34), "PMAK-" + hex(24) + "-" + hex(34),
       "PMAK-" + hex(24) + "-" + hex(33)},
      {"atlassian-api-token", "ATATT3" + alnum(186), "ATATT3" + alnum(186), "ATATT3" + alnum(185)},
      {"supabase-token", "sbp_" + hex(40), "sbp_" + hex(40), "sbp_" + hex(39)},
      {"age-secret-key", "AGE-SECRET-KEY-1" + bech, "AGE-SECRET-KEY-1" + bech,
       "AGE-SECRET-KEY-1" + bech.substr(1)},
      {"facebook-access-token", "EAAB" + alnum(120), "EAAB" + alnum(120), "EAAB" + alnum(99)},
      // Page tokens and the like: any letter or digit after the fixed three letters.
      {"facebook-access-token", "page=EAAM" + alnum(110), "EAAM" + alnum(110),
       "page=EAA-" + alnum(110)},
      {"azure-storage-key", "AccountKey=" + alnum(62) + alnum(24) + "==",
       alnum(62) + alnum(24) + "==", "AccountKey=" + alnum(85) + "=="},
      {"azure-ad-client-secret", "secret=\"abc8Q~" + alnum(33, 3) + "\"", "abc8Q~" + alnum(33, 3),
       "secret=xabc8Q~" + alnum(33, 3) + "x"},
      {"jwt", "t " + jwt, jwt,
       "t " + b64url(R"({"nope":1})") + ".eyJ" + alnum(12) + "." + alnum(12)},
      {"connection-string", "postgres://app:S3cr3tPw9@db.internal:5432/app).",
       "postgres://app:S3cr3tPw9@db.internal:5432/app", "postgres://app:password@db.internal/app"},
      {"url-password", "clone https://deploy:Zq7pW3rT@git.internal.net/repo", "Zq7pW3rT",
       "clone https://deploy:changeme@git.internal.net/repo"},
      {"authorization-header", "Authorization: Bearer " + alnum(30), alnum(30),
       "Authorization: Bearer abcdefghijk"},
      {"authorization-header", "-H 'Authorization: Api-Token " + alnum(30) + "'", alnum(30),
       "-H 'Authorization: Api-Token $TOKEN'"},
      // No scheme word: the header's value is the token.
      {"authorization-header", "{\"authorization\": \"" + alnum(32, 9) + "\"}", alnum(32, 9),
       "{\"authorization\": \"required\"}"},
      {"authorization-header", "Authorization: " + alnum(24, 3) + "\r\n", alnum(24, 3),
       "Authorization: AWS4-HMAC-SHA256 Credential=" + alnum(20) + "/20250101"},
      {"api-key-header", "x-api-key: " + alnum(24), alnum(24), "x-api-key: " + alnum(11)},
      {"curl-user-password", "curl -s -u admin:Pw9zXq7 https://api.internal", "Pw9zXq7",
       "curl -s -u admin:$PASS https://api.internal"},
      {"curl-user-password", "curl -s \\\n  -u deploy:'Pw9zXq7' https://api.internal", "Pw9zXq7",
       "curl -s\n  -u deploy:Pw9zXq7 https://api.internal"},
      {"curl-user-password", "curl -X POST \\\r\n-u \":Pw9zXq7\" https://api.internal", "Pw9zXq7",
       "curl -u <user:password> https://api.internal"},
      {"curl-user-password", "curl --user=\"ci:Pw9zXq7\" https://api.internal", "Pw9zXq7",
       "curl --user admin:[PASSWORD] https://api.internal"},
      {"curl-user-password", "curl -u 'x:Pw9zXq7' https://api.internal", "Pw9zXq7",
       "curl -u 'xxx:Pw9zXq7' https://api.internal"},
      {"mysql-password-flag", "mysql -u root -pS3cretPw9 app", "S3cretPw9",
       "mysql -u root -p$DBPASS app"},
      {"bearer-token", "send Bearer " + alnum(24), alnum(24),
       "send Bearer abcdefghijklmnopqrstuvwx"},
      {"cli-secret-flag", "deploy --token 9fQ2xL7pR4mZ", "9fQ2xL7pR4mZ", "deploy --token $TOKEN"},
      {"generic-secret", "DB_PASSWORD=Hunter2Pw", "Hunter2Pw", "password_hash=Hunter2Pw"},
      {"high-entropy-token", "id Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk end",
       "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk", "id zx9qw8er7ty6ui5op4as3df2gh1jk end"},
  };
}

TEST(DetectRules, EachRuleFindsItsSampleAndSkipsItsNearMiss) {
  const Detector& d = all_rules();
  std::vector<std::string_view> covered;
  for (const RuleCase& c : rule_cases()) {
    auto found = with_id(scan_text(d, c.text), c.id);
    ASSERT_EQ(found.size(), 1u) << c.id << " in: " << c.text;
    EXPECT_EQ(found[0].value, c.value) << c.id;
    EXPECT_EQ(c.text.substr(found[0].start, found[0].end - found[0].start), found[0].value);
    EXPECT_TRUE(with_id(scan_text(d, c.near_miss), c.id).empty())
        << c.id << " near miss: " << c.near_miss;
    covered.push_back(c.id);
  }
  for (const SecretRule& r : SECRET_RULES) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), r.id), covered.end()) << r.id;
  }
}

TEST(DetectRules, FindingCarriesTheRowAttributes) {
  const Detector& d = all_rules();
  auto f = with_id(scan_text(d, "ghp_" + alnum(36)), "github-token");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, "TOKEN");
  EXPECT_EQ(f[0].label, "GitHub token");
  EXPECT_EQ(f[0].hint, "GitHub personal access token (classic)");
  EXPECT_EQ(f[0].confidence, 0.98f);
  EXPECT_EQ(f[0].category, vault::Category::secret);

  auto tw = with_id(scan_text(d, "key SK" + hex(32)), "twilio-api-key");
  ASSERT_EQ(tw.size(), 1u);  // triggered through the lower-case keyword "sk"
  EXPECT_EQ(tw[0].kind, "API_KEY");
}

TEST(DetectRules, EdgeWordBoundariesAreUnicode) {
  const Detector& d = all_rules();
  EXPECT_EQ(with_id(scan_text(d, "(ghp_" + alnum(36) + ")"), "github-token").size(), 1u);
  // An ASCII-only boundary would see one between "é" and "g".
  EXPECT_TRUE(with_id(scan_text(d, "é" + std::string("ghp_") + alnum(36)), "github-token").empty());
  EXPECT_TRUE(with_id(scan_text(d, "ghp_" + alnum(36) + "é"), "github-token").empty());
  // `\s` is Unicode white space: a no-break space separates the key from the value.
  EXPECT_EQ(with_id(scan_text(d, "curl -u admin:Pw9z\u2003Xq7"), "curl-user-password")[0].value,
            "Pw9z");
}

// Matches and groups of our compiled form of `row` against the engine's own program for the
// full pattern (with `\\s` spelt out as the White_Space class), on every input.
void expect_matches_like_engine(const SecretRule& row, const std::vector<std::string>& inputs) {
  const std::string ws =
      "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
      "\\x{205F}\\x{3000}";
  std::string full;
  for (std::size_t i = 0; i < row.pattern.size(); ++i) {
    if (row.pattern.substr(i, 2) == "\\s") {
      full += ws;
      ++i;
    } else {
      full += row.pattern[i];
    }
  }
  RE2::Options opt;
  opt.set_max_mem(64 << 20);
  RE2 reference(full, opt);
  ASSERT_TRUE(reference.ok()) << row.id;
  const regex::Regex ours = regex::compile(row.pattern);
  const int ngroups = reference.NumberOfCapturingGroups() + 1;
  ASSERT_LE(ngroups, 4) << row.id;
  for (const std::string& in : inputs) {
    std::vector<std::vector<std::optional<std::pair<std::size_t, std::size_t>>>> expected, got;
    re2::StringPiece g[4];
    std::size_t pos = 0;
    while (pos <= in.size() &&
           reference.Match(re2::StringPiece(in), pos, in.size(), RE2::UNANCHORED, g, ngroups)) {
      std::vector<std::optional<std::pair<std::size_t, std::size_t>>> m;
      for (int k = 0; k < ngroups; ++k) {
        if (g[k].data() == nullptr) {
          m.push_back(std::nullopt);
        } else {
          std::size_t b = static_cast<std::size_t>(g[k].data() - in.data());
          m.push_back(std::make_pair(b, b + g[k].size()));
        }
      }
      expected.push_back(m);
      pos = m[0]->second > m[0]->first ? m[0]->second : m[0]->second + 1;
    }
    ours.for_each_match(in, [&](const regex::Regex::Match& m) {
      got.push_back(m.groups);
      return true;
    });
    EXPECT_EQ(got, expected) << row.id << " on: " << in;
  }
}

// Rules ending in a long negated class run a shortened program and extend the match by hand;
// the groups must be the engine's own for the full pattern.
TEST(DetectRules, ShortenedTailsMatchLikeTheFullPattern) {
  const std::string long_value(300, 'q');
  const std::vector<std::string> inputs = {
      "password=" + long_value + " and token: " + alnum(250),
      "token=ab\u00A0cd secret=\"Zx9\u2028Qw8Er7\" apikey=Zx9Q\xff\xfeW8",
      "auth_token: Zx9\xef\xbf\xbdQw8Er7 --api-key=" + alnum(10) + "\u3000x",
      "postgres://u:" + alnum(20) + "@host/" + std::string(600, 'd') + " mysql -u r -pS3c\u0085ret",
      "curl -u admin:" + alnum(200) + "\xe2\x80",
  };
  for (std::string_view id : {"generic-secret", "cli-secret-flag", "connection-string",
                              "curl-user-password", "mysql-password-flag"}) {
    const SecretRule* row = nullptr;
    for (const SecretRule& r : SECRET_RULES)
      if (r.id == id) row = &r;
    ASSERT_NE(row, nullptr);
    expect_matches_like_engine(*row, inputs);
  }
}

// Every rule runs a program of its own making (a leading boundary tested by hand, a loose
// pattern asked first, a shortened tail); on ASCII text, where the hand-made boundary tests
// agree with the engine's, the matches and groups must be the engine's own for the pattern.
TEST(DetectRules, EveryRuleMatchesLikeTheEngineOnAsciiText) {
  std::vector<std::string> inputs;
  std::string all;
  for (const RuleCase& c : rule_cases()) {
    for (const std::string& t : {c.text, c.near_miss}) {
      if (std::any_of(t.begin(), t.end(),
                      [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        continue;
      for (std::string_view before : {"", "x", "_", "-", "9 "})
        inputs.push_back(std::string(before) + t + "_");
      all += t + " ";
    }
  }
  inputs.push_back(all);
  std::vector<const SecretRule*> rows;
  for (const SecretRule& r : SECRET_RULES) rows.push_back(&r);
  rows.push_back(&ENTROPY_RULE);
  for (const SecretRule* row : rows) {
    expect_matches_like_engine(*row, inputs);
  }
}

// Every `\b` of the table is a Unicode word boundary, inside a pattern as at its edges: a letter
// outside ASCII touching one leaves no boundary there, where an ASCII-only test would see one.
TEST(DetectRules, EveryWordBoundaryIsUnicode) {
  const Detector& d = all_rules();
  const std::string aws = "AKIAABCDEFGHIJKLMNOP";
  const std::string telegram = "123456789:A" + alnum(34);
  struct Case {
    std::string text;
    std::string_view id;
    bool found;
  };
  const Case cases[] = {
      // The skip pattern's inner `\b` before "sha": an integrity hash only after a non-letter.
      {"\u00e9sha256-" + aws, "aws-access-key", true},
      {"Zsha256-" + aws, "aws-access-key", true},
      {"-sha256-" + aws, "aws-access-key", false},
      // The curl and mysql rules' `\b` after the program's name, and before it.
      {"curl\u00e9 -u admin:Pw9zXq7 https://api.internal", "curl-user-password", false},
      {"\u00e9curl -u admin:Pw9zXq7 https://api.internal", "curl-user-password", false},
      {"mysql\u00e9 -u root -pS3cretPw9 app", "mysql-password-flag", false},
      {"mysqldump\u00e9 -u root -pS3cretPw9 app", "mysql-password-flag", false},
      {"\u00e9mysql -u root -pS3cretPw9 app", "mysql-password-flag", false},
      {"mysqldump -u root -pS3cretPw9 app", "mysql-password-flag", true},
      // Leading boundaries before a class, read by the engine and by hand.
      {"\u00e9" + telegram, "telegram-bot-token", false},
      {"\u00e9DB_PASSWORD=Hunter2Pw", "generic-secret", false},
      // A blank and then "\u017F" (long s, "s" under case folding): a boundary, though not an
      // ASCII one.
      {"clone \u017Fsh://deploy:Zq7pW3rT@git.internal.net", "url-password", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_id(scan_text(d, c.text), c.id).size(), c.found ? 1u : 0u) << c.text;
  }
  // The edges of every rule whose sample begins or ends with its value.
  for (const RuleCase& c : rule_cases()) {
    const SecretRule* row = &ENTROPY_RULE;
    for (const SecretRule& r : SECRET_RULES)
      if (r.id == c.id) row = &r;
    const std::string_view pattern = row->pattern;
    const bool leading = pattern.starts_with("\\b") || pattern.starts_with("(?i)\\b");
    if (leading && c.text.starts_with(c.value)) {
      EXPECT_TRUE(with_id(scan_text(d, "\u00e9" + c.text), c.id).empty()) << c.text;
    }
    if (pattern.ends_with("\\b") && c.text.ends_with(c.value)) {
      EXPECT_TRUE(with_id(scan_text(d, c.text + "\u00e9"), c.id).empty()) << c.text;
    }
  }
}

TEST(DetectScan, EmptyTextAndPlaceholders) {
  EXPECT_TRUE(scan_text(all_rules(), "").empty());
  EXPECT_TRUE(scan_text(all_rules(), "{{API_KEY_12}} and {{ TOKEN_3 }}").empty());
  DetectorConfig c;
  c.customTerms = {"Falcon", "TOKEN"};
  Detector d = build_detector(c);
  // A candidate overlapping a placeholder is dropped; one that ends where it begins survives.
  auto fs = scan_text(d, "Falcon{{TOKEN_1}} TOKEN");
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].value, "Falcon");
  EXPECT_EQ(fs[0].end, 6u);
  EXPECT_EQ(fs[1].start, 18u);
}

TEST(DetectScan, SkipSpansForDataUrisAndIntegrityHashes) {
  const Detector& d = all_rules();
  const std::string body = "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk";
  EXPECT_TRUE(scan_text(d, "src=\"data:image/png;base64," + body + "\"").empty());
  EXPECT_TRUE(scan_text(d, "integrity=\"sha384-" + body + "\"").empty());
  // Upper-case scheme: no skip span, the entropy rule reports the payload.
  auto upper = scan_text(d, "src=\"DATA:image/png;base64," + body + "\"");
  EXPECT_EQ(with_id(upper, "high-entropy-token").size(), 1u);
}

TEST(DetectScan, OverlapResolutionAndOrder) {
  const Detector& d = all_rules();
  // Tier 0 private key beats the longer tier-4 generic secret that overlaps it.
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n" + alnum(64) + "\n-----END PRIVATE KEY-----";
  auto fs = scan_text(d, "secret=" + pem);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs[0].id, "private-key");

  // Two findings that touch are both reported; results come back by start.
  const std::string text = "ghp_" + alnum(36) + " x AKIAABCDEFGHIJKLMNOP";
  auto both = scan_text(d, "AKIAABCDEFGHIJKLMNOP ghp_" + alnum(36));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_LT(both[0].start, both[1].start);
  EXPECT_EQ(both[0].id, "aws-access-key");

  // Within tier 1 the longer span wins: anthropic over the shorter generic sk- key.
  auto ant = scan_text(d, "sk-ant-api03-" + alnum(40));
  ASSERT_EQ(ant.size(), 1u);
  EXPECT_EQ(ant[0].id, "anthropic-api-key");
}

TEST(DetectScan, EntropyTokensShareOneSeparator) {
  const Detector& d = all_rules();
  const std::string a = "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk";
  const std::string b = "Kj1hG2fD3sA4pO5iU6yT7rE8wQ9xZ";
  EXPECT_EQ(with_id(scan_text(d, a + " " + b), "high-entropy-token").size(), 1u);
  EXPECT_EQ(with_id(scan_text(d, a + "  " + b), "high-entropy-token").size(), 2u);
}

TEST(DetectScan, WindowedRuleSeesOnlyItsWindow) {
  const Detector& d = all_rules();
  // mailchimp's window reaches 16 bytes past "-us" plus the non-blank run after it.
  EXPECT_EQ(with_id(scan_text(d, hex(32) + "-us12 tail"), "mailchimp-api-key").size(), 1u);
  // generic-secret: the value must begin within 320 bytes (+ the token run) after the keyword.
  std::string far = "token: " + std::string(400, ' ') + "=Hunter2Pw9x";
  EXPECT_TRUE(with_id(scan_text(d, far), "generic-secret").empty());
  // Without the window the value would be found.
  EXPECT_EQ(with_id(scan_text(d, "token: =Hunter2Pw9x"), "generic-secret").size(), 1u);
  // The left end walks back over token bytes from 64 to at most 320 bytes before the keyword,
  // and stops after a byte that cannot belong to a token.
  auto jdbc = [&](std::string_view sub) {
    return with_id(scan_text(d, "x jdbc:" + std::string(sub) + "://app:S3cr3tPw9@db.internal/app"),
                   "connection-string");
  };
  EXPECT_EQ(jdbc(std::string(100, 'q')).size(), 1u);
  EXPECT_TRUE(jdbc(std::string(400, 'q')).empty());
  EXPECT_TRUE(jdbc(std::string(20, 'q') + "!" + std::string(79, 'q')).empty());
}

TEST(DetectScan, CustomTermsAreWholeWords) {
  DetectorConfig c;
  c.customTerms = {"Falcon", "C++"};
  Detector d = build_detector(c);
  auto values = [&](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& f : scan_text(d, text)) {
      EXPECT_EQ(f.kind, "TERM");
      EXPECT_EQ(f.category, vault::Category::custom);
      EXPECT_EQ(f.hint, "Private name or term chosen by the user");
      out.push_back(f.value);
    }
    return out;
  };
  EXPECT_EQ(values("falcon's, FALCON-9. Falcon."),
            (std::vector<std::string>{"falcon", "FALCON", "Falcon"}));
  EXPECT_TRUE(values("Falcons _Falcon Falcon2 éFalcon").empty());
  EXPECT_EQ(values("c++x"), std::vector<std::string>{"c++"});  // no test after a "+"
}

TEST(DetectScan, SharedDetectorAcrossThreads) {
  const Detector& d = build_detector(bare_config());
  std::string text;
  for (const RuleCase& c : rule_cases()) text += c.text + "\n";
  text += "mail jane.doe@gmail.com card 4111 1111 1111 1111\n";
  const auto expected = scan_text(d, text);
  ASSERT_GT(expected.size(), 40u);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int i = 0; i < 5; ++i) same = same && scan_text(d, text) == expected;
      ok[t] = same;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
}

// Patterns compile on first need: threads racing to scan with a fresh detector, each text
// bringing in its own rules first, must see what a detector used from one thread sees.
TEST(DetectScan, LazyCompilationAcrossThreadsGivesTheSameFindings) {
  DetectorConfig c = bare_config();
  c.ips = true;
  std::vector<std::string> texts;
  for (const RuleCase& rc : rule_cases()) {
    texts.push_back(rc.text);
    texts.push_back(rc.near_miss);
  }
  texts.push_back(
      "mail jane.doe@gmail.com card 4111 1111 1111 1111 host 8.8.8.8 or 2001:4860::8888");
  texts.push_back("phone +44 20 7946 0958, iban GB82 WEST 1234 5698 7654 32, ssn 123-45-6789");
  texts.push_back("placeholder {{API_KEY_1}} and data:image/png;base64," + alnum(40));
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  texts.push_back(all);

  const Detector reference = build_detector(c);
  std::vector<std::vector<Finding>> expected;
  for (const auto& t : texts) expected.push_back(scan_text(reference, t));
  ASSERT_GT(expected.back().size(), 50u);

  const Detector lazy = build_detector(c);
  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % texts.size();
          if (scan_text(lazy, texts[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(DetectScan, BadInputNeverCrashes) {
  Detector d = build_detector(bare_config());
  std::vector<std::string> inputs = {
      std::string("\xff\xfe\x80 sk-\xc3 ghp_") + alnum(36) + "\xe0\xa6",
      std::string("pass\0word=Hunter2Pw9\0x", 23),
      std::string(200000, '7'),
      std::string("-----BEGIN PRIVATE KEY-----\n") + std::string(10, '\xe0'),
  };
  std::string begins;
  for (int i = 0; i < 1000; ++i) begins += "-----BEGIN ";
  inputs.push_back(begins);
  std::string b64;
  while (b64.size() < 100000)
    b64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  inputs.push_back(b64);
  for (const auto& in : inputs) {
    for (const auto& f : scan_text(d, in)) {
      ASSERT_LT(f.start, f.end);
      ASSERT_LE(f.end, in.size());
      EXPECT_EQ(in.substr(f.start, f.end - f.start), f.value);
    }
  }
}

}  // namespace
}  // namespace mirq::detect
