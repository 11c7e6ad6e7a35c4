// The scan against a plain reference: the same stages written the direct way, every pattern run
// over its whole window (or the whole text) with no prefilter, run filter or keyword anchoring,
// and overlaps resolved with an ordered map. The two must agree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "core/detect.hpp"
#include "core/detect_internal.hpp"
#include "core/policy.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

struct Span {
  std::size_t start;
  std::size_t end;
};

bool token_byte(char c) {
  return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
}
bool stop_byte(char c) { return std::string_view("\t\n\f\r \"'<>`").find(c) != std::string::npos; }

std::vector<Span> merge_windows(std::vector<Span> hits, const std::function<Span(Span)>& of) {
  std::sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> out;
  for (const Span& h : hits) {
    const Span w = of(h);
    if (!out.empty() && w.start <= out.back().end) {
      out.back().end = std::max(out.back().end, w.end);
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// The rule's pattern compiled as written, apart from whatever the detector compiled it into.
const regex::Regex& plain_pattern(const SecretRule& rule) {
  static const std::map<const SecretRule*, regex::Regex> patterns = [] {
    std::map<const SecretRule*, regex::Regex> out;
    for (const SecretRule& r : SECRET_RULES) out.emplace(&r, regex::compile(r.pattern));
    out.emplace(&ENTROPY_RULE, regex::compile(ENTROPY_RULE.pattern));
    return out;
  }();
  return patterns.at(&rule);
}

void reference_secrets(const Detector& d, std::string_view text, std::vector<Candidate>& out) {
  const std::size_t n = text.size();
  std::vector<char> selected(d.rules.size(), 0);
  std::vector<std::vector<Span>> hits(d.rules.size());
  for (std::size_t i : d.unkeyed_rules) selected[i] = 1;
  // An automaton of the rule keywords alone, apart from the detector's shared one.
  if (auto keywords =
          multisearch::Searcher::build(d.keywords, {multisearch::MatchKind::Overlapping, true})) {
    for (const auto& m : keywords->find_all(text)) {
      for (std::size_t i : d.keyword_rules[m.pattern]) {
        selected[i] = 1;
        if (d.rules[i].window != 0) hits[i].push_back({m.start, m.end});
      }
    }
  }
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    if (!selected[i]) continue;
    const CompiledRule& cr = d.rules[i];
    std::vector<Span> windows;
    if (cr.window == 0 || hits[i].empty()) {
      windows.push_back({0, n});
    } else {
      windows = merge_windows(hits[i], [&](Span h) {
        std::size_t l = h.start < 64 ? 0 : h.start - 64;
        const std::size_t floor = h.start < 320 ? 0 : h.start - 320;
        while (l > floor && token_byte(text[l - 1])) --l;
        std::size_t r = h.end + cr.window;
        if (r >= n) return Span{l, n};
        const std::size_t limit = std::min(n, r + 4096);
        while (r < limit && !stop_byte(text[r])) ++r;
        return Span{l, r};
      });
    }
    const bool keyed = cr.rule->validator.tag == ValidatorTag::GenericSecret;
    const std::size_t g = keyed ? 2 : 1;
    for (const Span& w : windows) {
      const std::string_view hay = text.substr(w.start, w.end - w.start);
      plain_pattern(*cr.rule).for_each_match(hay, [&](const regex::Regex::Match& m) {
        if (m.groups.size() <= g || !m.groups[g]) return true;
        const std::size_t s = w.start + m.groups[g]->first;
        std::size_t e = w.start + m.groups[g]->second;
        if (!utf8::is_boundary(text, s)) return true;
        e = utf8::floor_boundary(text, e);
        if (e <= s) return true;
        std::optional<std::string_view> key;
        if (keyed && m.groups[1]) {
          const auto k = hay.substr(m.groups[1]->first, m.groups[1]->second - m.groups[1]->first);
          if (utf8::is_valid(k)) key = k;
        }
        const auto whole = hay.substr(m.groups[0]->first, m.groups[0]->second - m.groups[0]->first);
        if (auto c = validate_secret_match(d, text, *cr.rule, s, e, key, whole)) {
          out.push_back(std::move(*c));
        }
        return true;
      });
    }
  }
}

bool glued(std::string_view text, std::size_t s) {
  if (s == 0) return false;
  const char b = text[s - 1];
  if (ascii::is_alnum(b) || std::string_view("#$./_").find(b) != std::string::npos) return true;
  return b == '-' && s >= 2 && ascii::is_digit(text[s - 2]);
}

void reference_cards(const Detector& d, const PiiPattern& entry, std::string_view text,
                     std::vector<Candidate>& out) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    auto m = entry.pattern.find_from(text, pos);
    if (!m) break;
    const std::size_t s = m->groups[0]->first;
    const std::size_t e = m->groups[0]->second;
    std::vector<std::size_t> ends;
    for (std::size_t p = s + 1; p <= e; ++p) {
      if (ascii::is_digit(text[p - 1]) && (p == e || !ascii::is_digit(text[p]))) ends.push_back(p);
    }
    bool moved = false;
    for (auto it = ends.rbegin(); !glued(text, s) && it != ends.rend(); ++it) {
      const std::size_t p = *it;
      if (p < n && (text[p] == '_' || ascii::is_alnum(text[p]) ||
                    (text[p] == '.' && p + 1 < n && ascii::is_digit(text[p + 1])))) {
        continue;
      }
      auto hint = check_card(text.substr(s, p - s));
      if (!hint) continue;
      if (!is_allowlisted(d.allowlist, text.substr(s, p - s))) {
        Candidate c;
        c.finding = Finding{std::string(text.substr(s, p - s)),
                            "CARD",
                            "credit-card",
                            "Payment card number",
                            std::move(hint),
                            s,
                            p,
                            0.95f,
                            vault::Category::pii};
        c.tier = 3;
        out.push_back(std::move(c));
      }
      pos = p;
      moved = true;
      break;
    }
    if (!moved) pos = std::max(s + 1, ends.empty() ? e : ends.front());
  }
}

