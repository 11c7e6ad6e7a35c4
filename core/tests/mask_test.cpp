#include "core/mask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "json_text/json_write.hpp"

namespace {

using namespace mirq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const detect::Detector& detector() {
  static const detect::Detector d = detect::build_detector(default_detector_config());
  return d;
}

const mask::MaskContext kContext{"test", 1000};

constexpr std::string_view kGithub = "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";
constexpr std::string_view kConn =
    "postgres://admin:Tr0ub4dor-x9@db.internal.acme-corp.net:5432/orders";

std::string store(vault::Vault& v, std::string_view value, std::string_view kind,
                  vault::Category category = vault::Category::secret,
                  std::optional<std::string> hint = std::nullopt, std::string label = "Label") {
  return *vault::assign_placeholder(v, value, kind, label, category, std::move(hint), "setup", 1);
}

TEST(RedactText, StoredValuesAndNewSecret) {
  vault::Vault v;
  store(v, "acme-internal-42", "HOST");
  const std::string text =
      "host acme-internal-42, token " + std::string(kGithub) + ", again acme-internal-42.";
  const mask::MaskResult r = mask::redact_text(detector(), v, text, kContext);
  EXPECT_EQ(r.text, "host {{HOST_1}}, token {{TOKEN_1}}, again {{HOST_1}}.");
  EXPECT_THAT(r.keys, ElementsAre("HOST_1", "TOKEN_1"));
  EXPECT_THAT(r.newKeys, ElementsAre("TOKEN_1"));
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(v.entries[0].hits, 3u);
  EXPECT_EQ(v.entries[0].lastUsed, 1000u);
  EXPECT_EQ(v.entries[1].value, kGithub);
  EXPECT_EQ(v.entries[1].source, "test");

  // Masking the same text again stores nothing new.
  const mask::MaskResult again = mask::redact_text(detector(), v, text, kContext);
  EXPECT_EQ(again.text, r.text);
  EXPECT_THAT(again.newKeys, IsEmpty());
  EXPECT_EQ(v.entries.size(), 2u);
}

// A value found once goes wherever it stands in the text, as the vault would mask it in the next
// text: also inside a longer word, where the detector does not see it, and where a longer value
// found elsewhere would cover a replacement beside it.
TEST(RedactText, ValueFoundOnceIsMaskedWhereverItStands) {
  struct Case {
    std::string text, masked;
  };
  const Case cases[] = {
      {"id XAKIAIOSFODNN7EXAQPLEY then AKIAIOSFODNN7EXAQPLE end",
       "id X{{API_KEY_1}}Y then {{API_KEY_1}} end"},
      {"call +43 20 7976 now; call +43 20 7976 095698 7654 3x; or +43 20 7976 095698 7.",
       "call {{PHONE_1}} now; call {{PHONE_1}} {{PHONE_2}} 3x; or {{PHONE_3}}."},
  };
  for (const Case& c : cases) {
    vault::Vault v;
    const mask::MaskResult r = mask::redact_text(detector(), v, c.text, kContext);
    EXPECT_EQ(r.text, c.masked);
    EXPECT_EQ(r.newKeys.size(), v.entries.size());
    EXPECT_EQ(mask::restore_text(v, r.text).text, c.text);
  }
  vault::Vault fresh;
  EXPECT_EQ(mask::redact_text(detector(), fresh, "id XAKIAIOSFODNN7EXAQPLEY", kContext).count, 0u);
}

TEST(RedactText, NothingToMaskAndEmptyText) {
  vault::Vault v;
  const mask::MaskResult r = mask::redact_text(detector(), v, "plain words only", kContext);
  EXPECT_EQ(r.text, "plain words only");
  EXPECT_EQ(r.count, 0u);
  EXPECT_THAT(r.keys, IsEmpty());
  EXPECT_EQ(mask::redact_text(detector(), v, "", kContext).text, "");
  EXPECT_TRUE(v.entries.empty());
}

TEST(RedactText, ExistingPlaceholdersPassUnchanged) {
  vault::Vault v;
  store(v, "API_KEY_1", "TOKEN");  // a stored value that is also a key's text
  const mask::MaskResult r =
      mask::redact_text(detector(), v, "use {{API_KEY_1}} and {{ API_KEY_1 }}", kContext);
  EXPECT_EQ(r.text, "use {{API_KEY_1}} and {{ API_KEY_1 }}");
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(v.entries[0].hits, 1u);
}

TEST(RedactText, EscapedOccurrenceGetsItsOwnEntry) {
  vault::Vault v;
  store(v, "pa\"ss-word-1", "PASSWORD", vault::Category::secret, "db password", "Password");
  const std::string json_text = R"({"cmd":"login pa\"ss-word-1"})";
  const mask::MaskResult r = mask::redact_text(detector(), v, json_text, kContext);
  EXPECT_EQ(r.text, R"({"cmd":"login {{PASSWORD_2}}"})");
  EXPECT_THAT(r.newKeys, ElementsAre("PASSWORD_2"));
  ASSERT_EQ(v.entries.size(), 2u);
  const vault::Entry& e = v.entries[1];
  EXPECT_EQ(e.value, R"(pa\"ss-word-1)");
  EXPECT_EQ(e.kind, "PASSWORD");
  EXPECT_EQ(e.label, "Password");
  EXPECT_EQ(e.hint, "db password");
  // Restoring gives back the escaped text, so the JSON stays valid.
  EXPECT_EQ(mask::restore_text(v, r.text).text, json_text);
}

