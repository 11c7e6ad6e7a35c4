// Secret validators: what turns one rule match into a candidate, and the shared filters
// (example values, dummies, the allowlist, entropy).
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/ascii.hpp"
#include "core/detect.hpp"
#include "core/detect_internal.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

using K = std::string_view;

constexpr K kExampleMarkers[] = {"your_",       "your-",    "yourapikey", "example",
                                 "placeholder", "changeme", "change_me",  "redacted",
                                 "xxxx",        "****",     "....",       "\u2026"};
constexpr K kExampleWords[] = {"nil", "true", "null", "none", "false", "undefined"};
constexpr K kDummyPrefixes[] = {"your",    "my_",      "my-",    "the_",  "the-",  "sample",
                                "dummy",   "fake_",    "fake-",  "test_", "test-", "insert",
                                "replace", "enter_",   "enter-", "put_",  "put-",  "some_",
                                "some-",   "default_", "demo_",  "demo-", "xxx"};
// clang-format off
constexpr K kDummyWords[] = {
    "password", "passwd",   "pass",         "pwd",         "secret",  "token",      "apikey",
    "api_key",  "api-key",  "key",          "value",       "string",  "required",   "optional",
    "hidden",   "masked",   "empty",        "todo",        "tbd",     "fixme",      "none",
    "null",     "nil",      "undefined",    "secret_value", "secretvalue", "mysecret", "mypassword",
    "password123", "test",  "testing",      "foo",         "bar",     "baz",        "foobar",
    "user",     "username"};
// clang-format on
// clang-format off
constexpr K kCodeReferences[] = {
    "process.env", "import.meta.env", "os.environ", "os.getenv", "getenv",  "env.",
    "env(",        "env[",            "config.",    "settings.", "secrets.", "vars.",
    "self.",       "this.",           "deno.env",   "system.getenv", "environment.", "context.",
    "ctx.",        "request.",        "req.",       "args.",     "opts.",   "options.",
    "params.",     "props."};
// clang-format on
constexpr K kFileExtensions[] = {".pem", ".key", ".json", ".txt", ".p12",  ".pfx", ".crt",
                                 ".cer", ".env", ".yaml", ".yml", ".toml", ".ini", ".conf"};
// clang-format off
constexpr K kTypeNames[] = {
    "u8",      "str",      "int",      "any",       "Any",       "Vec",      "bool",
    "None",    "char",     "void",     "Text",      "text",      "float",    "bytes",
    "Token",   "string",   "String",   "number",    "Number",    "double",   "object",
    "Object",  "Secret",   "boolean",  "Boolean",   "integer",   "Integer",  "unknown",
    "varchar", "VARCHAR",  "Optional", "Password",  "SecretStr", "Zeroizing", "SecretBox",
    "SecretString"};
// clang-format on
constexpr K kTypePrefixes[] = {"Optional[", "Option<"};
// clang-format off
constexpr K kNonSecretWords[] = {
    "id",
    "pub", "sha", "md5", "url", "uri", "dir", "ids", "len", "min", "max", "ttl", "alg", "ref",
    "arn", "env", "var", "new", "old",
    "csrf", "xsrf", "etag", "hash", "sha1", "path", "file", "name", "size", "type", "hint", "rule",
    "kind", "mode", "less", "host", "port", "user", "show", "icon", "text", "help",
    "nonce", "count", "limit", "types", "field", "label", "input", "regex", "rules", "reset",
    "usage", "param", "style", "store", "login", "email", "error", "title", "valid", "match",
    "public", "digest", "hashed", "sha256", "sha512", "commit", "length", "policy", "prompt",
    "expiry", "budget", "header", "format", "prefix", "suffix", "source", "server", "toggle",
    "button", "errors", "change", "forgot",
    "pattern", "expires", "version", "enabled", "keycode", "keyword", "manager", "storage",
    "address", "visible", "message", "invalid", "confirm", "matches", "changed", "current",
    "checksum", "revision", "resolved", "endpoint", "filename", "strength", "required",
    "provider", "location", "keyboard", "keypress", "keywords", "username",
    "integrity", "directory", "algorithm", "tokenizer", "keystroke",
    "expiration", "validation",
    "placeholder", "description"};
