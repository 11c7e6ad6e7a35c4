#include "core/insights.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <boost/json/value.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/detect.hpp"
#include "core/json_read.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::insights {

namespace {

using Lines = std::vector<Insight>;

void add(Lines& out, std::string_view label, std::string text) {
  out.push_back(Insight{std::string(label), std::move(text)});
}

// "s" unless the count is exactly one.
std::string counted(std::size_t n, std::string_view unit) {
  std::string s = std::to_string(n);
  s += ' ';
  s += unit;
  if (n != 1) s += 's';
  return s;
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// The C parser needs a terminated string; an embedded NUL would cut the text short.
std::optional<in_addr> parse_ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15 || s.find('\0') != std::string_view::npos) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<in6_addr> parse_ipv6(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  in6_addr a{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const bool space = unicode::is_white_space(utf8::decode(s, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// ---- kinds ----

void ip_lines(std::string_view value, Lines& out) {
  const std::string_view addr = strip_brackets(unicode::trim_white_space(value));
  const bool v4 = parse_ipv4(addr).has_value();
  if (!v4 && !parse_ipv6(addr)) return;
  add(out, "Version", v4 ? "IPv4" : "IPv6");
  const bool pub = v4 ? detect::is_public_ipv4(addr) : detect::is_public_ipv6(addr);
  add(out, "Scope", pub ? "Public internet" : "Private, loopback or reserved");
}

void nid_lines(std::string_view value, Lines& out) {
  std::size_t digits = 0;
  for (char c : value) digits += ascii::is_digit(c) ? 1 : 0;
  add(out, "Digits", counted(digits, "digit"));
}

void card_lines(std::string_view value, Lines& out) {
  std::string brand = "Not a recognised card brand";
  if (auto hint = detect::check_card(value)) {
    brand = hint->substr(0, hint->find(" card ending "));
  }
  add(out, "Brand", std::move(brand));
  add(out, "Last four", last_four_digits(value));
  add(out, "Luhn check",
      detect::luhn_valid(value) ? "Passes (a plausible card number)"
                                : "Fails (probably mistyped or not a card)");
}

void iban_lines(std::string_view value, Lines& out) {
  std::string normal;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    if (unicode::is_white_space(utf8::decode(value, pos))) continue;
    for (std::size_t i = start; i < pos; ++i) {
      const char c = value[i];
      normal += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
  }
  std::optional<std::string_view> code;
  if (normal.size() >= 2 && utf8::is_boundary(normal, 2))
    code = std::string_view(normal).substr(0, 2);

  std::optional<std::string_view> name;
  if (code) name = detect::iban_country_name(*code);
  if (name) {
    add(out, "Country", std::string(*name) + " (" + std::string(*code) + ")");
  } else {
    add(out, "Country", "Unrecognised country code");
  }
  if (code) {
    if (auto expected = detect::iban_length_for_country(*code)) {
      const std::string n = std::to_string(*expected);
      add(out, "Length for country",
          normal.size() == *expected ? "Correct (" + n + ")" : "Expected " + n);
    }
  }
  add(out, "Mod-97 check",
      detect::iban_checksum_valid(value) ? "Passes" : "Fails (probably mistyped)");
  add(out, "Last four", last_four_digits(normal));
}

struct Operator {
  char digit;
  std::string_view name;
};
constexpr std::array<Operator, 7> kBangladeshOperators = {{
    {'3', "Grameenphone"},
    {'4', "Banglalink"},
    {'5', "Teletalk"},
    {'6', "Airtel"},
    {'7', "Grameenphone"},
    {'8', "Robi"},
    {'9', "Banglalink"},
}};

void phone_lines(std::string_view value, Lines& out) {
  std::string digits;
  for (char c : value)
    if (ascii::is_digit(c)) digits += c;
  std::string intl = digits;
  const bool plus = unicode::trim_start_white_space(value).starts_with('+');
  if (!plus && digits.size() >= 2) {
    if (digits.starts_with("00")) {
      intl = digits.substr(2);
    } else if (digits.size() == 11 && digits.starts_with("01")) {
      // A Bangladesh mobile number written the national way.
      intl = "880" + digits.substr(1);
    }
  }
  const detect::CallingCode* found = nullptr;
  for (const auto& c : detect::CALLING_CODES) {
    if (std::string_view(intl).starts_with(c.code)) {
      found = &c;
      break;
    }
  }
  if (found) {
    add(out, "Country", std::string(found->name) + " (+" + std::string(found->code) + ")");
  } else {
    add(out, "Country", "Unknown calling code");
  }
  if (found && found->code == "880" && intl.size() >= 5) {
    for (const auto& op : kBangladeshOperators) {
      if (op.digit == intl[4]) {
        add(out, "Operator", std::string(op.name) + " (mobile)");
        break;
      }
    }
  }
  add(out, "Last four", last_four_digits(value));
}

struct MailDomain {
  std::string_view domain;
  std::string_view provider;
};
constexpr std::array<MailDomain, 12> kMailDomains = {{
    {"gmail.com", "Gmail"},
    {"googlemail.com", "Gmail"},
    {"outlook.com", "Outlook"},
    {"hotmail.com", "Outlook"},
    {"live.com", "Outlook"},
    {"msn.com", "Outlook"},
    {"icloud.com", "iCloud"},
    {"me.com", "iCloud"},
    {"mac.com", "iCloud"},
    {"proton.me", "Proton"},
    {"protonmail.com", "Proton"},
    {"pm.me", "Proton"},
}};
constexpr std::array<std::string_view, 2> kYahooLabels = {"yahoo.", "ymail."};

void email_lines(std::string_view value, Lines& out) {
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string domain = ascii::lower(value.substr(at + 1));
  std::optional<std::string_view> provider;
  for (const auto& m : kMailDomains) {
    if (m.domain == domain) {
      provider = m.provider;
      break;
    }
  }
  for (auto label : kYahooLabels) {
    if (!provider && std::string_view(domain).starts_with(label)) provider = "Yahoo";
  }
  if (provider) {
    add(out, "Mail provider", std::string(*provider));
  } else {
    add(out, "Mail provider", "Custom or work domain");
    if (auto tld = top_level_domain(domain)) add(out, "Top-level domain", "." + *tld);
  }
  add(out, "Name part",
      std::to_string(utf8::scalar_count(value.substr(0, at))) + " characters before the @");
}

bool jwt_shaped(std::string_view v) {
  const std::size_t a = v.find('.');
  if (a == std::string_view::npos) return false;
  const std::size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos || v.find('.', b + 1) != std::string_view::npos) return false;
  const std::string_view first = v.substr(0, a);
  const std::string_view second = v.substr(a + 1, b - a - 1);
  return first.size() >= 3 && first.starts_with("eyJ") && second.size() > 2 &&
         second.starts_with("eyJ");
}

void strength_line(std::string_view value, Lines& out) {
  std::size_t n = 0;
  bool lower = false, upper = false, digit = false, symbol = false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const char32_t c = utf8::decode(value, pos);
    ++n;
    if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else if (!unicode::is_alphabetic(c) && !unicode::is_numeric(c))
      symbol = true;
  }
  const int classes = int{lower} + int{upper} + int{digit} + int{symbol};
  const float h = detect::char_entropy(value);
  std::string_view verdict = "Moderate";
  if (n < 12 || h < 2.5f) {
    verdict = "Weak: short or repetitive";
  } else if (n >= 20 && classes >= 2 && h >= 3.8f) {
    verdict = "Strong: long and random-looking";
  }
  char bits[32];
  std::snprintf(bits, sizeof bits, "%.1f", static_cast<double>(h));
  std::string text(verdict);
  text += " (" + std::to_string(classes) + " of 4 character types, about " + bits +
          " bits per character)";
  add(out, "Strength", std::move(text));
}

void secret_lines(std::string_view value, std::uint64_t now, Lines& out) {
  if (jwt_shaped(value)) {
    jwt_insights(value, now, out);
    return;
  }
  for (const auto& p : TOKEN_PREFIXES) {
    if (value.starts_with(p.prefix)) {
      add(out, "Vendor", std::string(p.vendor));
      add(out, "Key type", std::string(p.key_type));
      break;
    }
  }
  strength_line(value, out);
}

bool is_this_computer(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parse_ipv4(host)) {
    return reinterpret_cast<const unsigned char*>(&v4->s_addr)[0] == 127;
  }
  if (auto v6 = parse_ipv6(host))
    return std::memcmp(&*v6, &in6addr_loopback, sizeof(in6_addr)) == 0;
  return false;
}

void conn_lines(std::string_view value, Lines& out) {
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos) return;
  add(out, "Service", detect::database_name(ascii::lower(value.substr(0, sep))));
  std::string_view authority = value.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  const std::size_t at = authority.rfind('@');
  const bool password =
      at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
  add(out, "Credentials", password ? "Contains a password" : "No password in the address");

  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::size_t close = host.find(']');
  if (host.starts_with('[') && close != std::string_view::npos &&
      (close + 1 == host.size() || host[close + 1] == ':')) {
    // A bracketed IPv6 literal holds colons of its own: only a colon after "]" starts a port.
    host = host.substr(1, close - 1);
  } else {
    host = strip_brackets(host.substr(0, host.rfind(':')));
  }
  add(out, "Host", is_this_computer(ascii::lower(host)) ? "This computer" : "Another machine");
}

struct KeyTest {
  std::string_view marker;
  std::string_view type;
};
constexpr std::array<KeyTest, 5> kKeyTypes = {{
    {"OPENSSH", "OpenSSH private key"},
    {"RSA", "RSA private key"},
    {"EC PRIVATE", "EC private key"},
    {"PGP", "PGP private key block"},
    {"ENCRYPTED", "Encrypted private key (PEM)"},
}};

void private_key_lines(std::string_view value, Lines& out) {
  std::string_view head = value.substr(0, 64);
  if (value.size() > 64 && !utf8::is_boundary(value, 64)) head = {};
  const std::string upper = ascii::upper(head);
  std::string_view type = "Private key (PEM)";
  for (const auto& t : kKeyTypes) {
    if (upper.find(t.marker) != std::string::npos) {
      type = t.type;
      break;
    }
  }
  add(out, "Key type", std::string(type));
  std::size_t lines = 0;
  for (char c : value) lines += c == '\n' ? 1 : 0;
  if (!value.empty() && value.back() != '\n') ++lines;
  add(out, "Lines", std::to_string(lines));
}

// ---- JWT ----

// Base64url without padding (RFC 4648 section 5), then JSON; nothing when either step fails.
std::optional<boost::json::value> decode_jwt_part(std::string_view part) {
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  if (part.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(part.size() + 3);
  for (char c : part) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = crypto::base64_decode(standard);
  if (!bytes) return std::nullopt;
  return json::parse_value(*bytes);
}

constexpr std::array<std::string_view, 14> kAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

// Unix seconds of a usable "exp": zero or positive and finite, fraction dropped, saturating.
std::optional<std::uint64_t> expiry_seconds(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d) || !(d >= 0)) return std::nullopt;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

constexpr std::array<TokenPrefix, 36> kTokenPrefixes = {{
    {"sk-ant-oat", "Anthropic", "OAuth token (Claude Code login)"},
    {"sk-ant-admin", "Anthropic", "Admin API key"},
    {"sk-ant-", "Anthropic", "API key"},
    {"sk-proj-", "OpenAI", "Project-scoped API key"},
    {"sk-svcacct-", "OpenAI", "Service-account API key"},
    {"sk-admin-", "OpenAI", "Admin API key"},
    {"sk-", "OpenAI", "Secret API key"},
    {"github_pat_", "GitHub", "Fine-grained personal access token"},
    {"ghp_", "GitHub", "Personal access token (classic)"},
    {"gho_", "GitHub", "OAuth access token"},
    {"ghu_", "GitHub", "User-to-server token"},
    {"ghs_", "GitHub", "Server-to-server token"},
    {"ghr_", "GitHub", "Refresh token"},
    {"glpat-", "GitLab", "Personal access token"},
    {"AKIA", "AWS", "Access key ID"},
    {"ASIA", "AWS", "Temporary access key ID"},
    {"sk_live_", "Stripe", "Live secret key"},
    {"sk_test_", "Stripe", "Test secret key"},
    {"rk_live_", "Stripe", "Live restricted key"},
    {"rk_test_", "Stripe", "Test restricted key"},
    {"pk_live_", "Stripe", "Live publishable key"},
    {"pk_test_", "Stripe", "Test publishable key"},
    {"xoxb-", "Slack", "Bot token"},
    {"xoxp-", "Slack", "User token"},
    {"xoxa-", "Slack", "App token"},
    {"xoxr-", "Slack", "Refresh token"},
    {"xapp-", "Slack", "App-level token"},
    {"AIza", "Google", "API key"},
    {"ya29.", "Google", "OAuth access token"},
    {"npm_", "npm", "Access token"},
    {"hf_", "Hugging Face", "Access token"},
    {"SG.", "SendGrid", "API key"},
    {"dop_v1_", "DigitalOcean", "Personal access token"},
    {"shpat_", "Shopify", "Admin API access token"},
    {"pypi-", "PyPI", "Upload token"},
    {"Bearer ", "HTTP", "Bearer authorization header value"},
}};
const std::span<const TokenPrefix> TOKEN_PREFIXES{kTokenPrefixes};

namespace {

using LineFn = void (*)(std::string_view value, std::uint64_t now, Lines& out);

template <void (*F)(std::string_view, Lines&)>
void without_time(std::string_view value, std::uint64_t, Lines& out) {
  F(value, out);
}

void jwt_lines(std::string_view value, std::uint64_t now, Lines& out) {
  jwt_insights(value, now, out);
}

struct KindLines {
  std::string_view kind;
  LineFn lines;
};
// The lines after Length, by kind compared exactly; any other kind gets the word count.
constexpr std::array<KindLines, 13> kKindLines = {{
    {"IP", without_time<ip_lines>},
    {"JWT", jwt_lines},
    {"NID", without_time<nid_lines>},
    {"CARD", without_time<card_lines>},
    {"IBAN", without_time<iban_lines>},
    {"PHONE", without_time<phone_lines>},
    {"EMAIL", without_time<email_lines>},
    {"TOKEN", secret_lines},
    {"SECRET", secret_lines},
    {"API_KEY", secret_lines},
    {"PASSWORD", secret_lines},
    {"CONN_STRING", without_time<conn_lines>},
    {"PRIVATE_KEY", without_time<private_key_lines>},
}};

}  // namespace

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return "under a minute";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

std::string last_four_digits(std::string_view text) {
  std::string digits;
  for (std::size_t i = text.size(); i > 0 && digits.size() < 4; --i) {
    if (ascii::is_digit(text[i - 1])) digits.insert(digits.begin(), text[i - 1]);
  }
  return digits;
}

std::optional<std::string> top_level_domain(std::string_view domain) {
  const std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || domain.size() - dot - 1 > 4) return std::nullopt;
  return std::string(domain.substr(dot + 1));
}