TEST(RedactText, PersonalDataYieldsToStoredValue) {
  vault::Vault v;
  store(v, "acme-corp.net", "HOST");
  const mask::MaskResult r =
      mask::redact_text(detector(), v, "mail alice.wong@acme-corp.net", kContext);
  EXPECT_EQ(r.text, "mail alice.wong@{{HOST_1}}");
  EXPECT_EQ(v.entries.size(), 1u);
}

// A secret that overlaps stored values without lying inside one replaces them whole; one that
// lies inside a stored value is dropped.
TEST(RedactText, SecretFindingOverStoredValues) {
  {
    vault::Vault v;
    store(v, "db.internal.acme-corp.net", "HOST");
    const mask::MaskResult r =
        mask::redact_text(detector(), v, "url " + std::string(kConn) + " ok", kContext);
    EXPECT_EQ(r.text, "url {{CONN_STRING_1}} ok");
    EXPECT_THAT(r.keys, ElementsAre("CONN_STRING_1"));
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(v.entries.back().value, kConn);
  }
  {
    // The stored value reaches past the finding's start: the placeholder covers both.
    vault::Vault v;
    store(v, "DATABASE_URL=postgres", "TERM", vault::Category::custom);
    const std::string text = "DATABASE_URL=" + std::string(kConn);
    const mask::MaskResult r = mask::redact_text(detector(), v, text, kContext);
    EXPECT_EQ(r.text, "{{CONN_STRING_1}}");
    EXPECT_EQ(v.entries.back().value, text);
    EXPECT_EQ(mask::restore_text(v, r.text).text, text);
  }
  {
    vault::Vault v;
    const std::string stored = "export GITHUB_TOKEN=" + std::string(kGithub);
    store(v, stored, "TERM", vault::Category::custom);
    const mask::MaskResult r = mask::redact_text(detector(), v, stored + "\n", kContext);
    EXPECT_EQ(r.text, "{{TERM_1}}\n");
    EXPECT_EQ(v.entries.size(), 1u);
  }
}

TEST(RedactText, CustomTermOfFiveCharacters) {
  DetectorConfig config = default_detector_config();
  config.customTerms = {"Zorro"};
  const detect::Detector d = detect::build_detector(config);
  vault::Vault v;
  const mask::MaskResult r = mask::redact_text(d, v, "Project Zorro ships", kContext);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.text, "Project {{" + r.keys[0] + "}} ships");
  EXPECT_EQ(v.entries[0].category, vault::Category::custom);
}

TEST(MaskKnownValues, RawOnlyAndVaultUnchanged) {
  vault::Vault v;
  store(v, "pa\"ss-word-1", "PASSWORD");
  store(v, "acme-internal-42", "HOST");
  const mask::KnownValuesResult r = mask::mask_known_values(
      v, R"(a pa"ss-word-1 b pa\"ss-word-1 c acme-internal-42 {{HOST_1}} )" + std::string(kGithub));
  EXPECT_EQ(r.text,
            R"(a {{PASSWORD_1}} b pa\"ss-word-1 c {{HOST_1}} {{HOST_1}} )" + std::string(kGithub));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[0].hits, 1u);
  EXPECT_EQ(mask::mask_known_values(vault::Vault{}, "acme-internal-42").count, 0u);
}