void reference_pii(const Detector& d, std::string_view text, std::vector<Candidate>& out) {
  std::vector<std::vector<Span>> hits(d.pii_patterns.size());
  if (auto context = multisearch::Searcher::build(d.context_keywords,
                                                  {multisearch::MatchKind::Overlapping, true})) {
    for (const auto& m : context->find_all(text)) {
      for (std::size_t j : d.context_entries[m.pattern]) hits[j].push_back({m.start, m.end});
    }
  }
  auto match_in = [&](const PiiPattern& entry, Span w) {
    entry.pattern.for_each_match(text.substr(w.start, w.end - w.start), [&](const auto& m) {
      if (auto c = check_pii_match(d.allowlist, text, entry, w.start + m.groups[0]->first,
                                   w.start + m.groups[0]->second)) {
        out.push_back(std::move(*c));
      }
      return true;
    });
  };
  for (std::size_t j = 0; j < d.pii_patterns.size(); ++j) {
    const PiiPattern& entry = d.pii_patterns[j];
    if (entry.entry == kPiiEmail && text.find('@') == std::string_view::npos) continue;
    if (entry.entry == kPiiCard) {
      reference_cards(d, entry, text, out);
    } else if (entry.keywords.empty()) {
      match_in(entry, {0, text.size()});
    } else {
      for (const Span& w : merge_windows(hits[j], [&](Span h) {
             return Span{h.start, std::min(text.size(), h.end + 224)};
           })) {
        match_in(entry, w);
      }
    }
  }
}

