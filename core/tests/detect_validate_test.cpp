#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/crypto.hpp"
#include "core/detect.hpp"
#include "core/detect_internal.hpp"

namespace mirq::detect {
namespace {

const SecretRule& rule(std::string_view id) {
  if (id == ENTROPY_RULE.id) return ENTROPY_RULE;
  for (const SecretRule& r : SECRET_RULES)
    if (r.id == id) return r;
  ADD_FAILURE() << "no rule " << id;
  return SECRET_RULES[0];
}

Detector detector(std::vector<std::string> allowlist = {}, float min_entropy = 3.5f) {
  DetectorConfig c;
  c.secrets = false;  // only the allowlist and minEntropy are read here
  c.pii = false;
  c.allowlist = std::move(allowlist);
  c.minEntropy = min_entropy;
  return build_detector(c);
}

// Validates `value`, found at its first occurrence in `text`, as a match of rule `id`.
std::optional<Candidate> check(const Detector& d, std::string_view id, std::string_view text,
                               std::string_view value, std::optional<std::string_view> key = {},
                               std::string_view whole = {}) {
  std::size_t start = text.find(value);
  EXPECT_NE(start, std::string_view::npos) << value;
  return validate_secret_match(d, text, rule(id), start, start + value.size(), key,
                               whole.empty() ? text : whole);
}

TEST(ExampleAndDummyValues, Tables) {
  struct Case {
    std::string_view value;
    bool example;
    bool dummy;
  };
  // clang-format off
  const Case cases[] = {
      {"$API_TOKEN", true, true},     {"%APPDATA%", true, true},  {"%a", false, false},
      {"abc{{x}}", true, true},       {"pre${X}", true, true},    {"<your token>", true, true},
      {"k9EXAMPLEz", true, true},     {"ChangeMe42", true, true}, {"null", true, true},
      {"zzzz", true, true},           {"zzz", false, false},      {"ab\u2026", true, true},
      {"a...b", false, false},        {"api_key_here", false, true}, {"put-it-here", false, true},
      {"mykeyhere", false, true},     {"somewhere", false, false}, {"password", false, true},
      {"Sample9x", false, true},      {"xxx1", false, true},      {"Hunter2Pw9", false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(is_example_value(c.value), c.example) << c.value;
    EXPECT_EQ(is_dummy_value(c.value), c.dummy) << c.value;
  }
}

TEST(ValidateSecret, EveryRuleRejectsExampleValues) {
  const Detector d = detector();
  for (std::string_view value :
       {"$SECRET_VALUE", "%SECRET%", "ab{{KEY_1}}cd", "<placeholder>", "9999"}) {
    std::string text = "x=" + std::string(value) + " ";
    for (const SecretRule& r : SECRET_RULES) {
      std::optional<std::string_view> key;
      if (r.validator.tag == ValidatorTag::GenericSecret) key = "password";
      EXPECT_FALSE(check(d, r.id, text, value, key)) << r.id << " " << value;
    }
    EXPECT_FALSE(check(d, ENTROPY_RULE.id, text, value)) << value;
  }
}

TEST(ValidateSecret, CandidateFieldsAndAllowlist) {
  const Detector d = detector({"ghp_0123456789abcdefghijklmnopqrstuvwxyz"});
  std::string value = "gho_0123456789abcdefghijklmnopqrstuvwxyz";
  auto c = check(d, "github-token", "t=" + value, value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->finding.value, value);
  EXPECT_EQ(c->finding.kind, "TOKEN");
  EXPECT_EQ(c->finding.id, "github-token");
  EXPECT_EQ(c->finding.label, "GitHub token");
  EXPECT_EQ(c->finding.hint, "GitHub OAuth access token");
  EXPECT_EQ(c->finding.start, 2u);
  EXPECT_EQ(c->finding.end, 2u + value.size());
  EXPECT_EQ(c->finding.category, vault::Category::secret);
  EXPECT_EQ(c->tier, 1);
  // The allowlist compares the ASCII-lower-cased value.
  EXPECT_FALSE(check(d, "github-token", "GHP_0123456789abcdefghijklmnopqrstuvwxyz",
                     "GHP_0123456789abcdefghijklmnopqrstuvwxyz"));
}

struct GenericCase {
  std::string_view text;
  std::string_view key;
  std::string_view value;
  std::string_view kind;  // empty = rejected
};

TEST(ValidateSecret, GenericSecretKeyNamesAndValues) {
  const Detector d = detector();
  const GenericCase cases[] = {
      // Non-secret words in the key name.
      {"password_hash=Hunter2Pw9", "password_hash", "Hunter2Pw9", ""},
      {"passwordConfirm=Hunter2Pw9", "passwordConfirm", "Hunter2Pw9", ""},
      {"apiKeyId=Zx9Qw8Er7Ty6", "apiKeyId", "Zx9Qw8Er7Ty6", ""},
      {"token_expiry=Zx9Qw8Er7Ty6", "token_expiry", "Zx9Qw8Er7Ty6", ""},
      // Whose credential it is does not make it a non-secret.
      {"USER_PASSWORD=Hunter2Pw9", "USER_PASSWORD", "Hunter2Pw9", "PASSWORD"},
      {"email_password=Hunter2Pw9", "email_password", "Hunter2Pw9", "PASSWORD"},
      {"newPassword=Hunter2Pw9", "newPassword", "Hunter2Pw9", "PASSWORD"},
      {"SERVER_PASSWORD=Hunter2Pw9", "SERVER_PASSWORD", "Hunter2Pw9", "PASSWORD"},
      {"LOGIN_TOKEN=Zx9Qw8Er7Ty6Ui", "LOGIN_TOKEN", "Zx9Qw8Er7Ty6Ui", "SECRET"},
      {"user_id=Zx9Qw8Er7Ty6Ui", "user_id", "Zx9Qw8Er7Ty6Ui", ""},
      // Passwords.
      {"DB_PASSWORD=abcdef", "DB_PASSWORD", "abcdef", "PASSWORD"},
      {"db_password=abcdef", "db_password", "abcdef", ""},
      {"db_password=\"abcdef\"", "db_password", "abcdef", "PASSWORD"},
      {"db_password=abc-d9", "db_password", "abc-d9", "PASSWORD"},
      {"DB_PASSWORD=abc", "DB_PASSWORD", "abc", ""},
      // Code, paths, files and URLs.
      {"token=process.env.TOKEN", "token", "process.env.TOKEN", ""},
      {"token=cfg.apiToken", "token", "cfg.apiToken", ""},
      {"token: String", "token", "String", ""},
      {"token: Option<String>", "token", "Option<String>", ""},
      {"token: &mut", "token", "&mut", ""},
      {"token: &'static", "token", "&'static", ""},
      {"secret=/etc/app/key9", "secret", "/etc/app/key9", ""},
      {"secret=./k9/Zx8Qw", "secret", "./k9/Zx8Qw", ""},
      {"secret=../k9/Zx8Qw", "secret", "../k9/Zx8Qw", ""},
      {"secret=~/k9/Zx8Qw", "secret", "~/k9/Zx8Qw", ""},
      {"secret=C:/k9/Zx8Qw", "secret", "C:/k9/Zx8Qw", ""},
      {"secret=server9.pem", "secret", "server9.pem", ""},
      {"secret=https://host9.io/x", "secret", "https://host9.io/x", ""},
      {"token=makeToken9(", "token", "makeToken9", ""},
      {"token=\"makeToken9(", "token", "makeToken9", "SECRET"},  // quoted: a value
      // Generic values.
      {"api_key=abcdefgh-ij", "api_key", "abcdefgh-ij", ""},
      {"api_key=2024-01-01", "api_key", "2024-01-01", ""},
      {"api_key=0123456789abcdef01", "api_key", "0123456789abcdef01", "SECRET"},
      {"api_key=Zx9Qw8", "api_key", "Zx9Qw8", ""},
  };
  for (const GenericCase& c : cases) {
    auto r = check(d, "generic-secret", c.text, c.value, c.key);
    if (c.kind.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->finding.kind, c.kind) << c.text;
      EXPECT_EQ(r->finding.label, c.kind == "PASSWORD" ? "Password" : "Secret value");
      EXPECT_EQ(r->finding.id, "generic-secret");
    }
  }
}

TEST(ValidateSecret, GenericSecretHintAndThreshold) {
  const Detector d = detector();
  auto r = check(d, "generic-secret", "DB_PASSWORD=Hunter2Pw9", "Hunter2Pw9", "DB_PASSWORD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finding.hint, "value of DB_PASSWORD");
  std::string long_key(50, 'k');
  long_key += "_password";
  r = check(d, "generic-secret", long_key + "=Hunter2Pw9", "Hunter2Pw9", long_key);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->finding.hint);
  r = check(d, "generic-secret", "\"my password\": \"Hunter2Pw9\"", "Hunter2Pw9", "my password");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->finding.hint);