void jwt_insights(std::string_view value, std::uint64_t now, std::vector<Insight>& out) {
  const std::size_t first = value.find('.');
  const std::optional<boost::json::value> header = decode_jwt_part(value.substr(0, first));
  std::optional<boost::json::value> payload;
  if (first != std::string_view::npos) {
    const std::string_view rest = value.substr(first + 1);
    payload = decode_jwt_part(rest.substr(0, rest.find('.')));
  }

  if (header && header->is_object()) {
    const boost::json::value* alg = header->get_object().if_contains("alg");
    if (alg && alg->is_string()) {
      const std::string_view name(alg->get_string());
      std::string shown = "custom";
      for (auto known : kAlgorithms) {
        if (ascii::iequals(name, known)) {
          shown = known;
          if (known == "none") shown += " (unsigned: anyone could have written it)";
          break;
        }
      }
      add(out, "Algorithm", std::move(shown));
    }
  }

  std::optional<std::uint64_t> exp;
  if (payload && payload->is_object()) {
    if (const boost::json::value* e = payload->get_object().if_contains("exp"))
      exp = expiry_seconds(*e);
  }
  if (!exp) {
    add(out, "Expiry", "No expiry set");
  } else if (now < *exp) {
    add(out, "Expiry", "Valid for another " + format_duration(*exp - now));
  } else {
    add(out, "Expiry", "Expired " + format_duration(now - *exp) + " ago");
  }
}

std::vector<Insight> value_insights(const vault::Entry& entry, std::uint64_t now) {
  const std::string_view value = entry.value;
  Lines out;
  add(out, "Length", counted(utf8::scalar_count(value), "character"));
  for (const auto& row : kKindLines) {
    if (row.kind == entry.kind) {
      row.lines(value, now, out);
      return out;
    }
  }
  if (const std::size_t words = count_words(value); words >= 2)
    add(out, "Words", std::to_string(words));
  return out;
}

}  // namespace mirq::insights