std::vector<Finding> reference_scan(const Detector& d, std::string_view text) {
  std::vector<Finding> result;
  if (text.empty()) return result;
  std::vector<Span> skips;
  auto add_skips = [&](const regex::Regex& re) {
    re.for_each_match(text, [&](const regex::Regex::Match& m) {
      skips.push_back({m.groups[0]->first, m.groups[0]->second});
      return true;
    });
  };
  add_skips(d.placeholder_pattern);
  if (text.find("data:") != std::string_view::npos || text.find("sha") != std::string_view::npos) {
    add_skips(d.skip_pattern);
  }
  std::vector<Candidate> candidates;
  if (!d.rules.empty()) reference_secrets(d, text, candidates);
  if (!d.pii_patterns.empty()) reference_pii(d, text, candidates);
  EXPECT_FALSE(d.custom_terms_automaton.has_value()) << "the reference has no custom terms";
  std::stable_sort(
      candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        const auto la = a.finding.end - a.finding.start, lb = b.finding.end - b.finding.start;
        if (la != lb) return la > lb;
        if (a.finding.confidence != b.finding.confidence) {
          return a.finding.confidence > b.finding.confidence;
        }
        return a.finding.start < b.finding.start;
      });
  std::map<std::uint64_t, std::uint64_t> taken;  // skip spans and accepted ranges alike
  auto overlaps = [&](std::uint64_t s, std::uint64_t e) {
    for (const auto& [ts, te] : taken) {
      if (ts < e && s < te) return true;
    }
    return false;
  };
  for (const Span& s : skips) taken[s.start] = std::max<std::uint64_t>(taken[s.start], s.end);
  for (Candidate& c : candidates) {
    const Finding& f = c.finding;
    if (f.confidence < 0.5f || f.start >= f.end || overlaps(f.start, f.end)) continue;
    taken[f.start] = std::max(taken[f.start], f.end);
    result.push_back(std::move(c.finding));
  }
  std::sort(result.begin(), result.end(),
            [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return result;
}

const Detector& default_detector() {
  static const Detector d = build_detector(default_detector_config());
  return d;
}

std::string describe(const std::vector<Finding>& fs) {
  std::ostringstream o;
  for (const auto& f : fs) o << f.start << '-' << f.end << ' ' << f.id << ' ' << f.value << '\n';
  return o.str();
}

void expect_same(const Detector& d, std::string_view text, const std::string& what) {
  const auto fast = scan_text(d, text);
  const auto plain = reference_scan(d, text);
  ASSERT_EQ(fast, plain) << what << "\nfast:\n" << describe(fast) << "plain:\n" << describe(plain);
  // The prompt fallback's scope: the same findings less personal data.
  std::vector<Finding> not_pii;
  for (const auto& f : plain) {
    if (f.category != vault::Category::pii) not_pii.push_back(f);
  }
  ASSERT_EQ(scan_text(d, text, ScanScope::not_pii), not_pii) << what;
}

// Texts dense in what the rules look for: keywords next to operators, names with long runs of
// name bytes, e-mail, digit runs, the two letters that fold into ASCII, invalid bytes.
std::string hostile_text(std::mt19937& rng, std::size_t n) {
  static const std::vector<std::string> pieces = {"password",
                                                  "pass",
                                                  "token",
                                                  "secret",
                                                  "api_key",
                                                  "ACCESS.KEY",
                                                  "encryption-key",
                                                  "dsn",
                                                  "credentials",
                                                  "auth_token",
                                                  " = ",
                                                  ":",
                                                  "=>",
                                                  "?=",
                                                  "\\\"",
                                                  "'",
                                                  "`",
                                                  " \t",
                                                  "\n",
                                                  "sk-",
                                                  "ghp_",
                                                  "AKIA",
                                                  "eyJ",
                                                  "://",
                                                  "postgres://u:",
                                                  "@",
                                                  "@db.example.net",
                                                  "-----BEGIN ",
                                                  "PRIVATE KEY-----",
                                                  "curl -u ",
                                                  "mysql -p",
                                                  "Bearer ",
                                                  "Authorization: ",
                                                  "--token=",
                                                  "4111 1111 1111 1111",
                                                  "+880 1712 345678",
                                                  "(555) 123-4567",
                                                  "phone ",
                                                  "ssn ",
                                                  "123-45-6789",
                                                  "GB82 WEST 1234 5698 7654 32",
                                                  "8.8.8.8",
                                                  "2001:4860::8888",
                                                  "dob ",
                                                  "1990-01-02",
                                                  "data:image/png;base64,",
                                                  "sha256-",
                                                  "{{EMAIL_1}}",
                                                  "\xC5\xBF",
                                                  "\xE2\x84\xAA",
                                                  "\xFF",
                                                  "\xC3\xA9",
                                                  "0123456789abcdefABCDEF",
                                                  "_",
                                                  ".",
                                                  "-",
                                                  "x"};
  // User and password runs around the URL rules' length limits, some of them with wide letters.
  auto run = [&](std::size_t limit) {
    std::string r;
    const std::size_t len = rng() % 3 == 0 ? limit - 2 + rng() % 5 : rng() % 8;
    for (std::size_t i = 0; i < len; ++i) r += rng() % 9 == 0 ? "\xC3\xA9" : "p";
    return r;
  };
  // Schemes of both URL rules, their case changed, glued to a word, and "jdbc:" over another.
  static const std::vector<std::string> schemes = {
      "postgres://",    "https://",     "jdbc:mysql://", "REDISS://",          "ftp://",
      "mongodb+srv://", "xpostgres://", "Ssh://",        "jdbc:postgresql://", "WSS://",
      "mssql://",       "a.amqp://",    "jdbc:://",      "sqlserver://"};
  std::string s;
  while (s.size() < n) {
    if (rng() % 10 == 0) {
      // Runs of the card pattern's bytes, long enough to try each of its ends.
      static constexpr std::string_view kCard = "0123456789012345678901234567890123456789  --";
      const std::size_t len = 1 + rng() % 64;
      for (std::size_t i = 0; i < len; ++i) s += kCard[rng() % kCard.size()];
    } else if (rng() % 12 == 0) {
      s += " " + schemes[rng() % schemes.size()] + run(128) + ":" + run(rng() % 2 ? 256 : 3) +
           "@db.example.org/x ";
    } else if (rng() % 4 == 0) {
      const std::size_t len = 1 + rng() % 60;
      static constexpr std::string_view kName = "abcXYZ019_.-";
      for (std::size_t i = 0; i < len; ++i) s += kName[rng() % kName.size()];
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

TEST(DetectDifferential, RandomHostileTexts) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 600; ++i) {
    const std::string text = hostile_text(rng, 1 + rng() % 3000);
    expect_same(default_detector(), text, "hostile text " + std::to_string(i));
  }
}

// Texts aimed at the two URL rules: schemes of both in mixed case, near misses and "jdbc:" runs,
// glued to word characters or not; users, passwords and hosts just under, at and over their
// limits of 128, 256 and 512 characters, some of them wide characters; and cut by each byte the
// classes leave out, white space beyond `\t\n\f\r ` (\v, U+0085, U+00A0, U+2028, U+3000),
// invalid and truncated sequences and encoded surrogates.
std::string url_text(std::mt19937& rng, std::size_t n) {
  // clang-format off
  static const std::vector<std::string> schemes = {
      "postgres", "postgresql", "mysql", "mariadb", "mongodb", "mongodb+srv", "redis", "rediss",
      "amqp", "amqps", "mssql", "sqlserver", "clickhouse", "snowflake", "jdbc:mysql", "jdbc:Pg9",
      "jdbc:", "jdbc:jdbc:x", "http", "https", "ftp", "sftp", "ssh", "git", "ws", "wss",
      "postgre", "httpx", "mongodb+", "redi", "xhttps", "_ftp", "9ssh", "\xC3\xA9git", "-wss"};
  static const std::vector<std::string> cuts = {
      ":", "@", "/", "\"", "'", "`", "<", ">", " ", "\t", "\n", "\r", "\v", "\f", "\x1C",
      "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xFF", "\xC3", "\xED\xA0\x80",
      "\xEF\xBF\xBD", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "://", ".", "-", "x",
      "\xC3\xA9"};
  static const std::vector<std::string> letters = {
      "a", "Z", "0", ".", "-", "_", "+", "%", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x91",
      "\xED\xA0\x80"};
  // clang-format on
  auto one_of = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  auto folded = [&](std::string w) {
    for (char& c : w) {
      if (rng() % 3 == 0) c = static_cast<char>(ascii::is_lower(c) ? c - 32 : c);
    }
    return w;
  };
  // A run of `limit - 1`, `limit` or `limit + 1` characters, or a short one.
  auto run = [&](std::size_t limit) {
    const std::size_t len = rng() % 3 == 0 ? rng() % 6 : limit - 1 + rng() % 3;
    const bool wide = rng() % 3 == 0;
    std::string r;
    for (std::size_t i = 0; i < len; ++i) r += wide && rng() % 2 ? one_of(letters) : "p";
    if (rng() % 8 == 0) r.insert(rng() % (r.size() + 1), one_of(cuts));
    return r;
  };
  std::string s;
  while (s.size() < n) {
    switch (rng() % 5) {
      case 0: s += one_of(cuts); break;
      case 1: s += folded(one_of(schemes)); break;
      default: {
        if (rng() % 3 == 0) s += one_of(cuts);
        s += folded(one_of(schemes)) + "://" + run(128);
        s += rng() % 8 ? ":" : one_of(cuts);
        s += run(rng() % 2 ? 256 : 3);
        s += rng() % 8 ? "@" : one_of(cuts);
        s += rng() % 2 ? "db.example.org:5432/app?x=1" : run(512);
        s += one_of(cuts);
      }
    }
  }
  // Now and then the two letters case folding reads as s and k, which the engine matches.
  if (rng() % 40 == 0) s.insert(rng() % (s.size() + 1), rng() % 2 ? "\xC5\xBF" : "\xE2\x84\xAA");
  return s;
}

TEST(DetectDifferential, UrlRulesAtTheirLimits) {
  std::mt19937 rng(128256512);
  std::size_t with_url_findings = 0;
  for (int i = 0; i < 1200; ++i) {
    const std::string text = url_text(rng, 1 + rng() % 2500);
    expect_same(default_detector(), text, "url text " + std::to_string(i));
    const auto found = reference_scan(default_detector(), text);
    with_url_findings += std::any_of(found.begin(), found.end(), [](const Finding& f) {
      return f.id == "connection-string" || f.id == "url-password";
    });
  }
  // The texts must reach the rules' matches, not only their near misses.
  EXPECT_GT(with_url_findings, 200u);
}

// URLs of both rules cut at each byte, so that the text ends inside the scheme, the user, the
// password, the host, the port and the path, and right after each "://", ":", "@" and "/". Each
// text sits in a buffer of exactly its own length: a read past its end leaves the buffer rather
// than meeting the terminating NUL of a string.
TEST(DetectDifferential, TextsEndingInsideUrls) {
  // clang-format off
  static constexpr std::string_view kUrls[] = {
      "mysql://u:pw@",
      "postgres://app:s3cr3t-Pw@db.internal:5432/app?sslmode=require",
      "mongodb+srv://admin:hunter2x@cluster0.example.net/db",
      "jdbc:mysql://root:Zx81Qw77@10.0.0.5:3306/shop",
      "redis://:p%40ssw0rd@cache:6379/0",
      "amqps://guest:gu\xC3\xA9st99@rabbit.\xC3\xA9xample:5671/vhost",
      "https://deploy:tok3n-value@git.example.com:8443/org/repo.git",
      "ssh://git:pass\xE2\x82\xAC@host-1.example/",
  };
  // clang-format on
  for (std::string_view url : kUrls) {
    for (std::string_view lead : {"", "DATABASE_URL="}) {
      for (std::size_t n = 1; n <= url.size(); ++n) {
        const std::string text = std::string(lead) + std::string(url.substr(0, n));
        const std::vector<char> bytes(text.begin(), text.end());
        expect_same(default_detector(), std::string_view(bytes.data(), bytes.size()), text);
      }
    }
  }
}

// Random bytes over a small alphabet that the keywords and patterns share.
TEST(DetectDifferential, RandomBytes) {
  std::mt19937 rng(11);
  static constexpr std::string_view kAlpha =
      "aZ09_-=:/@.+ \n\"'\\xghp_sk-AKIA{}$%1234567890-----BEGIN passtokenkey";
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    const std::size_t n = rng() % 600;
    for (std::size_t j = 0; j < n; ++j) {
      s += rng() % 6 == 0 ? static_cast<char>(rng() % 256) : kAlpha[rng() % kAlpha.size()];
    }
    expect_same(default_detector(), s, "random bytes " + std::to_string(i));
  }
}

// The repository's own sources and the recorded model traffic: real code, tests full of
// made-up provider samples, and JSON.
TEST(DetectDifferential, SourcesAndSamples) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  // The test data folder the build names; __FILE__ is relative to the build folder when that
  // lies inside the source tree.
  const char* data = std::getenv("MIRQ_TEST_DATA");
  const fs::path testdata = data != nullptr
                                ? fs::path(data)
                                : fs::path(__FILE__).parent_path().parent_path() / "testdata";
  const fs::path tests = testdata.parent_path() / "tests";
  for (const auto& dir : {tests, testdata / "anthropic"}) {
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  }
  ASSERT_GT(files.size(), 10u);
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
    expect_same(default_detector(), ss.str(), f.string());
  }
  expect_same(default_detector(), all, "all files together");
}