// clang-format on
// Words that name whose or which credential it is; under a password, secret or token key they
// do not make the key a non-secret (USER_PASSWORD, LOGIN_TOKEN).
constexpr K kCredentialOwnerWords[] = {"user",    "username", "login",   "email",  "new",
                                       "old",     "current",  "server",  "host",   "store",
                                       "storage", "provider", "manager", "source", "env",
                                       "var",     "address",  "change",  "reset",  "forgot"};
constexpr K kCredentialKeyMarkers[] = {"passw", "pwd", "passphrase", "secret", "token"};

template <std::size_t N>
bool starts_with_any(std::string_view s, const K (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](K p) { return s.starts_with(p); });
}
template <std::size_t N>
bool contains_any(std::string_view s, const K (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](K p) { return text::contains(s, p); });
}

// A lower-cased copy that stays on the stack for the short values the filters see.
class Lowered {
 public:
  explicit Lowered(std::string_view s) {
    char* p = inline_.data();
    if (s.size() > inline_.size()) {
      heap_.resize(s.size());
      p = heap_.data();
    }
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = ascii::lower(s[i]);
    view_ = std::string_view(p, s.size());
  }
  Lowered(const Lowered&) = delete;
  Lowered& operator=(const Lowered&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::array<char, 256> inline_;
  std::string heap_;
  std::string_view view_;
};

template <class Pred>
bool any_byte(std::string_view s, Pred p) {
  return std::any_of(s.begin(), s.end(), [&](char c) { return p(static_cast<unsigned char>(c)); });
}
template <class Pred>
bool all_bytes(std::string_view s, Pred p) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return p(static_cast<unsigned char>(c)); });
}

// Base64url without padding; non-zero trailing bits are an error.
std::optional<std::string> base64url_decode(std::string_view s) {
  auto val = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v = val(static_cast<unsigned char>(ch));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

struct Verdict {
  bool accept = false;
  std::size_t end = 0;
  std::optional<std::string> hint;
  std::optional<std::string_view> kind;
  std::optional<std::string_view> label;
};

Verdict reject() { return Verdict{}; }
Verdict accept(std::size_t end) {
  return Verdict{true, end, std::nullopt, std::nullopt, std::nullopt};
}

Verdict check_jwt(std::string_view value, std::size_t end) {
  std::string_view header = value.substr(0, value.find('.'));
  while (!header.empty() && header.back() == '=') header.remove_suffix(1);
  auto bytes = base64url_decode(header);
  if (!bytes) return reject();
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*bytes, ec);
  if (ec || !doc.is_object()) return reject();
  const auto& obj = doc.as_object();
  const auto* alg = obj.if_contains("alg");
  if (!alg && !obj.if_contains("typ")) return reject();
  Verdict v = accept(end);
  v.hint = "JSON Web Token";
  if (alg && alg->is_string()) {
    std::string_view a(alg->as_string().data(), alg->as_string().size());
    if (a.size() <= 12 && all_bytes(a, ascii::is_alnum))
      v.hint = text::format("JSON Web Token ({})", {a});
  }
  return v;
}

Verdict check_pem_tail(std::string_view text, std::size_t start, std::size_t end) {
  for (;;) {
    std::size_t before = end;
    while (end > start) {
      char c = text[end - 1];
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
      --end;
    }
    if (end - start >= 2 && text[end - 2] == '\\' &&
        (text[end - 1] == 'n' || text[end - 1] == 'r')) {
      end -= 2;
    }
    if (end == before) break;
  }
  return accept(end);
}

constexpr std::string_view kHostDelimiters = " \"#'),/:?";

std::string_view host_part(std::string_view s) {
  return s.substr(0, std::min(s.size(), s.find_first_of(kHostDelimiters)));
}

Verdict check_connection_string(const Detector& d, std::string_view text, std::size_t start,
                                std::size_t end) {
  constexpr std::string_view kTrailing = "!),.:;>?]}";
  while (end > start && kTrailing.find(text[end - 1]) != std::string_view::npos) --end;
  std::string_view value = text.substr(start, end - start);
  auto sep = value.find("://");
  if (sep == std::string_view::npos) return reject();
  std::string_view scheme = value.substr(0, sep);
  std::string_view rest = value.substr(sep + 3);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return reject();
  auto at = rest.find('@', colon + 1);
  if (at == std::string_view::npos) return reject();
  std::string_view password = rest.substr(colon + 1, at - colon - 1);
  if (is_dummy_value(password) || is_example_value(password)) return reject();
  if (is_host_allowlisted(d.allowlist, host_part(rest.substr(at + 1)))) return reject();
  Verdict v = accept(end);
  v.hint = text::format("{} connection string with password", {database_name(scheme)});
  return v;
}