TEST(RestoreText, BlanksUnknownKeysAndKeyList) {
  vault::Vault v;
  store(v, "acme-internal-42", "HOST");
  const mask::RestoreResult r =
      mask::restore_text(v, "{{ HOST_1 }}, {{ HOST_9 }}, {{HOST_1}} {{HOST_1");
  EXPECT_EQ(r.text, "acme-internal-42, {{ HOST_9 }}, acme-internal-42 {{HOST_1");
  EXPECT_THAT(r.keys, ElementsAre("HOST_1", "HOST_1"));
  EXPECT_EQ(mask::restore_text(vault::Vault{}, "{{HOST_1}}").text, "{{HOST_1}}");
}

// Masking then restoring gives the original text back, whatever it holds.
TEST(RoundTrip, MaskThenRestore) {
  const std::vector<std::string> texts = {
      "token " + std::string(kGithub) + " and " + std::string(kConn),
      "Kontakt: jürgen.müller@beispiel-firma.de, Telefon +44 20 7946 0958.",
      R"({"env":"STRIPE_KEY=sk_live_51HxQ2pLm8Nq4Rs6Tu8Vw0Xy2Za4Bc6De8Fg0Hj","q":"a\"b"})",
      "card 4111 1111 1111 1111 then {{UNKNOWN_7}} and { { and }} and {{",
      std::string("bad utf-8 \xC3\x28 \xFF ") + std::string(kGithub) + "\xE2\x82",
  };
  vault::Vault v;
  store(v, "acme-corp", "HOST");
  store(v, "müller", "NAME");
  for (const std::string& text : texts) {
    const mask::MaskResult r = mask::redact_text(detector(), v, text, kContext);
    EXPECT_EQ(mask::restore_text(v, r.text).text, text) << text;
  }
}

TEST(PlaceholdersIn, TextAndJson) {
  vault::Vault v;
  store(v, "acme-internal-42", "HOST");
  store(v, "alice@example.org", "EMAIL");
  EXPECT_THAT(mask::placeholders_in_text(v, "{{EMAIL_1}} {{HOST_9}} {{ HOST_1 }} {{EMAIL_1}}"),
              ElementsAre("EMAIL_1", "HOST_1"));

  const boost::json::value doc = boost::json::parse(
      R"({"{{EMAIL_1}}":"x","a":["{{HOST_1}}",{"b":"{{EMAIL_1}} {{HOST_1}}"}],"n":1})");
  std::vector<std::string> keys{"EMAIL_1"};
  mask::placeholders_in_json(doc, v, keys);
  EXPECT_THAT(keys, ElementsAre("EMAIL_1", "HOST_1"));
}

TEST(WalkJsonStrings, DocumentOrderNotMemberNames) {
  boost::json::value doc =
      boost::json::parse(R"({"{{API_KEY_1}}":"a","o":{"l":["b",{"m":"c"},1,null]},"z":"d"})");
  std::vector<std::string> seen;
  mask::walk_json_strings(doc, [&](boost::json::string& s) { seen.emplace_back(s); });
  EXPECT_THAT(seen, ElementsAre("a", "b", "c", "d"));
}

TEST(InPlace, RestoreAndMaskKnown) {
  vault::Vault v;
  store(v, "acme-internal-42", "HOST");
  boost::json::value doc =
      boost::json::parse(R"({"{{HOST_1}}":["{{HOST_1}} x","none",{"k":"acme-internal-42"}]})");
  std::vector<std::string> keys;
  mask::walk_json_strings(
      doc, [&](boost::json::string& s) { mask::restore_string_in_place(s, v, keys); });
  EXPECT_EQ(json::to_compact(doc),
            R"({"{{HOST_1}}":["acme-internal-42 x","none",{"k":"acme-internal-42"}]})");
  EXPECT_THAT(keys, ElementsAre("HOST_1"));

  std::size_t counter = 0;
  mask::walk_json_strings(
      doc, [&](boost::json::string& s) { mask::mask_known_string_in_place(s, v, counter); });
  EXPECT_EQ(json::to_compact(doc), R"({"{{HOST_1}}":["{{HOST_1}} x","none",{"k":"{{HOST_1}}"}]})");
  EXPECT_EQ(counter, 2u);
}