// Texts made of the bytes e-mail addresses, phone numbers, IBANs and IP addresses are made of,
// cut by bytes none of them holds: an "@" or a digit first, last, doubled or alone in a run,
// runs just under and over each entry's least length, addresses glued to more address bytes.
TEST(DetectDifferential, RunsAroundAtSignsAndDigits) {
  static const std::vector<std::string> pieces = {"@",
                                                  "@@",
                                                  "a",
                                                  "Z",
                                                  "9",
                                                  "0",
                                                  "1",
                                                  ".",
                                                  "_",
                                                  "%",
                                                  "+",
                                                  "-",
                                                  " ",
                                                  ":",
                                                  "(",
                                                  ")",
                                                  ",",
                                                  ";",
                                                  "\n",
                                                  "\t",
                                                  std::string("\0", 1),
                                                  "\xC3\xA9",
                                                  "jane.doe+tag@mail.example.co",
                                                  "x@y.io",
                                                  "a.b@c",
                                                  "@host.net",
                                                  "user@",
                                                  "GB82",
                                                  "WEST",
                                                  "+880",
                                                  "017123",
                                                  "8.8.",
                                                  "4.4",
                                                  "(555)",
                                                  "123-4567",
                                                  "DE89 3704 0044 0532 0130 00",
                                                  "4111111111111111",
                                                  "2001:db8::"};
  std::mt19937 rng(2026);
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    const std::size_t n = 1 + rng() % 40;
    for (std::size_t j = 0; j < n; ++j) s += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) s = "token=Zx81Qw77Lm0Pq9Rt" + s;  // a secret the prompt scope weighs
    expect_same(default_detector(), s, "runs text " + std::to_string(i));
  }
}