// A curl credential written as a stand-in: `[PASSWORD]`, or an `xxx` user (a `<user:...>` user
// never matches the rule's pattern).
bool curl_stand_in(std::string_view text, std::size_t start, std::string_view value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') return true;
  std::size_t p = start;
  if (p > 0 && (text[p - 1] == '"' || text[p - 1] == '\'')) --p;
  if (p == 0 || text[p - 1] != ':') return false;
  const std::size_t user_end = --p;
  // The pattern allows at most 64 bytes of user name.
  while (p > 0 && user_end - p < 64 &&
         std::string_view(" \t\"'=:").find(text[p - 1]) == std::string_view::npos) {
    --p;
  }
  const std::string_view user = text.substr(p, user_end - p);
  return user.size() >= 3 && all_bytes(user, [](unsigned char c) { return c == 'x' || c == 'X'; });
}

// An Authorization value without a scheme word is the whole header value: one followed by a
// blank and more is itself a scheme (`Api-Token $TOKEN`, `AWS4-HMAC-SHA256 Credential=...`).
bool bare_header_value_continues(std::string_view text, std::size_t start, std::size_t end) {
  constexpr K kSchemes[] = {"bearer", "basic", "token", "digest", "api-token"};
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t p = start;
  while (p > 0 && blank(text[p - 1])) --p;
  if (p < start) {
    const std::string before = ascii::lower(text.substr(p < 9 ? 0 : p - 9, p < 9 ? p : 9));
    for (K scheme : kSchemes) {
      if (std::string_view(before).ends_with(scheme)) return false;
    }
  }
  std::size_t q = end;
  while (q < text.size() && blank(text[q])) ++q;
  if (q == end || q == text.size()) return false;
  return std::string_view("\r\n\"'`").find(text[q]) == std::string_view::npos;
}

bool header_token_ok(std::string_view value) {
  if (is_dummy_value(value) || value.size() < 8 || starts_with_code_reference(value)) return false;
  bool mixed = any_byte(value, ascii::is_upper) && any_byte(value, ascii::is_lower);
  if (!mixed && !any_byte(value, ascii::is_digit)) return false;
  return !(3.0f > char_entropy(value));
}

float length_threshold(std::size_t length) {
  return std::min(std::log2(static_cast<float>(length)) * 0.8f + 0.3f, 4.8f);
}

bool entropy_token_ok(std::string_view value) {
  if (!(any_byte(value, ascii::is_lower) && any_byte(value, ascii::is_upper) &&
        any_byte(value, ascii::is_digit))) {
    return false;
  }
  if (is_hex_like(value)) return false;
  if (value.starts_with("/") || text::contains(value, "//")) return false;
  std::string lower = ascii::lower(value);
  for (K p : {K("sha1-"), K("sha256-"), K("sha384-"), K("sha512-")}) {
    if (lower.starts_with(p)) return false;
  }
  return !(char_entropy(value) < length_threshold(value.size()));
}

bool azure_client_secret_ok(std::string_view text, std::size_t start, std::size_t end,
                            std::string_view value) {
  constexpr std::string_view kBefore = "\t\n\r \"'(),:=>\\`";
  constexpr std::string_view kAfter = "\t\n\r \"'),<\\`";
  if (start > 0 && kBefore.find(text[start - 1]) == std::string_view::npos) return false;
  if (end < text.size() && kAfter.find(text[end]) == std::string_view::npos) return false;
  return !(3.0f > char_entropy(value));
}