  // Twelve distinct characters over 36: entropy ~3.58, under the length threshold (~3.84)
  // but above the default minEntropy of 3.5, which caps it.
  const std::string value = "g1h2i3j4k5m6g1h2i3j4k5m6g1h2i3j4k5m6";
  EXPECT_TRUE(check(d, "generic-secret", "api_key=" + value, value, "api_key"));
  const Detector nan = detector({}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(check(nan, "generic-secret", "api_key=" + value, value, "api_key"));
  const Detector strict = detector({}, 4.0f);
  EXPECT_FALSE(check(strict, "generic-secret", "api_key=" + value, value, "api_key"));
}

TEST(ValidateSecret, SimpleValidators) {
  const Detector d = detector();
  // DigitAndLetter
  EXPECT_TRUE(check(d, "sk-api-key", "sk-abc1", "sk-abc1"));
  EXPECT_FALSE(check(d, "npm-token", "npm_abcdef", "npm_abcdef"));
  // MinEntropy (huggingface: 3.8)
  EXPECT_TRUE(check(d, "huggingface-token", "hf_0123456789abcdefghij", "hf_0123456789abcdefghij"));
  EXPECT_FALSE(check(d, "huggingface-token", "hf_abababababab", "hf_abababababab"));
  // CommandLinePassword
  EXPECT_TRUE(check(d, "mysql-password-flag", "mysql -pS3cret9", "S3cret9"));
  EXPECT_FALSE(check(d, "mysql-password-flag", "mysql -ppassword", "password"));
  EXPECT_FALSE(check(d, "curl-user-password", "curl -u a:env.PASS", "env.PASS"));
  EXPECT_FALSE(check(d, "curl-user-password", "curl -u a:cfg.pass", "cfg.pass"));
  // HeaderToken
  EXPECT_TRUE(check(d, "bearer-token", "Bearer Zx9Qw8Er", "Zx9Qw8Er"));
  EXPECT_FALSE(check(d, "bearer-token", "Bearer Zx9Qw8E", "Zx9Qw8E"));
  EXPECT_FALSE(check(d, "bearer-token", "Bearer abcdefghijkl", "abcdefghijkl"));
  EXPECT_TRUE(check(d, "bearer-token", "Bearer 1234567890", "1234567890"));
  EXPECT_FALSE(check(d, "bearer-token", "Bearer 11112222", "11112222"));  // entropy 1.0
  EXPECT_FALSE(check(d, "api-key-header", "x-api-key: request.headers", "request.headers"));
  // AzureClientSecret: delimited on both sides
  const std::string az = "abc8Q~0123456789abcdefghijklmnopqrstuvw";
  EXPECT_TRUE(check(d, "azure-ad-client-secret", "s=" + az + "\n", az));
  EXPECT_TRUE(check(d, "azure-ad-client-secret", az, az));
  EXPECT_FALSE(check(d, "azure-ad-client-secret", "x" + az, az));
  EXPECT_FALSE(check(d, "azure-ad-client-secret", "'" + az + "=", az));
}

TEST(ValidateSecret, EntropyToken) {
  const Detector d = detector();
  struct Case {
    std::string_view value;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk", true},
      {"zx9qw8er7ty6ui5op4as3df2gh1jk", false},   // no upper case
      {"ZxQwErTyUiOpAsDfGhJkLzXcVb", false},      // no digit
      {"0123456789abcdefABCDEF0123", false},      // hex
      {"/Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1", false},
      {"Zx9Qw8Er7Ty6//Ui5Op4As3Df2Gh1", false},
      {"sha256-Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1", false},
      {"Aa1Aa1Aa1Aa1Aa1Aa1Aa1Aa1Aa1", false},     // entropy 1.58 < 3.97
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string text = " " + std::string(c.value) + " ";
    EXPECT_EQ(check(d, "high-entropy-token", text, c.value).has_value(), c.ok) << c.value;
  }
}

TEST(ValidateSecret, PemTail) {
  const Detector d = detector();
  const std::string block = "-----BEGIN PRIVATE KEY-----\\n0123456789abcdefghij";
  const std::string text = "\"" + block + "\\n \n\"";
  auto r = check(d, "private-key-truncated", text, block + "\\n \n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finding.value, block);
  EXPECT_EQ(r->finding.hint, "Private key (PEM)");
}

TEST(ValidateSecret, ConnectionString) {
  const Detector d = detector({"db.example.net"});
  auto r = check(d, "connection-string", "(postgres://app:S3cr3t9@db.internal/app).",
                 "postgres://app:S3cr3t9@db.internal/app).");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finding.value, "postgres://app:S3cr3t9@db.internal/app");
  EXPECT_EQ(r->finding.hint, "PostgreSQL connection string with password");
  r = check(d, "connection-string", "jdbc:postgresql://a:S3cr3t9@h/x",
            "jdbc:postgresql://a:S3cr3t9@h/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finding.hint, "PostgreSQL connection string with password");
  EXPECT_FALSE(check(d, "connection-string", "redis://u:changeme@h", "redis://u:changeme@h"));
  EXPECT_FALSE(check(d, "connection-string", "redis://u:secret@h", "redis://u:secret@h"));
  EXPECT_FALSE(check(d, "connection-string", "mysql://u:S3cr3t9@eu.db.example.net:3306/x",
                     "mysql://u:S3cr3t9@eu.db.example.net:3306/x"));
  EXPECT_FALSE(check(d, "connection-string", "mysql://u@h", "mysql://u@h"));
  // UrlPassword reads the host after the "@" that follows the value.
  EXPECT_TRUE(check(d, "url-password", "https://u:S3cr3t9@git.internal/x", "S3cr3t9"));
  EXPECT_FALSE(check(d, "url-password", "https://u:S3cr3t9@db.example.net/x", "S3cr3t9"));
  EXPECT_FALSE(check(d, "url-password", "https://u:dummy9@git.internal/x", "dummy9"));
}

std::string b64url(std::string_view json) {
  std::string s = crypto::base64_encode(json);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(ValidateSecret, JwtHeader) {
  const Detector d = detector();
  struct Case {
    std::string header;
    std::optional<std::string> hint;  // nullopt = rejected
  };
  const Case cases[] = {
      {b64url(R"({"alg":"HS256","typ":"JWT"})"), "JSON Web Token (HS256)"},
      {b64url(R"({"typ":"JWT"})"), "JSON Web Token"},
      {b64url(R"({"alg":"ABCDEFGHIJKLM"})"), "JSON Web Token"},
      {b64url(R"({"alg":"RSA-OAEP"})"), "JSON Web Token"},
      {b64url(R"({"alg":""})"), "JSON Web Token ()"},
      {b64url(R"({"kid":"x"})"), std::nullopt},
      {b64url(R"(["alg"])"), std::nullopt},
      {b64url(R"({"alg":)"), std::nullopt},
      {"eyJ*bad", std::nullopt},
      {b64url(R"({"alg":"HS256"})") + "=", "JSON Web Token (HS256)"},
  };
  for (const Case& c : cases) {
    std::string value = c.header + ".eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
    auto r = check(d, "jwt", value, value);
    ASSERT_EQ(r.has_value(), c.hint.has_value()) << c.header;
    if (r) {
      EXPECT_EQ(r->finding.hint, c.hint);
    }
  }
  // Non-zero trailing bits in the last base64url character are not valid.
  std::string header = b64url(R"({"alg":"HS25"})");  // 19 characters: 2 spare bits
  EXPECT_TRUE(check(d, "jwt", header + ".x", header + ".x"));
  header.back() = static_cast<char>(header.back() + 1);
  EXPECT_FALSE(check(d, "jwt", header + ".x", header + ".x"));
}

TEST(ValidateSecret, HintRefinement) {
  const Detector d = detector();
  struct Case {
    std::string_view id;
    std::string value;
    std::string_view hint;
    std::string whole = {};
  };
  const std::string b = "0123456789abcdefghijklmnopqrstuvwxyz";
  // clang-format off
  const Case cases[] = {
      {"stripe-key", "rk_live_" + b, "Stripe live restricted key"},
      {"stripe-key", "rk_test_" + b, "Stripe test restricted key"},
      {"stripe-key", "sk_prod_" + b, "Stripe live secret key"},
      {"stripe-key", "sk_test_" + b, "Stripe test secret key"},
      {"private-key", "-----BEGIN OPENSSH PRIVATE KEY-----" + b, "OpenSSH private key"},
      {"private-key", "-----BEGIN RSA PRIVATE KEY-----" + b, "RSA private key"},
      {"private-key", "-----BEGIN EC PRIVATE KEY-----" + b, "EC private key"},
      {"private-key", "-----BEGIN DSA PRIVATE KEY-----" + b, "DSA private key"},
      {"private-key", "-----BEGIN PGP PRIVATE KEY BLOCK-----" + b, "PGP private key block"},
      {"private-key", "-----BEGIN ENCRYPTED PRIVATE KEY-----" + b, "Encrypted private key (PEM)"},
      {"private-key", "-----BEGIN PRIVATE KEY-----" + b + "RSA", "Private key (PEM)"},
      {"slack-token", "xoxe.xoxp-1-" + b, "Slack user token"},
      {"slack-token", "xoxb-1-" + b, "Slack bot token"},
      {"slack-token", "xoxa-1-" + b, "Slack app access token"},
      {"slack-token", "xoxr-1-" + b, "Slack refresh token"},
      {"slack-token", "xoxe-1-" + b, "Slack refresh/rotation token"},
      {"slack-token", "xoxs-1-" + b, "Slack token"},
      {"webhook-url", "https://hooks.slack.com/services/" + b, "Slack incoming webhook URL"},
      {"webhook-url", "https://discord.com/api/webhooks/" + b, "Discord webhook URL"},
      {"github-token", "ghp_" + b, "GitHub personal access token (classic)"},
      {"github-token", "ghu_" + b, "GitHub user-to-server token"},
      {"github-token", "ghs_" + b, "GitHub server-to-server token"},
      {"github-token", "ghr_" + b, "GitHub refresh token"},
      {"github-fine-grained-pat", "github_pat_" + b, "GitHub fine-grained personal access token"},
      {"openai-api-key", "sk-proj-" + b, "OpenAI API key (project-scoped)"},
      {"openai-api-key", "sk-svcacct-" + b, "OpenAI API key (service account)"},
      {"openai-api-key", "sk-admin-" + b, "OpenAI admin API key"},
      {"openai-api-key", "sk-None-" + b, "OpenAI API key"},
      {"aws-access-key", "ASIAABCDEFGHIJKLMNOP", "AWS access key ID (temporary credentials)"},
      {"aws-access-key", "AKIAABCDEFGHIJKLMNOP", "AWS access key ID"},
      {"aws-secret-key", b + "ABCD", "AWS secret access key", "AWS_SECRET_ACCESS_KEY=" + b + "ABCD"},
      {"aws-secret-key", b + "ABCD", "40-character secret key (AWS-style)", "secret_key=" + b + "ABCD"},
      {"anthropic-api-key", "sk-ant-oat01-" + b, "Anthropic OAuth token (Claude Code login)"},
      {"anthropic-api-key", "sk-ant-admin01-" + b, "Anthropic admin API key"},
      {"anthropic-api-key", "sk-ant-api03-" + b, "Anthropic API key"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = check(d, c.id, c.value, c.value, {}, c.whole);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->finding.hint, std::string(c.hint)) << c.value;
  }
  auto none = check(d, "groq-api-key", "gsk_" + b, "gsk_" + b);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->finding.hint);
}

TEST(SecretHelpers, EntropyAllowlistsAndNames) {
  EXPECT_EQ(char_entropy(""), 0.0f);
  EXPECT_EQ(char_entropy("abab"), 1.0f);
  EXPECT_EQ(char_entropy("abcd"), 2.0f);
  EXPECT_EQ(char_entropy("éüéü"), 1.0f);  // counted per character, not per byte

  const std::vector<std::string> allow = {"example.com", "me@corp.io", "localhost"};
  EXPECT_TRUE(is_allowlisted(allow, "LOCALHOST"));
  EXPECT_TRUE(is_allowlisted(allow, "Jane@Example.com"));
  EXPECT_TRUE(is_allowlisted(allow, "jane@mail.example.com"));
  EXPECT_TRUE(is_allowlisted(allow, "me@corp.io"));
  EXPECT_FALSE(is_allowlisted(allow, "www.example.com"));  // no "@": not e-mail-like
  EXPECT_FALSE(is_allowlisted(allow, "jane@notexample.com"));
  EXPECT_FALSE(is_allowlisted({}, "localhost"));

  EXPECT_TRUE(is_host_allowlisted(allow, "EXAMPLE.com"));
  EXPECT_TRUE(is_host_allowlisted(allow, "db.example.com"));
  EXPECT_FALSE(is_host_allowlisted(allow, "localhost"));  // entries without "." take no part
  EXPECT_FALSE(is_host_allowlisted(allow, "badexample.com"));

  EXPECT_EQ(database_name("JDBC:jdbc:MySQL"), "MySQL");
  EXPECT_EQ(database_name("mongodb+srv"), "MongoDB");
  EXPECT_EQ(database_name("rediss"), "Redis");
  EXPECT_EQ(database_name("amqps"), "AMQP (RabbitMQ)");
  EXPECT_EQ(database_name("sqlserver"), "SQL Server");
  EXPECT_EQ(database_name("jdbc:oracle"), "Database");

  EXPECT_TRUE(is_dotted_path("config.api_key"));
  EXPECT_TRUE(is_dotted_path("$scope._x.y1"));
  EXPECT_FALSE(is_dotted_path("config"));
  EXPECT_FALSE(is_dotted_path("a..b"));
  EXPECT_FALSE(is_dotted_path("v1.2"));
  EXPECT_TRUE(is_hex_like("0123-4567-89ab-cdef"));
  EXPECT_FALSE(is_hex_like("0123456789abcde"));
  EXPECT_TRUE(looks_like_code("&dyn Trait"));
  EXPECT_TRUE(looks_like_code("&mutmut"));
  EXPECT_TRUE(looks_like_code("&[u8]"));
  EXPECT_FALSE(looks_like_code("&Hunter2"));
  EXPECT_FALSE(looks_like_code("string9"));
  EXPECT_TRUE(is_plain_url("https://x.io"));
  EXPECT_FALSE(is_plain_url("https://u:p@x.io"));
  EXPECT_TRUE(starts_with_code_reference("Process.Env.TOKEN"));
}

}  // namespace
}  // namespace mirq::detect