// A card number of `digits` digits after `prefix` that passes the Luhn check.
std::string luhn_number(std::mt19937& rng, std::string prefix, std::size_t digits) {
  while (prefix.size() + 1 < digits) prefix += static_cast<char>('0' + rng() % 10);
  for (char last = '0'; last <= '9'; ++last) {
    if (luhn_valid(prefix + last)) return prefix + last;
  }
  return prefix + '0';
}

// An IBAN of `country` with valid check digits and a random body of `length` characters, some of
// them capitals.
std::string iban_number(std::mt19937& rng, std::string_view country, std::size_t length) {
  std::string body;
  for (std::size_t i = 4; i < length; ++i) {
    body +=
        rng() % 5 == 0 ? static_cast<char>('A' + rng() % 26) : static_cast<char>('0' + rng() % 10);
  }
  const std::string moved = body + std::string(country) + "00";
  unsigned r = 0;
  for (char c : moved) {
    r = ascii::is_upper(c) ? (r * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97
                           : (r * 10 + static_cast<unsigned>(c - '0')) % 97;
  }
  const unsigned check = 98 - r;
  return std::string(country) + static_cast<char>('0' + check / 10) +
         static_cast<char>('0' + check % 10) + body;
}

// `s` cut into groups of `size` by `sep`.
std::string grouped(std::string_view s, std::size_t size, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += size) {
    if (i > 0) out += sep;
    out += s.substr(i, size);
  }
  return out;
}

