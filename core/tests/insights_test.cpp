#include "core/insights.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/crypto.hpp"

namespace mirq::insights {

void PrintTo(const Insight& i, std::ostream* os) {
  *os << "{\"" << i.label << "\", \"" << i.text << "\"}";
}

namespace {

using Lines = std::vector<Insight>;

Lines of(std::string_view kind, std::string_view value, std::uint64_t now = 0) {
  vault::Entry e;
  e.kind = std::string(kind);
  e.value = std::string(value);
  return value_insights(e, now);
}

// The lines after the length line.
Lines after_length(std::string_view kind, std::string_view value, std::uint64_t now = 0) {
  Lines all = of(kind, value, now);
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.front().label, "Length");
  return Lines(all.begin() + 1, all.end());
}

std::string b64url(std::string_view json) {
  std::string s = crypto::base64_encode(json);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string jwt(std::string_view header, std::string_view payload) {
  return b64url(header) + "." + b64url(payload) + ".c2lnbmF0dXJl";
}

struct Case {
  std::string_view kind;
  std::string value;
  Lines lines;  // after the length line
};

void check_cases(const std::vector<Case>& cases, std::uint64_t now = 0) {
  for (const auto& c : cases) {
    EXPECT_EQ(after_length(c.kind, c.value, now), c.lines) << c.kind << " " << c.value;
  }
}

TEST(Insights, LengthLineCountsCharacters) {
  EXPECT_EQ(of("OTHER", ""), (Lines{{"Length", "0 characters"}}));
  EXPECT_EQ(of("OTHER", "\xc3\xa9"), (Lines{{"Length", "1 character"}}));
  EXPECT_EQ(of("OTHER", "ab"), (Lines{{"Length", "2 characters"}}));
  // Each ill-formed piece counts as one character.
  EXPECT_EQ(of("OTHER", "\xff\xfe"), (Lines{{"Length", "2 characters"}}));
}

TEST(Insights, OtherKindsCountWordsFromTwo) {
  // clang-format off
  check_cases({
      {"NAME", "Jane Doe", {{"Words", "2"}}},
      {"ADDRESS", " 1 Main St\tSpringfield\xe2\x80\x83" "US ", {{"Words", "5"}}},
      {"NAME", "Jane", {}},
      {"Ip", "8.8.8.8", {}},  // kinds compare exactly
      {"CUSTOM", "", {}},
  });
  // clang-format on
}

TEST(Insights, IpAddresses) {
  check_cases({
      {"IP", "8.8.8.8", {{"Version", "IPv4"}, {"Scope", "Public internet"}}},
      {"IP", " [8.8.4.4] ", {{"Version", "IPv4"}, {"Scope", "Public internet"}}},
      {"IP", "10.0.0.1", {{"Version", "IPv4"}, {"Scope", "Private, loopback or reserved"}}},
      {"IP", "2001:4860:4860::8888", {{"Version", "IPv6"}, {"Scope", "Public internet"}}},
      {"IP", "[::1]", {{"Version", "IPv6"}, {"Scope", "Private, loopback or reserved"}}},
      {"IP", "::ffff:8.8.8.8", {{"Version", "IPv6"}, {"Scope", "Public internet"}}},
      {"IP", "2001:db8::1", {{"Version", "IPv6"}, {"Scope", "Private, loopback or reserved"}}},
      {"IP", "01.2.3.4", {}},
      {"IP", "1.2.3", {}},
      {"IP", "server-01", {}},
      {"IP", std::string("8.8.8.8\0junk", 12), {}},
  });
}

TEST(Insights, NationalIdDigits) {
  check_cases({
      {"NID", "123-45-6789", {{"Digits", "9 digits"}}},
      {"NID", "A1", {{"Digits", "1 digit"}}},
      {"NID", "", {{"Digits", "0 digits"}}},
  });
}

TEST(Insights, Cards) {
  // clang-format off
  check_cases({
      {"CARD", "4111 1111 1111 1111",
       {{"Brand", "Visa"}, {"Last four", "1111"}, {"Luhn check", "Passes (a plausible card number)"}}},
      {"CARD", "5555-5555-5555-4444",
       {{"Brand", "Mastercard"}, {"Last four", "4444"}, {"Luhn check", "Passes (a plausible card number)"}}},
      {"CARD", "4111 1111 1111 1112",
       {{"Brand", "Not a recognised card brand"},
        {"Last four", "1112"},
        {"Luhn check", "Fails (probably mistyped or not a card)"}}},
      // Luhn reads any digits; the brand needs a real card layout.
      {"CARD", "card 4111/1111/1111/1111",
       {{"Brand", "Not a recognised card brand"},
        {"Last four", "1111"},
        {"Luhn check", "Passes (a plausible card number)"}}},
  });
  // clang-format on
}

TEST(Insights, Ibans) {
  // clang-format off
  check_cases({
      {"IBAN", "DE89 3704 0044 0532 0130 00",
       {{"Country", "Germany (DE)"}, {"Length for country", "Correct (22)"}, {"Mod-97 check", "Passes"},
        {"Last four", "3000"}}},
      {"IBAN", "gb82 west 1234 5698 7654 32",
       {{"Country", "United Kingdom (GB)"}, {"Length for country", "Correct (22)"},
        {"Mod-97 check", "Passes"}, {"Last four", "5432"}}},
      {"IBAN", "DE89 3704 0044 0532 0130",
       {{"Country", "Germany (DE)"}, {"Length for country", "Expected 22"},
        {"Mod-97 check", "Fails (probably mistyped)"}, {"Last four", "0130"}}},
      // Known length, no English name in the table.
      {"IBAN", "AD1200012030200359100100",
       {{"Country", "Unrecognised country code"}, {"Length for country", "Correct (24)"},
        {"Mod-97 check", "Passes"}, {"Last four", "0100"}}},
      {"IBAN", "XX12 3456",
       {{"Country", "Unrecognised country code"}, {"Mod-97 check", "Fails (probably mistyped)"},
        {"Last four", "3456"}}},
      {"IBAN", "D",
       {{"Country", "Unrecognised country code"}, {"Mod-97 check", "Fails (probably mistyped)"},
        {"Last four", ""}}},
      // The third byte continues a character: there is no country code.
      {"IBAN", "D\xe2\x82\xac" "12",
       {{"Country", "Unrecognised country code"}, {"Mod-97 check", "Fails (probably mistyped)"},
        {"Last four", "12"}}},
  });
  // clang-format on
}

TEST(Insights, Phones) {
  // clang-format off
  check_cases({
      // Written nationally: 01 and eleven digits is a Bangladesh mobile number.
      {"PHONE", "01712-345678",
       {{"Country", "Bangladesh (+880)"}, {"Operator", "Grameenphone (mobile)"}, {"Last four", "5678"}}},
      // With "+" the digits are looked up as they are.
      {"PHONE", "+01712345678", {{"Country", "Unknown calling code"}, {"Last four", "5678"}}},
      {"PHONE", "  +880 1912 345678",
       {{"Country", "Bangladesh (+880)"}, {"Operator", "Banglalink (mobile)"}, {"Last four", "5678"}}},
      {"PHONE", "+880 1812 345678",
       {{"Country", "Bangladesh (+880)"}, {"Operator", "Robi (mobile)"}, {"Last four", "5678"}}},
      {"PHONE", "00880 1512 345678",
       {{"Country", "Bangladesh (+880)"}, {"Operator", "Teletalk (mobile)"}, {"Last four", "5678"}}},
      // Fifth digit below 3, or too few digits for one: no operator line.
      {"PHONE", "+880 21 876543", {{"Country", "Bangladesh (+880)"}, {"Last four", "6543"}}},
      {"PHONE", "+8801", {{"Country", "Bangladesh (+880)"}, {"Last four", "8801"}}},
      {"PHONE", "+44 20 7946 0958", {{"Country", "United Kingdom (+44)"}, {"Last four", "0958"}}},
      {"PHONE", "0044 20 7946 0958", {{"Country", "United Kingdom (+44)"}, {"Last four", "0958"}}},
      {"PHONE", "(0) 100", {{"Country", "Unknown calling code"}, {"Last four", "0100"}}},
      // Digits without "+" or "00" are still read from their first digit.
      {"PHONE", "(415) 555-0100", {{"Country", "Switzerland (+41)"}, {"Last four", "0100"}}},
      {"PHONE", "1", {{"Country", "US/Canada (+1)"}, {"Last four", "1"}}},
      {"PHONE", "none", {{"Country", "Unknown calling code"}, {"Last four", ""}}},
  });
  // clang-format on
}

TEST(Insights, Emails) {
  // clang-format off
  check_cases({
      {"EMAIL", "Jane.Doe@GMAIL.com", {{"Mail provider", "Gmail"}, {"Name part", "8 characters before the @"}}},
      {"EMAIL", "x@googlemail.com", {{"Mail provider", "Gmail"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@msn.com", {{"Mail provider", "Outlook"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@mac.com", {{"Mail provider", "iCloud"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@pm.me", {{"Mail provider", "Proton"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@yahoo.co.uk", {{"Mail provider", "Yahoo"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@ymail.com", {{"Mail provider", "Yahoo"}, {"Name part", "1 characters before the @"}}},
      {"EMAIL", "x@yahoomail.com",
       {{"Mail provider", "Custom or work domain"}, {"Top-level domain", ".com"},
        {"Name part", "1 characters before the @"}}},
      {"EMAIL", "j\xc3\xb6rg@Acme.IO",
       {{"Mail provider", "Custom or work domain"}, {"Top-level domain", ".io"},
        {"Name part", "4 characters before the @"}}},
      // A five-letter top-level domain gets no line of its own.
      {"EMAIL", "ops@acme.games",
       {{"Mail provider", "Custom or work domain"}, {"Name part", "3 characters before the @"}}},
      // The last "@" splits.
      {"EMAIL", "a@b@gmail.com", {{"Mail provider", "Gmail"}, {"Name part", "3 characters before the @"}}},
      {"EMAIL", "not an address", {}},
  });
  // clang-format on
}

TEST(Insights, SecretVendorsAndKeyTypes) {
  struct Prefixed {
    std::string_view value;
    std::string_view vendor;
    std::string_view key_type;
  };
  for (auto c : {
           Prefixed{"sk-ant-oat01-AbCdEfGhIjKlMnOp", "Anthropic",
                    "OAuth token (Claude Code login)"},
           Prefixed{"sk-ant-admin01-AbCdEfGhIjKlMn", "Anthropic", "Admin API key"},
           Prefixed{"sk-ant-api03-AbCdEfGhIjKlMnOp", "Anthropic", "API key"},
           Prefixed{"sk-proj-AbCdEfGhIjKlMnOpQrSt", "OpenAI", "Project-scoped API key"},
           Prefixed{"sk-svcacct-AbCdEfGhIjKlMnOp", "OpenAI", "Service-account API key"},
           Prefixed{"sk-admin-AbCdEfGhIjKlMnOpQr", "OpenAI", "Admin API key"},
           Prefixed{"sk-AbCdEfGhIjKlMnOpQrStUvWx", "OpenAI", "Secret API key"},
           Prefixed{"github_pat_11ABCDEFG0123456789", "GitHub",
                    "Fine-grained personal access token"},
           Prefixed{"ghp_AbCdEfGhIjKlMnOpQrStUvWx", "GitHub", "Personal access token (classic)"},
           Prefixed{"ghs_AbCdEfGhIjKlMnOpQrStUvWx", "GitHub", "Server-to-server token"},
           Prefixed{"glpat-AbCdEfGhIjKlMnOpQrSt", "GitLab", "Personal access token"},
           Prefixed{"AKIAIOSFODNN7EXAMPLE", "AWS", "Access key ID"},
           Prefixed{"ASIAIOSFODNN7EXAMPLE", "AWS", "Temporary access key ID"},
           Prefixed{"rk_test_AbCdEfGhIjKlMnOp", "Stripe", "Test restricted key"},
           Prefixed{"xapp-1-A0123456789-abcdef", "Slack", "App-level token"},
           Prefixed{"AIzaSyAbCdEfGhIjKlMnOpQrSt", "Google", "API key"},
           Prefixed{"ya29.a0AbCdEfGhIjKlMnOp", "Google", "OAuth access token"},
           Prefixed{"hf_AbCdEfGhIjKlMnOpQrStUv", "Hugging Face", "Access token"},
           Prefixed{"SG.AbCdEfGhIj.KlMnOpQrSt", "SendGrid", "API key"},
           Prefixed{"dop_v1_0123456789abcdef", "DigitalOcean", "Personal access token"},
           Prefixed{"pypi-AgEIcHlwaS5vcmc", "PyPI", "Upload token"},
           Prefixed{"Bearer abc.def", "HTTP", "Bearer authorization header value"},
       }) {
    const Lines lines = after_length("TOKEN", c.value);
    ASSERT_EQ(lines.size(), 3u) << c.value;
    EXPECT_EQ(lines[0], (Insight{"Vendor", std::string(c.vendor)})) << c.value;
    EXPECT_EQ(lines[1], (Insight{"Key type", std::string(c.key_type)})) << c.value;
    EXPECT_EQ(lines[2].label, "Strength");
  }
  // Prefixes compare case-sensitively; no match gives no vendor lines.
  EXPECT_EQ(after_length("API_KEY", "bearer abcdefgh").size(), 1u);
}

TEST(Insights, PrefixTableNeverShadowsALongerPrefix) {
  ASSERT_EQ(TOKEN_PREFIXES.size(), 36u);
  for (std::size_t i = 0; i < TOKEN_PREFIXES.size(); ++i) {
    for (std::size_t j = i + 1; j < TOKEN_PREFIXES.size(); ++j) {
      EXPECT_FALSE(TOKEN_PREFIXES[j].prefix.starts_with(TOKEN_PREFIXES[i].prefix))
          << TOKEN_PREFIXES[i].prefix << " hides " << TOKEN_PREFIXES[j].prefix;
    }
  }
}

TEST(Insights, Strength) {
  auto strength = [](std::string_view value) { return after_length("PASSWORD", value).back(); };
  const auto line = [](std::string text) { return Insight{"Strength", std::move(text)}; };
  // Eleven characters of four classes stay weak whatever their entropy.
  EXPECT_EQ(
      strength("aB3$eF7!hJ9"),
      line("Weak: short or repetitive (4 of 4 character types, about 3.5 bits per character)"));
  EXPECT_EQ(
      strength("aaaaaaaaaaaab"),
      line("Weak: short or repetitive (1 of 4 character types, about 0.4 bits per character)"));
  EXPECT_EQ(strength("abcdefghijklmnop"),
            line("Moderate (1 of 4 character types, about 4.0 bits per character)"));
  // Twenty characters need two classes and 3.8 bits.
  EXPECT_EQ(strength("abcdefghijklmnopqrst"),
            line("Moderate (1 of 4 character types, about 4.3 bits per character)"));
  EXPECT_EQ(strength("aabbccddeeffggABCDEF"),
            line("Moderate (2 of 4 character types, about 3.6 bits per character)"));
  EXPECT_EQ(strength("abcdefghijKLMNOPQRST"),
            line("Strong: long and random-looking (2 of 4 character types, about 4.3 bits per "
                 "character)"));
  // Non-ASCII letters are in no class; other non-alphanumerics are symbols.
  EXPECT_EQ(strength("\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4\xc3\xae\xc3\xaf\xc3"
                     "\xb4\xc3\xb6\xc3\xbb"),
            line("Moderate (0 of 4 character types, about 3.6 bits per character)"));
  EXPECT_EQ(
      strength("\xe2\x82\xac\xe2\x82\xac"),
      line("Weak: short or repetitive (1 of 4 character types, about 0.0 bits per character)"));
  EXPECT_EQ(
      strength(""),
      line("Weak: short or repetitive (0 of 4 character types, about 0.0 bits per character)"));
}

TEST(Insights, JwtLines) {
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  const std::uint64_t now = 1'700'000'000;
  const auto exp = [](std::string_view e) {
    return std::string(R"({"sub":"1","exp":)") + std::string(e) + "}";
  };
  const Insight hs256{"Algorithm", "HS256"};
  check_cases(
      {
          {"JWT", jwt(hs, exp("1700000090")), {hs256, {"Expiry", "Valid for another 1 min"}}},
          {"JWT", jwt(hs, exp("1700000000")), {hs256, {"Expiry", "Expired under a minute ago"}}},
          {"JWT", jwt(hs, exp("1699990000")), {hs256, {"Expiry", "Expired 2 h ago"}}},
          {"JWT", jwt(hs, exp("1700259200.9")), {hs256, {"Expiry", "Valid for another 3 days"}}},
          {"JWT",
           jwt(hs, exp("1e300")),
           {hs256, {"Expiry", "Valid for another 213503982314925 days"}}},
          {"JWT", jwt(hs, exp("-5")), {hs256, {"Expiry", "No expiry set"}}},
          {"JWT", jwt(hs, exp("\"1700000090\"")), {hs256, {"Expiry", "No expiry set"}}},
          {"JWT", jwt(hs, "[1,2]"), {hs256, {"Expiry", "No expiry set"}}},
          {"JWT",
           jwt(R"({"alg":"NONE"})", "{}"),
           {{"Algorithm", "none (unsigned: anyone could have written it)"},
            {"Expiry", "No expiry set"}}},
          {"JWT",
           jwt(R"({"alg":"eddsa"})", "{}"),
           {{"Algorithm", "EdDSA"}, {"Expiry", "No expiry set"}}},
          {"JWT",
           jwt(R"({"alg":"HS257"})", "{}"),
           {{"Algorithm", "custom"}, {"Expiry", "No expiry set"}}},
          {"JWT", jwt(R"({"alg":256})", "{}"), {{"Expiry", "No expiry set"}}},
          // Padding is dropped; the standard alphabet is not Base64url.
          {"JWT",
           b64url(hs) + "==." + b64url(exp("1700000090")) + "=.sig",
           {hs256, {"Expiry", "Valid for another 1 min"}}},
          {"JWT", "eyJ+bGciOiJIUzI1NiJ9.eyJleHAiOjF9.x", {{"Expiry", "Expired 19675 days ago"}}},
          {"JWT",
           b64url("{\"alg\":\"HS256\"") + "." + b64url(exp("1700000090")),
           {{"Expiry", "Valid for another 1 min"}}},
          {"JWT", b64url(hs), {hs256, {"Expiry", "No expiry set"}}},
          {"JWT", "", {{"Expiry", "No expiry set"}}},
          {"JWT", "\xff\xfe.\x80.", {{"Expiry", "No expiry set"}}},
      },
      now);
}

TEST(Insights, SecretsShapedLikeAJwtGetOnlyTheJwtLines) {
  const std::string token = jwt(R"({"alg":"RS256"})", R"({"exp":100})");
  for (std::string_view kind : {"TOKEN", "SECRET", "API_KEY", "PASSWORD"}) {
    EXPECT_EQ(after_length(kind, token, 160),
              (Lines{{"Algorithm", "RS256"}, {"Expiry", "Expired 1 min ago"}}));
  }
  // Not three parts, or a part that does not start like a JSON object: an ordinary secret.
  for (std::string value :
       {token + ".x", std::string("eyX.eyJhb.c"), std::string("abc.eyJhbGc.def")}) {
    EXPECT_EQ(after_length("TOKEN", value).back().label, "Strength") << value;
  }
  EXPECT_EQ(after_length("TOKEN", "eyJ.eyJ.").back(), (Insight{"Expiry", "No expiry set"}));
}

TEST(Insights, ConnectionStrings) {
  const Insight pw{"Credentials", "Contains a password"};
  const Insight no_pw{"Credentials", "No password in the address"};
  const Insight here{"Host", "This computer"};
  const Insight there{"Host", "Another machine"};
  // clang-format off
  check_cases({
      // A bracketed IPv6 literal without a port is the host as a whole.
      {"CONN_STRING", "postgres://u:p@[::1]/db", {{"Service", "PostgreSQL"}, pw, here}},
      {"CONN_STRING", "postgresql://u:p@[::1]:5432/db", {{"Service", "PostgreSQL"}, pw, here}},
      {"CONN_STRING", "postgres://u:p@[0:0:0:0:0:0:0:1]", {{"Service", "PostgreSQL"}, pw, here}},
      {"CONN_STRING", "postgres://u:p@[::2]/db", {{"Service", "PostgreSQL"}, pw, there}},
      {"CONN_STRING", "MYSQL://db.example.com:3306/app", {{"Service", "MySQL"}, no_pw, there}},
      {"CONN_STRING", "redis://:secret@127.0.0.5:6379", {{"Service", "Redis"}, pw, here}},
      {"CONN_STRING", "mongodb+srv://admin@LocalHost?x=1", {{"Service", "MongoDB"}, no_pw, here}},
      {"CONN_STRING", "jdbc:sqlserver://sa:pw@host:1433", {{"Service", "SQL Server"}, pw, there}},
      {"CONN_STRING", "foo://a:b@c:d@10.1.1.1", {{"Service", "Database"}, pw, there}},
      // The path is not part of the authority.
      {"CONN_STRING", "amqp://guest@rabbit/vhost:x@y", {{"Service", "AMQP (RabbitMQ)"}, no_pw, there}},
      {"CONN_STRING", "server=db;user=sa;password=x", {}},
  });
  // clang-format on
}

TEST(Insights, PrivateKeys) {
  // clang-format off
  check_cases({
      {"PRIVATE_KEY", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n",
       {{"Key type", "OpenSSH private key"}, {"Lines", "3"}}},
      {"PRIVATE_KEY", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", {{"Key type", "RSA private key"}, {"Lines", "2"}}},
      {"PRIVATE_KEY", "-----begin ec private key-----", {{"Key type", "EC private key"}, {"Lines", "1"}}},
      {"PRIVATE_KEY", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n", {{"Key type", "PGP private key block"}, {"Lines", "2"}}},
      {"PRIVATE_KEY", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {{"Key type", "Encrypted private key (PEM)"}, {"Lines", "1"}}},
      {"PRIVATE_KEY", "-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n", {{"Key type", "Private key (PEM)"}, {"Lines", "2"}}},
      {"PRIVATE_KEY", "", {{"Key type", "Private key (PEM)"}, {"Lines", "0"}}},
      // Only the first 64 bytes are read; when they end inside a character nothing is read.
      {"PRIVATE_KEY", std::string(64, '-') + "RSA", {{"Key type", "Private key (PEM)"}, {"Lines", "1"}}},
      {"PRIVATE_KEY", "RSA" + std::string(59, '-') + "\xc3\xa9", {{"Key type", "RSA private key"}, {"Lines", "1"}}},
      {"PRIVATE_KEY", "RSA" + std::string(59, '-') + "\xc3\xa9-", {{"Key type", "RSA private key"}, {"Lines", "1"}}},
      {"PRIVATE_KEY", "RSA" + std::string(60, '-') + "\xc3\xa9", {{"Key type", "Private key (PEM)"}, {"Lines", "1"}}},
  });
  // clang-format on
}

TEST(Insights, FormatDuration) {
  struct D {
    std::uint64_t seconds;
    std::string_view text;
  };
  for (auto d : {D{0, "under a minute"}, D{59, "under a minute"}, D{60, "1 min"}, D{3599, "59 min"},
                 D{3600, "1 h"}, D{86399, "23 h"}, D{86400, "1 days"}, D{172799, "1 days"},
                 D{UINT64_MAX, "213503982334601 days"}}) {
    EXPECT_EQ(format_duration(d.seconds), d.text) << d.seconds;
  }
}

TEST(Insights, LastFourDigitsAndTopLevelDomain) {
  EXPECT_EQ(last_four_digits("4111-1111-1111-1234"), "1234");
  EXPECT_EQ(last_four_digits("a1b2c"), "12");
  EXPECT_EQ(last_four_digits("no digits"), "");
  EXPECT_EQ(top_level_domain("acme.io"), "io");
  EXPECT_EQ(top_level_domain("mail.acme.info"), "info");
  EXPECT_EQ(top_level_domain("acme.games"), std::nullopt);
  EXPECT_EQ(top_level_domain("localhost"), std::nullopt);
}

TEST(Insights, HostileValuesNeverFail) {
  const std::string huge(1 << 20, 'A');
  const std::string bad = "\xff\xc3\x28\xe2\x82\xed\xa0\x80@[:]//\n";
  for (std::string_view kind : {"IP", "JWT", "NID", "CARD", "IBAN", "PHONE", "EMAIL", "TOKEN",
                                "CONN_STRING", "PRIVATE_KEY", "OTHER"}) {
    for (const std::string& v :
         {huge, bad, "eyJ" + huge + ".eyJ" + huge + "." + huge, huge + "://" + huge}) {
      const Lines lines = of(kind, v, UINT64_MAX);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().label, "Length");
    }
  }
}

}  // namespace
}  // namespace mirq::insights