// Calls `f` on each lower-cased word of a key (split at non-alphanumerics and where a capital
// follows a small letter or digit) until it returns true. Words longer than any listed word are
// skipped, so no buffer is needed beyond the longest list entry.
template <class F>
bool any_key_word(std::string_view key, F f) {
  std::array<char, 24> buf;
  std::size_t n = 0;
  bool overlong = false;
  auto flush = [&] {
    const bool hit = n > 0 && !overlong && f(std::string_view(buf.data(), n));
    n = 0;
    overlong = false;
    return hit;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (ascii::is_upper(c) && i > 0 &&
        (ascii::is_lower(key[i - 1]) || ascii::is_digit(key[i - 1]))) {
      if (flush()) return true;
    }
    if (!ascii::is_alnum(c)) {
      if (flush()) return true;
    } else if (n < buf.size()) {
      buf[n++] = ascii::lower(c);
    } else {
      overlong = true;
    }
  }
  return flush();
}

bool is_example_lower(std::string_view value, std::string_view lower) {
  if (value.starts_with("$")) return true;
  if (value.starts_with("%") && value.size() >= 3 && value.ends_with("%")) return true;
  if (text::contains(value, "{{") || text::contains(value, "${")) return true;
  if (value.starts_with("<") && value.ends_with(">")) return true;
  if (contains_any(lower, kExampleMarkers)) return true;
  if (text::in_list(lower, kExampleWords)) return true;
  return value.size() >= 4 && all_bytes(value, [&](unsigned char c) {
           return c == static_cast<unsigned char>(value[0]);
         });
}

// The dummy tests beyond the example ones, on the lower-cased value.
bool is_dummy_lower(std::string_view lower) {
  if (starts_with_any(lower, kDummyPrefixes) || text::in_list(lower, kDummyWords)) return true;
  if (lower.size() >= 5 && (lower.ends_with("_here") || lower.ends_with("-here"))) return true;
  return lower.size() >= 4 && lower.ends_with("here") && text::contains(lower, "key");
}

// The allowlist test on a value already lower-cased.
bool is_allowlisted_lower(std::span<const std::string> allowlist, std::string_view lower) {
  const bool mail_like = text::contains(lower, "@");
  for (const std::string& entry : allowlist) {
    if (lower == entry) return true;
    if (mail_like && lower.size() > entry.size() && lower.ends_with(entry)) {
      char before = lower[lower.size() - entry.size() - 1];
      if (before == '@' || before == '.') return true;
    }
  }
  return false;
}