// Digit runs as the card, phone and IBAN entries see them: digit groups cut by blanks, hyphens,
// dots, "+" and parentheses, capitals before them, valid numbers of card and IBAN length among
// them, bytes that glue a card to its left, runs cut by the end of the text or by bytes no
// personal data holds (so by the ends of the regions the prompt scope weighs), phone keywords
// whose windows end inside a run, and secrets the prompt scope weighs them against. Each text is
// scanned with the digit entries switched on in turn, so that each of their alphabets is walked
// alone and with the others.
TEST(DetectDifferential, DigitRuns) {
  // clang-format off
  static const std::vector<std::string> pieces = {
      " ", "  ", "-", "--", ".", "+", "(", ")", "0", "1", "7", "88", "12", "880", "01", "555",
      "4111", "1234", "99999", "GB", "DE", "NL", "X", "WEST", "#", "$", "/", "_", "a", "7-", ",",
      ";", "\"", "\n", "=", "\xC3\xA9", std::string("\0", 1), "call ", "phone: ", "tel:",
      "contact ", "token=Zx81Qw77Lm0Pq9Rt", "pass=", "+880 1712-345678", "880-1912-345678",
      "01712345678", "+44 20 7946 0958", "+1 (555) 123-4567", "(555) 123-4567", "555.123.4567",
      "5551234567", "tel:5551234567", "phone (555)123-4567", "+91-98765-43210"};
  // clang-format on
  std::mt19937 rng(1612);
  auto piece = [&]() -> std::string {
    switch (rng() % 8) {
      case 0: {
        static const std::string_view kBrands[] = {"4",  "51",   "2221", "34", "37",  "6011",
                                                   "65", "3528", "36",   "62", "300", "9"};
        static const std::size_t kLengths[] = {13, 14, 15, 16, 17, 19, 20};
        const std::string n = luhn_number(rng, std::string(kBrands[rng() % std::size(kBrands)]),
                                          kLengths[rng() % std::size(kLengths)]);
        switch (rng() % 4) {
          case 0: return grouped(n, 4, " ");
          case 1: return grouped(n, 4, "-");
          case 2: return n.substr(0, 4) + " " + n.substr(4, 6) + " " + n.substr(10);
          default: return n;
        }
      }
      case 1: {
        static const std::pair<std::string_view, std::size_t> kCountries[] = {
            {"GB", 22}, {"DE", 22}, {"NL", 18}, {"NO", 15}, {"FR", 27}, {"MT", 31}, {"ZZ", 20}};
        const auto& [country, length] = kCountries[rng() % std::size(kCountries)];
        std::string iban = iban_number(rng, country, length + rng() % 3 - 1);
        return rng() % 2 ? grouped(iban, 4, " ") : iban;
      }
      case 2: {
        // A run of digits and separators, from under a card's least length to past its most.
        static constexpr std::string_view kRun = "01234567890123456789  --.+()";
        std::string r;
        for (std::size_t i = 0, len = 1 + rng() % 40; i < len; ++i) r += kRun[rng() % kRun.size()];
        return r;
      }
      default: return pieces[rng() % pieces.size()];
    }
  };
  std::vector<Detector> detectors;
  for (int mask = 1; mask < 8; ++mask) {
    DetectorConfig c = default_detector_config();
    c.phones = (mask & 1) != 0;
    c.cards = (mask & 2) != 0;
    c.ibans = (mask & 4) != 0;
    detectors.push_back(build_detector(c));
  }
  // Runs exactly as long as each entry's shortest match, alone, at the end of the text and
  // before a byte no personal data holds, with a secret the prompt scope weighs them against.
  for (std::string_view run : {"4222222222222", "NO9386011117947", "tel:5551234567", "01712345678",
                               "+4420794609", "GB82WEST12345698765432"}) {
    for (std::string_view after : {"", ",", " token=Zx81Qw77Lm0Pq9Rt"}) {
      const std::string text = std::string(run) + std::string(after);
      for (const Detector& d : detectors) expect_same(d, text, text);
    }
  }
  for (int i = 0; i < 1200; ++i) {
    std::string s;
    for (std::size_t j = 0, n = 1 + rng() % 30; j < n; ++j) s += piece();
    // Long texts put phone keywords more than a window before a later run.
    if (rng() % 10 == 0) s = "call " + std::string(200 + rng() % 60, '7') + s;
    const std::size_t which = i % detectors.size();
    expect_same(detectors[which], s,
                "digit runs " + std::to_string(i) + " config " + std::to_string(which + 1));
  }
}

