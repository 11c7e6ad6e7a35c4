/*
 * Turns a local model's reported values into ordinary detector findings and checks the local-model
 * settings. read_raw_findings pulls the model's list through json::Reader and accepts each entry
 * either as an object with "kind" and "value" or as a two-element array. The first error stays in
 * the reader, and parse_raw_findings turns it into the result's message. finding_from_ai finds a
 * reported value in the scanned text and takes its label and category from the kind table.
 * validate_config checks the endpoint before the model name, so only the first error comes back.
 */
#include "core/localai.hpp"

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::localai {

namespace {

// find_ai_kind compares exactly, so a lower-case "name" matches no row here.
constexpr std::array<AiKind, 6> kAiKinds = {{
    {"NAME", "Person name", vault::Category::pii},
    {"ADDRESS", "Street address", vault::Category::pii},
    {"ORG", "Organisation name", vault::Category::pii},
    {"HOST", "Internal hostname", vault::Category::secret},
    {"ID", "Internal identifier", vault::Category::pii},
    {"SECRET", "Secret", vault::Category::secret},
}};

// ---- reading the model's list ----

void fail_invalid_type(json::Reader& r, json::Kind kind, std::string_view expected) {
  r.fail_invalid_type(kind, expected);
}

// Peeking first gives a non-string the "invalid type: …, expected a string" message rather than
// the reader's generic "expected value".
bool read_text(json::Reader& r, std::string& out) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind != json::Kind::String) {
    fail_invalid_type(r, *kind, "a string");
    return false;
  }
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The index into this table also picks the target in read_raw_finding's fields array and is the
// element position in the array form, [kind, value].
constexpr std::array<std::string_view, 2> kFields = {"kind", "value"};

std::optional<RawFinding> read_raw_finding(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  RawFinding f;
  std::string* fields[] = {&f.kind, &f.value};
  // The array form needs exactly two elements: ["NAME"] fails at i = 1 with "invalid length 1, …",
  // and a third element makes end_array fail.
  if (*kind == json::Kind::Array) {
    if (!r.begin_array()) return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!r.next_element()) {
        // next_element also returns false after a syntax error, and the length message is only
        // wanted when the list simply ended.
        if (!r.failed()) {
          r.fail("invalid length " + std::to_string(i) +
                 ", expected struct RawFinding with 2 elements");
        }
        return std::nullopt;
      }
      if (!read_text(r, *fields[i])) return std::nullopt;
    }
    if (!r.end_array()) return std::nullopt;
    return f;
  }
  if (*kind != json::Kind::Object) {
    fail_invalid_type(r, *kind, "struct RawFinding");
    return std::nullopt;
  }
  if (!r.begin_object()) return std::nullopt;
  std::array<bool, kFields.size()> seen{};
  std::string key;
  // Unknown keys are skipped. A second occurrence of a known key fails instead of overwriting the
  // first.
  while (r.next_key(key)) {
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i] != key) ++i;
    if (i == kFields.size()) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    if (seen[i]) {
      r.fail("duplicate field `" + key + "`");
      return std::nullopt;
    }
    seen[i] = true;
    if (!read_text(r, *fields[i])) return std::nullopt;
  }
  // next_key returns false both at "}" and on an error, so the reader is checked before any field
  // is reported missing.
  if (r.failed()) return std::nullopt;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) {
      r.fail("missing field `" + std::string(kFields[i]) + "`");
      return std::nullopt;
    }
  }
  return f;
}

// ---- settings ----

bool is_model_name_byte(char c) {
  // Only these ASCII bytes are allowed, so any byte of a multi-byte UTF-8 character makes the name
  // invalid.
  return ascii::is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
}

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};