// `lower` is the lower-cased value, which the caller has already found not to be an example.
Verdict check_generic_secret(const Detector& d, std::string_view text, std::size_t start,
                             std::size_t end, std::optional<std::string_view> key_name,
                             std::string_view lower) {
  const std::string_view value = text.substr(start, end - start);
  const std::string_view key = key_name.value_or("");
  const Lowered name_lowered(key);
  const std::string_view name_lower = name_lowered.view();
  const bool credential_key = contains_any(name_lower, kCredentialKeyMarkers);
  if (any_key_word(key, [&](std::string_view w) {
        return text::in_list(w, kNonSecretWords) &&
               !(credential_key && text::in_list(w, kCredentialOwnerWords));
      })) {
    return reject();
  }
  if (is_dummy_lower(lower)) return reject();
  if (starts_with_any(lower, kCodeReferences) || is_dotted_path(value) || looks_like_code(value)) {
    return reject();
  }
  if (value.starts_with("/") || (value.size() >= 2 && value.starts_with("./")) || value == "~/" ||
      (value.size() >= 3 && (value.starts_with("../") || value.starts_with("~/") ||
                             (value[1] == ':' && ascii::is_alpha(value[0]))))) {
    return reject();
  }
  for (K ext : kFileExtensions) {
    if (lower.ends_with(ext)) return reject();
  }
  if (is_plain_url(lower)) return reject();
  const bool quoted =
      start > 0 && (text[start - 1] == '"' || text[start - 1] == '\'' || text[start - 1] == '`');
  if (!quoted && end < text.size() && (text[end] == '(' || text[end] == '[' || text[end] == '{')) {
    return reject();
  }

  // The hint is written only for an accepted value; most candidates are rejected below.
  auto accepted = [&](std::string_view kind, std::string_view label) {
    Verdict v = accept(end);
    std::string_view trimmed = key;
    while (!trimmed.empty() && !ascii::is_alnum(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && !ascii::is_alnum(trimmed.back())) trimmed.remove_suffix(1);
    if (!trimmed.empty() && trimmed.size() <= 48 && all_bytes(trimmed, [](unsigned char c) {
          return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_';
        })) {
      v.hint = text::format("value of {}", {trimmed});
    }
    v.kind = kind;
    v.label = label;
    return v;
  };

  const std::size_t chars = utf8::scalar_count(value);
  if (text::contains(name_lower, "passw") || text::contains(name_lower, "pwd") ||
      text::contains(name_lower, "passphrase")) {
    if (chars < 4) return reject();
    bool env_style = any_byte(key, ascii::is_upper) && !any_byte(key, ascii::is_lower);
    bool symbol_or_digit = any_byte(value, [](unsigned char c) {
      return ascii::is_digit(c) || !(ascii::is_alpha(c) || c == '-' || c == '.' || c == '_');
    });
    if (!env_style && !quoted && !symbol_or_digit) return reject();
    return accepted("PASSWORD", "Password");
  }
  if (chars < 8) return reject();
  if (all_bytes(value, [](unsigned char c) {
        return ascii::is_alpha(c) || c == '-' || c == '.' || c == '_';
      })) {
    return reject();
  }
  if (all_bytes(value, [](unsigned char c) {
        return ascii::is_digit(c) || c == '-' || c == '.' || c == ':';
      })) {
    return reject();
  }
  float threshold;
  if (is_hex_like(value)) {
    if (all_bytes(value, [](unsigned char c) { return ascii::is_digit(c) || c == '-'; }))
      return reject();
    threshold = 3.0f;
  } else {
    threshold = length_threshold(chars) - 0.6f;
    if (!std::isnan(d.config.minEntropy) && d.config.minEntropy < threshold) {
      threshold = d.config.minEntropy;
    }
  }
  if (threshold > char_entropy(value)) return reject();
  return accepted("SECRET", "Secret value");
}

std::optional<std::string> refine_hint(const SecretRule& rule, std::string_view value,
                                       std::string_view whole_match) {
  const std::string_view id = rule.id;
  if (id == "stripe-key") {
    bool live = text::contains(value, "_live_") || text::contains(value, "_prod_");
    bool restricted = value.starts_with("rk_");
    return std::string("Stripe ") + (live ? "live " : "test ") +
           (restricted ? "restricted key" : "secret key");
  }
  if (id == "private-key" || id == "private-key-truncated") {
    std::string_view head = value.substr(0, std::min<std::size_t>(64, value.size()));
    if (value.size() > 64 && !utf8::is_boundary(value, 64)) head = {};
    std::string up = ascii::upper(head);
    if (text::contains(up, "OPENSSH")) return "OpenSSH private key";
    if (text::contains(up, "RSA")) return "RSA private key";
    if (text::contains(up, "EC PRIVATE")) return "EC private key";
    if (text::contains(up, "DSA")) return "DSA private key";
    if (text::contains(up, "PGP")) return "PGP private key block";
    if (text::contains(up, "ENCRYPTED")) return "Encrypted private key (PEM)";
    return "Private key (PEM)";
  }
  if (id == "slack-token") {
    std::string_view rest = value;
    while (rest.starts_with("xoxe.")) rest.remove_prefix(5);
    if (rest.size() < 4) return "Slack token";
    std::string_view type = rest.substr(0, 4);
    if (type == "xoxb") return "Slack bot token";
    if (type == "xoxp") return "Slack user token";
    if (type == "xoxa") return "Slack app access token";
    if (type == "xoxr") return "Slack refresh token";
    if (type == "xoxe") return "Slack refresh/rotation token";
    return "Slack token";
  }
  if (id == "webhook-url") {
    return text::contains(value, "slack.com") ? "Slack incoming webhook URL"
                                              : "Discord webhook URL";
  }
  if (id == "github-token") {
    std::string_view p = value.substr(0, 4);
    if (p == "ghp_") return "GitHub personal access token (classic)";
    if (p == "gho_") return "GitHub OAuth access token";
    if (p == "ghu_") return "GitHub user-to-server token";
    if (p == "ghs_") return "GitHub server-to-server token";
    return "GitHub refresh token";
  }
  if (id == "github-fine-grained-pat") return "GitHub fine-grained personal access token";
  if (id == "openai-api-key") {
    if (value.size() < 8) return "OpenAI API key";
    if (value.starts_with("sk-proj-")) return "OpenAI API key (project-scoped)";
    if (value.starts_with("sk-svcacct-")) return "OpenAI API key (service account)";
    if (value.starts_with("sk-admin-")) return "OpenAI admin API key";
    return "OpenAI API key";
  }
  if (id == "aws-access-key") {
    return value.starts_with("ASIA") ? "AWS access key ID (temporary credentials)"
                                     : "AWS access key ID";
  }
  if (id == "aws-secret-key") {
    return ascii::icontains(whole_match, "aws") ? "AWS secret access key"
                                                : "40-character secret key (AWS-style)";
  }
  if (id == "anthropic-api-key") {
    if (value.starts_with("sk-ant-oat")) return "Anthropic OAuth token (Claude Code login)";
    if (value.starts_with("sk-ant-admin")) return "Anthropic admin API key";
    return "Anthropic API key";
  }
  return std::nullopt;
}

}  // namespace