// A configuration with every switch on and an allowlist, so that every stage runs.
TEST(DetectDifferential, EveryStageWithAllowlist) {
  DetectorConfig config = default_detector_config();
  config.pii = config.emails = config.phones = config.cards = config.ibans = config.ips =
      config.nationalIds = config.genericEntropy = true;
  config.allowlist = {"example.net", "8.8.8.8"};
  const Detector d = build_detector(config);
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    expect_same(d, hostile_text(rng, 1 + rng() % 2000), "stage text " + std::to_string(i));
  }
}

// Personal data outranks the generic and entropy rules: where an address overlaps such a secret
// the secret is not reported, in either scope.
TEST(DetectDifferential, PersonalDataDisplacesLowerSecrets) {
  const Detector& d = default_detector();
  const std::string text = "pass=jane.doe.2026@corp-mail.net and token=Zx81Qw77Lm0Pq9Rt";
  const auto all = scan_text(d, text);
  const auto secrets = scan_text(d, text, ScanScope::not_pii);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().id, "email");
  for (const auto& f : secrets) EXPECT_GT(f.start, all.front().end);
  expect_same(d, text, "fixture");
}

// The prompt scope weighs personal data only in the runs of its bytes that touch a secret it
// outranks; chains of overlapping values, and values cut off by a comma or a quote, decide the
// same as in a whole scan.
TEST(DetectDifferential, PersonalDataWeighedAroundLowerSecrets) {
  const Detector& d = default_detector();
  for (std::string_view text : {
           "pass=4111 1111 1111 1111 (555) 123-4567 jane@corp-mail.net",
           "a@b.io 8.8.8.8 secret=+44 20 7946 0958 1990-01-02 x@y.org",
           "token=Zx81Qw77Lm0Pq9Rt,jane.doe@corp-mail.net",
           "jane.doe@corp-mail.net,'token=Zx81Qw77Lm0Pq9Rt'",
           "phone (555) 123-4567 api_key=5551234567 ssn 123-45-6789 dsn=123-45-6789x",
           "GB82 WEST 1234 5698 7654 32 secret=GB82WEST12345698765432 8.8.8.8",
           "password: 2001:4860::8888/64 (call 555.123.4567)",
       }) {
    expect_same(d, text, std::string(text));
  }
}

}  // namespace
}  // namespace mirq::detect