TEST(WalkJsonStrings, DeepNestingIsSafe) {
  std::string deep(50000, '[');
  deep += "\"{{HOST_1}}\"";
  deep += std::string(50000, ']');
  boost::json::parse_options options;
  options.max_depth = 100000;
  boost::json::value doc = boost::json::parse(deep, {}, options);
  int strings = 0;
  mask::walk_json_strings(doc, [&](boost::json::string&) { ++strings; });
  EXPECT_EQ(strings, 1);
  vault::Vault v;
  store(v, "acme-internal-42", "HOST");
  std::vector<std::string> keys;
  mask::placeholders_in_json(doc, v, keys);
  EXPECT_THAT(keys, ElementsAre("HOST_1"));
}

TEST(MergeSummary, SharedKeyOnceCountsAdded) {
  mask::MaskSummary a{{"A_1", "B_1"}, {"B_1"}, 3};
  mask::MaskSummary b{{"B_1", "C_1"}, {"B_1", "C_1"}, 2};
  mask::merge_summary(a, std::move(b));
  EXPECT_THAT(a.keys, ElementsAre("A_1", "B_1", "C_1"));
  EXPECT_THAT(a.newKeys, ElementsAre("B_1", "C_1"));
  EXPECT_EQ(a.count, 5u);
}

TEST(PrivacyNote, FixedTextAndLines) {
  EXPECT_EQ(mask::PRIVACY_NOTE_TEXT.size(), 429u);
  vault::Vault v;
  for (int i = 1; i <= 10; ++i) {
    store(v, "person" + std::to_string(i) + "@example.org", "EMAIL", vault::Category::pii,
          i == 2 ? std::optional<std::string>("  \t ") : std::nullopt,
          i == 10 ? "Email\n  address\t(work) " : "Email address");
  }
  store(v, "acme-internal-42", "HOST", vault::Category::secret, " Internal\u2003host  name ");

  EXPECT_EQ(mask::privacy_note(v, std::vector<std::string>{"NOPE_1", "{{EMAIL_4}}"}),
            std::string(mask::PRIVACY_NOTE_TEXT) + "\n- {{EMAIL_4}}: Email address");
  EXPECT_EQ(mask::privacy_note(v, std::vector<std::string>{"NOPE_1"}), "");
  EXPECT_EQ(mask::privacy_note(v, std::vector<std::string>{}), "");

  const std::vector<std::string> keys = {"EMAIL_10", "HOST_1", "{{ EMAIL_2 }}", "EMAIL_2",
                                         "{{EMAIL_10}}"};
  EXPECT_EQ(mask::privacy_note(v, keys), std::string(mask::PRIVACY_NOTE_TEXT) +
                                             "\n- {{EMAIL_2}}: Email address"
                                             "\n- {{EMAIL_10}}: Email address (work)"
                                             "\n- {{HOST_1}}: Internal host name");
  EXPECT_EQ(std::string(mask::PRIVACY_NOTE_TEXT).substr(0, 78),
            "Privacy note from Mirq: some values in this conversation were replaced on the\n");
  EXPECT_TRUE(
      mask::PRIVACY_NOTE_TEXT.ends_with("never guess it.\nPlaceholders in this conversation:"));
  // The model reads these exact bytes.
  EXPECT_EQ(mask::PRIVACY_NOTE_TEXT,
            "Privacy note from Mirq: some values in this conversation were replaced on the\n"
            "user's machine by placeholders like {{API_KEY_1}}. Treat each placeholder as the "
            "real\n"
            "value: use it verbatim (exact spelling, keep the braces) wherever the value is\n"
            "needed, e.g. in code, config files and commands; it is restored locally before\n"
            "anything runs. Never ask the user for the real value and never guess it.\n"
            "Placeholders in this conversation:");
}

}  // namespace