bool is_example_value(std::string_view value) {
  return is_example_lower(value, Lowered(value).view());
}

bool is_dummy_value(std::string_view value) {
  const Lowered lower(value);
  return is_example_lower(value, lower.view()) || is_dummy_lower(lower.view());
}

bool is_allowlisted(std::span<const std::string> allowlist, std::string_view value) {
  if (allowlist.empty()) return false;
  return is_allowlisted_lower(allowlist, Lowered(value).view());
}

bool is_host_allowlisted(std::span<const std::string> allowlist, std::string_view host) {
  const std::string lower = ascii::lower(host);
  for (const std::string& entry : allowlist) {
    if (!text::contains(entry, ".") || text::contains(entry, "@")) continue;
    if (lower == entry) return true;
    if (lower.size() > entry.size() && lower.ends_with(entry) &&
        lower[lower.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

float char_entropy(std::string_view text) {
  if (text.empty()) return 0.0f;
  float h = 0.0f;
  if (all_bytes(text, [](unsigned char c) { return c < 0x80; })) {
    std::array<std::uint32_t, 128> counts{};
    for (char c : text) ++counts[static_cast<unsigned char>(c)];
    const float n = static_cast<float>(text.size());
    for (std::uint32_t c : counts) {
      if (c == 0) continue;
      const float p = static_cast<float>(c) / n;
      h -= p * std::log2(p);
    }
    return h;
  }
  std::map<char32_t, std::uint32_t> counts;
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++counts[utf8::decode(text, pos)];
    ++n;
  }
  for (const auto& [c, count] : counts) {
    const float p = static_cast<float>(count) / static_cast<float>(n);
    h -= p * std::log2(p);
  }
  return h;
}

std::string database_name(std::string_view scheme) {
  std::string s = ascii::lower(scheme);
  std::string_view v = s;
  while (v.starts_with("jdbc:")) v.remove_prefix(5);
  if (v == "postgres" || v == "postgresql") return "PostgreSQL";
  if (v == "mysql") return "MySQL";
  if (v == "mariadb") return "MariaDB";
  if (v == "mongodb" || v == "mongodb+srv") return "MongoDB";
  if (v == "redis" || v == "rediss") return "Redis";
  if (v == "amqp" || v == "amqps") return "AMQP (RabbitMQ)";
  if (v == "mssql" || v == "sqlserver") return "SQL Server";
  if (v == "clickhouse") return "ClickHouse";
  if (v == "snowflake") return "Snowflake";
  return "Database";
}

bool is_hex_like(std::string_view value) {
  std::size_t hex = 0;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ascii::is_hex_digit(c)) {
      ++hex;
    } else if (c != '-') {
      return false;
    }
  }
  return hex > 15;
}

bool starts_with_code_reference(std::string_view value) {
  // The longest reference has 15 bytes; lowering more of the value changes nothing.
  return starts_with_any(Lowered(value.substr(0, 16)).view(), kCodeReferences);
}

bool is_dotted_path(std::string_view value) {
  std::size_t parts = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = value.find('.', pos);
    std::string_view part =
        value.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) return false;
    unsigned char first = static_cast<unsigned char>(part[0]);
    if (!(ascii::is_alpha(first) || first == '_' || first == '$')) return false;
    if (!all_bytes(part,
                   [](unsigned char c) { return ascii::is_alnum(c) || c == '_' || c == '$'; })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts >= 2;
}

bool looks_like_code(std::string_view value) {
  if (value.empty()) return false;
  if (text::in_list(value, kTypeNames) || starts_with_any(value, kTypePrefixes)) return true;
  if (!value.starts_with("&")) return false;
  std::string_view rest = value.substr(1);
  while (rest.starts_with("mut")) rest.remove_prefix(3);
  return rest.empty() || looks_like_code(rest) || rest.starts_with("'") || rest.starts_with("[") ||
         (rest.size() >= 3 && rest.starts_with("dyn"));
}

bool is_plain_url(std::string_view lower) {
  return lower.size() > 6 &&
         (lower.starts_with("http://") || lower.starts_with("https://") ||
          lower.starts_with("file://")) &&
         !text::contains(lower, "@");
}

std::optional<Candidate> validate_secret_match(const Detector& d, std::string_view text,
                                               const SecretRule& rule, std::size_t start,
                                               std::size_t end,
                                               std::optional<std::string_view> key_name,
                                               std::string_view whole_match) {
  if (start > end || end > text.size() || !utf8::is_boundary(text, start) ||
      !utf8::is_boundary(text, end)) {
    std::fputs("secret match within the text\n", stderr);
    std::abort();
  }
  const std::string_view value = text.substr(start, end - start);
  const Lowered lower(value);
  if (is_example_lower(value, lower.view()) ||
      (!d.allowlist.empty() && is_allowlisted_lower(d.allowlist, lower.view()))) {
    return std::nullopt;
  }

  Verdict v;
  switch (rule.validator.tag) {
    case ValidatorTag::None: v = accept(end); break;
    case ValidatorTag::DigitAndLetter:
      if (any_byte(value, ascii::is_digit) && any_byte(value, ascii::is_alpha)) v = accept(end);
      break;
    case ValidatorTag::MinEntropy:
      if (!(rule.validator.param > char_entropy(value))) v = accept(end);
      break;
    case ValidatorTag::Jwt: v = check_jwt(value, end); break;
    case ValidatorTag::PemTail: v = check_pem_tail(text, start, end); break;
    case ValidatorTag::ConnectionString: v = check_connection_string(d, text, start, end); break;
    case ValidatorTag::UrlPassword: {
      if (is_dummy_value(value)) break;
      std::string_view after = text.substr(std::min(text.size(), end + 1));
      if (!is_host_allowlisted(d.allowlist, host_part(after))) v = accept(end);
      break;
    }
    case ValidatorTag::CommandLinePassword:
      if (!is_dummy_value(value) && !starts_with_code_reference(value) && !is_dotted_path(value) &&
          !(rule.id == "curl-user-password" && curl_stand_in(text, start, value))) {
        v = accept(end);
      }
      break;
    case ValidatorTag::HeaderToken:
      if (header_token_ok(value) &&
          !(rule.id == "authorization-header" && bare_header_value_continues(text, start, end))) {
        v = accept(end);
      }
      break;
    case ValidatorTag::GenericSecret:
      v = check_generic_secret(d, text, start, end, key_name, lower.view());
      break;
    case ValidatorTag::EntropyToken:
      if (entropy_token_ok(value)) v = accept(end);
      break;
    case ValidatorTag::AzureClientSecret:
      if (azure_client_secret_ok(text, start, end, value)) v = accept(end);
      break;
  }
  if (!v.accept) return std::nullopt;

  const std::string_view final_value = text.substr(start, v.end - start);
  if (!v.hint) v.hint = refine_hint(rule, final_value, whole_match);
  Candidate c;
  c.finding.value = std::string(final_value);
  c.finding.kind = std::string(v.kind.value_or(rule.kind));
  c.finding.id = std::string(rule.id);
  c.finding.label = std::string(v.label.value_or(rule.label));
  c.finding.hint = std::move(v.hint);
  c.finding.start = start;
  c.finding.end = v.end;
  c.finding.confidence = rule.confidence;
  c.finding.category = vault::Category::secret;
  c.tier = rule.tier;
  return c;
}

}  // namespace mirq::detect