// The port text written back: one to five digits with a value from 1 to 65535.
std::optional<std::string> normalize_port(std::string_view port) {
  // With at most five digits the value stays below 100000, so the unsigned sum cannot overflow.
  // Writing the number back drops leading zeros: "08080" becomes "8080", and "0" or "00000" fail.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (!ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

std::optional<std::string> normalized_endpoint(std::string_view e) {
  const std::size_t sep = e.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii::lower(e.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = e.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::optional<std::string_view> port;
  // The brackets stay part of the host so it can match "[::1]". Anything after "]" must be
  // ":port".
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  std::string lower_host = ascii::lower(host);
  bool loopback = false;
  for (auto h : kLoopbackHosts) loopback = loopback || lower_host == h;
  if (!loopback) return std::nullopt;
  if (lower_host == "localhost") lower_host = "127.0.0.1";

  std::string out = scheme + "://" + lower_host;
  if (port) {
    auto p = normalize_port(*port);
    if (!p) return std::nullopt;
    out += ':';
    out += *p;
  }
  return out;
}

}  // namespace

const std::span<const AiKind> AI_KINDS{kAiKinds};

const AiKind* find_ai_kind(std::string_view kind) {
  for (const AiKind& k : kAiKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

std::optional<detect::Finding> finding_from_ai(std::string_view text, const AiFinding& finding) {
  // An empty value "occurs" everywhere and would become an empty placeholder span.
  if (finding.value.empty()) return std::nullopt;
  // Only the first occurrence becomes a finding, and start and end are byte offsets into text.
  const std::size_t at = text.find(finding.value);
  if (at == std::string_view::npos) return std::nullopt;
  const AiKind* kind = find_ai_kind(finding.kind);
  if (!kind) return std::nullopt;
  detect::Finding f;
  f.value = finding.value;
  f.kind = std::string(kind->kind);
  f.id = std::string(kFindingId);
  f.label = std::string(kind->label);
  f.start = at;
  f.end = at + finding.value.size();
  f.confidence = kConfidence;
  f.category = kind->category;
  return f;
}

std::optional<std::vector<RawFinding>> read_raw_findings(json::Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::nullopt;
  if (*kind != json::Kind::Array) {
    fail_invalid_type(reader, *kind, "a sequence");
    return std::nullopt;
  }
  if (!reader.begin_array()) return std::nullopt;
  std::vector<RawFinding> out;
  // next_element returns false at "]" and on errors alike, hence the check after the loop.
  while (reader.next_element()) {
    auto f = read_raw_finding(reader);
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  if (reader.failed()) return std::nullopt;
  return out;
}

RawFindingsResult parse_raw_findings(std::string_view text) {
  json::Reader reader(text);
  auto findings = read_raw_findings(reader);
  // finish makes a list followed by anything other than white space fail, for example "[] x".
  if (findings && reader.finish()) return {std::move(findings), {}};
  return {std::nullopt,
          reader.error() ? reader.error()->text() : std::string("unreadable findings")};
}

EndpointResult normalize_endpoint(std::string_view endpoint) {
  // The error quotes the trimmed text, not the raw input.
  const std::string_view e = unicode::trim_white_space(endpoint);
  if (auto out = normalized_endpoint(e)) return {std::move(out), {}};
  std::string error =
      "Local AI endpoint must be http://127.0.0.1, http://localhost or http://[::1] (got \"";
  error += e;
  error += "\").";
  return {std::nullopt, std::move(error)};
}

std::optional<std::string> validate_model_name(std::string_view name) {
  const std::string_view n = unicode::trim_white_space(name);
  // The limit of 100 counts bytes, since each byte is checked on its own.
  bool ok = !n.empty() && n.size() <= 100;
  for (char c : n) ok = ok && is_model_name_byte(c);
  if (ok) return std::nullopt;
  std::string error = "\"";
  error += n;
  error += "\" is not a valid Ollama model name (e.g. gemma3:4b).";
  return error;
}

std::optional<std::string> validate_config(const LocalAiConfig& config) {
  if (auto e = normalize_endpoint(config.endpoint); !e.endpoint) return std::move(e.error);
  return validate_model_name(config.model);
}

// The ellipsis counts as one character, so the result never exceeds limit characters. Example:
// "abcdef" with limit 4 gives "abc…", and with limit 6 or more it is returned whole.
std::string truncate_chars(std::string_view text, std::uint64_t limit) {
  // Only the first `limit` characters are walked: a long text is never counted in full.
  if (utf8::advance_chars(text, limit) == text.size()) return std::string(text);
  // A limit of 0 leaves no room even for the ellipsis.
  if (limit == 0) return {};
  std::string out(text.substr(0, utf8::advance_chars(text, limit - 1)));
  out += "\u2026";
  return out;
}

}  // namespace mirq::localai
