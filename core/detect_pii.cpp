// Payment cards and personal data: the per-kind checks behind each personal-data match.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/ascii.hpp"
#include "core/detect.hpp"
#include "core/detect_internal.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

using K = std::string_view;

struct IbanLength {
  K code;
  std::size_t length;
};
// clang-format off
constexpr IbanLength kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16},
    {"BG", 22}, {"BH", 22}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28},
    {"CZ", 24}, {"DE", 22}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24},
    {"FI", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18},
    {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23},
    {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32},
    {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24}, {"ME", 22},
    {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24},
    {"SC", 31}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"ST", 25}, {"SV", 28},
    {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
};
// clang-format on
static_assert(std::size(kIbanLengths) == 77);

struct CountryName {
  K code;
  K name;
};
// clang-format off
constexpr CountryName kIbanCountries[] = {
    {"DE", "Germany"}, {"GB", "United Kingdom"}, {"FR", "France"}, {"ES", "Spain"},
    {"IT", "Italy"}, {"NL", "Netherlands"}, {"BE", "Belgium"}, {"CH", "Switzerland"},
    {"AT", "Austria"}, {"IE", "Ireland"}, {"PT", "Portugal"}, {"PL", "Poland"},
    {"SE", "Sweden"}, {"NO", "Norway"}, {"DK", "Denmark"}, {"FI", "Finland"},
    {"AE", "United Arab Emirates"}, {"SA", "Saudi Arabia"}, {"TR", "Turkey"}, {"PK", "Pakistan"},
    {"QA", "Qatar"}, {"KW", "Kuwait"}, {"BH", "Bahrain"}, {"EG", "Egypt"},
    {"GR", "Greece"}, {"CZ", "Czechia"}, {"HU", "Hungary"}, {"RO", "Romania"},
    {"LU", "Luxembourg"}, {"MT", "Malta"}, {"CY", "Cyprus"}, {"BR", "Brazil"},
    {"UA", "Ukraine"}, {"IL", "Israel"}, {"JO", "Jordan"}, {"LB", "Lebanon"},
    {"HR", "Croatia"}, {"SI", "Slovenia"}, {"SK", "Slovakia"}, {"LT", "Lithuania"},
    {"LV", "Latvia"}, {"EE", "Estonia"}, {"BG", "Bulgaria"}, {"RS", "Serbia"},
};
// clang-format on
static_assert(std::size(kIbanCountries) == 44);

struct MailProvider {
  K domain;
  K label;
};
// clang-format off
constexpr MailProvider kFreeMail[] = {
    {"gmail.com", "Gmail"},          {"googlemail.com", "Gmail"},
    {"outlook.com", "Outlook/Hotmail"}, {"hotmail.com", "Outlook/Hotmail"},
    {"live.com", "Outlook/Hotmail"}, {"msn.com", "Outlook/Hotmail"},
    {"icloud.com", "iCloud"},        {"me.com", "iCloud"},
    {"mac.com", "iCloud"},           {"proton.me", "Proton Mail"},
    {"protonmail.com", "Proton Mail"}, {"pm.me", "Proton Mail"},
    {"aol.com", "AOL"},              {"gmx.com", "GMX"},
    {"gmx.de", "GMX"},               {"gmx.net", "GMX"},
    {"zoho.com", "Zoho Mail"},       {"yandex.com", "Yandex"},
    {"yandex.ru", "Yandex"},
};
// clang-format on
static_assert(std::size(kFreeMail) == 19);
constexpr K kYahooPrefixes[] = {"yahoo.", "ymail."};

// clang-format off
constexpr K kEmailFileLabels[] = {
    "png", "jpg",  "jpeg", "gif",  "svg",  "webp", "ico",  "bmp",   "avif", "js",   "mjs",
    "cjs", "ts",   "tsx",  "jsx",  "css",  "scss", "less", "json",  "md",   "txt",  "yml",
    "yaml", "toml", "lock", "rs",  "py",   "go",   "java", "kt",    "rb",   "php",  "html",
    "htm", "xml",  "map",  "vue",  "svelte", "wasm", "zip", "gz",  "tar",  "pdf",  "mp3",
    "mp4", "woff", "woff2", "ttf", "otf"};
// clang-format on
static_assert(std::size(kEmailFileLabels) == 49);
constexpr K kEmailReservedLabels[] = {"test", "local", "invalid", "example", "localhost"};
constexpr K kEmailRejectLocals[] = {"git", "noreply", "no-reply", "donotreply", "do-not-reply"};
constexpr K kVersionWords[] = {"v", "ver", "oid", "build", "version", "release", "firmware"};

// Indexed by the second digit of the national number minus '3', so digits 3 to 9 map to its seven
// entries. For "+8801712345678", check_bd_mobile strips "880" and the "0" to get "1712345678";
// d[1] is '7', so it picks index 4.
constexpr K kBdOperators[] = {"Grameenphone", "Banglalink", "Teletalk",  "Airtel",
                              "Grameenphone", "Robi",       "Banglalink"};  // digits 3-9

// Indexed directly by entry.entry in check_pii_match, so its order must follow the personal-data
// entry numbers.
constexpr float kPiiConfidence[] = {0.95f, 0.9f, 0.75f, 0.65f, 0.95f, 0.97f,
                                    0.7f,  0.7f, 0.85f, 0.85f, 0.75f, 0.8f};

// A missing neighbour is passed as -1 and is never in the set; any other value is a byte read as
// unsigned char.
bool in_set(int c, std::string_view set) {
  return c >= 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string digits_of(std::string_view s) {
  std::string d;
  for (char c : s)
    if (ascii::is_digit(c)) d += c;
  return d;
}

// The neighbouring bytes of a match; -1 when there is none.
struct Around {
  // Neighbour bytes read as unsigned char, so each holds 0 to 255, or -1 past either edge of the
  // text.
  int before;
  int after;
  int after2;
};

// `end` of 0 keeps the regex match's end; any other value replaces it, which only check_iban does,
// so a match can be cut short to the IBAN's true length.
struct Accepted {
  std::string hint;
  std::size_t end;
};

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && ascii::is_digit(s[pos])) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      // Checked after each digit, so a run such as "2560" stops at 256 without growing further.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (pos >= s.size() || s[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Groups before "::" go to head and groups after it go to tail; the tail is later right-aligned
// into eight groups. For "2001:db8::1", head is {2001, db8}, tail is {1}, and the result is 2001,
// db8, 0, 0, 0, 0, 0, 1.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t nhead = 0;
  std::size_t ntail = 0;
  bool compressed = false;
  std::size_t pos = 0;
  if (s.starts_with("::")) {
    compressed = true;
    pos = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (pos < s.size()) {
    auto& groups = compressed ? tail : head;
    auto& count = compressed ? ntail : nhead;
    std::size_t start = pos;
    while (pos < s.size() && ascii::is_hex_digit(s[pos])) ++pos;
    // A dot after hex digits means an embedded dotted quad. The rest of the string from this
    // group's start must parse as IPv4, and it fills the last two groups.
    if (pos < s.size() && s[pos] == '.') {
      auto v4 = parse_ipv4(s.substr(start));
      if (!v4 || nhead + ntail + 2 > 8) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      pos = s.size();
      break;
    }
    std::size_t len = pos - start;
    // An empty group rejects input such as "1:::2", where a third colon follows the "::".
    if (len == 0 || len > 4 || nhead + ntail >= 8) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = start; i < pos; ++i) {
      char c = s[i];
      value = value * 16 +
              static_cast<unsigned>(ascii::is_digit(c) ? c - '0' : (ascii::lower(c) - 'a' + 10));
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    // A second colon right after a group separator starts the single allowed compression; a second
    // "::" is rejected.
    if (pos < s.size() && s[pos] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      ++pos;
    } else if (pos == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  const std::size_t total = nhead + ntail;
  // A "::" must stand for at least one zero group, so with it at most seven groups may be written;
  // without it, exactly eight are required.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::array<std::uint16_t, 8> all{};
  for (std::size_t i = 0; i < nhead; ++i) all[i] = head[i];
  for (std::size_t i = 0; i < ntail; ++i) all[8 - ntail + i] = tail[i];
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
  }
  return out;
}

// Packs the four bytes big-endian into one 32-bit value and rejects it if it falls inside any
// block of kSpecial, each given as a network and a prefix length.
bool public_v4(const std::array<std::uint8_t, 4>& a) {
  const std::uint32_t v = static_cast<std::uint32_t>(a[0]) << 24 |
                          static_cast<std::uint32_t>(a[1]) << 16 |
                          static_cast<std::uint32_t>(a[2]) << 8 | a[3];
  struct Block {
    std::uint32_t net;
    int bits;
  };
  // clang-format off
  static constexpr Block kSpecial[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24},
      {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
      {0xE0000000, 4},  {0xF0000000, 4},
  };
  // clang-format on
  for (const Block& b : kSpecial) {
    // Keeps the top `bits` bits; for example, 8 gives 0xFF000000 and 12 gives 0xFFF00000.
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - b.bits);
    if ((v & mask) == b.net) return false;
  }
  return true;
}

// Boundary checks come first, then local-part dots, then the domain's last label, then rejected
// local parts, then the allowlist. Only a survivor gets a hint, from classify_email_domain.
std::optional<Accepted> check_email(std::span<const std::string> allowlist, std::string_view m,
                                    const Around& a) {
  // A preceding letter, digit or address byte means the match is the tail of a longer token.
  if (a.before >= 0 && (ascii::is_alnum(a.before) || in_set(a.before, "._%+-@/")))
    return std::nullopt;
  // A '.' followed by an alphanumeric means the domain goes on past the match.
  if (a.after >= 0 && (ascii::is_alnum(a.after) || in_set(a.after, "-@_") ||
                       (a.after == '.' && a.after2 >= 0 && ascii::is_alnum(a.after2)))) {
    return std::nullopt;
  }
  // The last '@' splits local from domain, so with several '@' the domain never holds one.
  auto at = m.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view local = m.substr(0, at);
  if (!local.empty() && (local.front() == '.' || local.back() == '.')) return std::nullopt;
  if (local.find("..") != std::string_view::npos) return std::nullopt;
  const std::string domain = ascii::lower(m.substr(at + 1));
  auto dot = domain.rfind('.');
  std::string_view last = dot == std::string::npos ? std::string_view(domain)
                                                   : std::string_view(domain).substr(dot + 1);
  if (text::in_list(last, kEmailFileLabels) || text::in_list(last, kEmailReservedLabels))
    return std::nullopt;
  if (text::in_list(ascii::lower(local), kEmailRejectLocals)) return std::nullopt;
  if (is_allowlisted(allowlist, m) || is_domain_allowlisted(allowlist, domain)) return std::nullopt;
  return Accepted{classify_email_domain(domain), 0};
}

// The match is reduced to its digits, every leading "880" is stripped, then one leading "0". The
// second remaining digit picks the hint's operator when it is 3 to 9; otherwise the hint is left
// plain.
std::optional<Accepted> check_bd_mobile(std::string_view m, const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || a.before == '+')) return std::nullopt;
  if (a.after >= 0 && ascii::is_alnum(a.after)) return std::nullopt;
  std::string_view d;
  std::string digits = digits_of(m);
  d = digits;
  while (d.starts_with("880")) d.remove_prefix(3);
  if (d.starts_with("0")) d.remove_prefix(1);
  if (d.size() >= 2 && d[1] >= '3' && d[1] <= '9') {
    return Accepted{text::format("Bangladesh mobile number ({})", {kBdOperators[d[1] - '3']}), 0};
  }
  return Accepted{"Bangladesh mobile number", 0};
}

// After the boundary checks, the number must hold 8 to 15 digits. Ten are needed when no separator
// follows the optional '+', and parentheses must balance. "12345678" fails as eight ungrouped
// digits; "+1 234 5678" passes as grouped.
std::optional<Accepted> check_intl_phone(std::string_view m, const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || in_set(a.before, "+./="))) return std::nullopt;
  if (a.after >= 0 && (ascii::is_alnum(a.after) ||
                       (a.after == '.' && a.after2 >= 0 && ascii::is_digit(a.after2)))) {
    return std::nullopt;
  }
  const std::string digits = digits_of(m);
  if (digits.size() < 8 || digits.size() > 15) return std::nullopt;
  std::string_view rest = m.substr(m.starts_with("+") ? 1 : 0);
  bool grouped = std::any_of(rest.begin(), rest.end(), [](char c) { return !ascii::is_digit(c); });
  if (!grouped && digits.size() < 10) return std::nullopt;
  if (std::count(m.begin(), m.end(), '(') != std::count(m.begin(), m.end(), ')'))
    return std::nullopt;
  return Accepted{phone_country_hint(digits), 0};
}

// The pattern itself shapes this match, so only the neighbouring bytes are checked here.
std::optional<Accepted> check_national_phone(const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || in_set(a.before, "+-."))) return std::nullopt;
  if (a.after >= 0 && (ascii::is_alnum(a.after) || a.after == '-' ||
                       (a.after == '.' && a.after2 >= 0 && ascii::is_digit(a.after2)))) {
    return std::nullopt;
  }
  return Accepted{"Phone number", 0};
}

// Counts non-blank characters up to the country's IBAN length. A single blank is allowed only
// after each complete group of four, so a longer match is cut back to the IBAN's own end. For a
// country of length 22, exactly 22 characters are taken, plus the blanks between them.
std::optional<Accepted> check_iban(std::string_view text, std::size_t start, std::size_t end,
                                   const Around& a) {
  if (a.before >= 0 && ascii::is_alnum(a.before)) return std::nullopt;
  std::string_view m = text.substr(start, end - start);
  auto length = iban_length_for_country(m.substr(0, 2));
  if (!length) return std::nullopt;
  std::size_t taken = 0;
  std::size_t pos = 0;
  bool prev_blank = false;
  while (taken < *length) {
    if (pos >= m.size()) return std::nullopt;
    if (m[pos] == ' ') {
      if (taken % 4 != 0 || prev_blank) return std::nullopt;
      prev_blank = true;
    } else {
      ++taken;
      prev_blank = false;
    }
    ++pos;
  }
  const std::size_t new_end = start + pos;
  // After cutting, the next byte must not continue a word, or the IBAN would be part of a longer
  // token.
  if (new_end < text.size() && ascii::is_alnum(text[new_end])) return std::nullopt;
  std::string_view iban = text.substr(start, new_end - start);
  if (!iban_checksum_valid(iban)) return std::nullopt;
  std::string_view code = iban.substr(0, 2);
  auto name = iban_country_name(code);
  return Accepted{text::format("IBAN ({})", {name ? *name : code}), new_end};
}

std::optional<Accepted> check_ipv4(std::string_view text, std::size_t start, std::string_view m,
                                   const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || a.before == '.')) return std::nullopt;
  if (a.after >= 0 && (ascii::is_alnum(a.after) ||
                       (a.after == '.' && a.after2 >= 0 && ascii::is_digit(a.after2)))) {
    return std::nullopt;
  }
  std::size_t p = start;
  while (p > 0 && in_set(static_cast<unsigned char>(text[p - 1]), "\t :=")) --p;
  std::size_t word_end = p;
  while (p > 0 && ascii::is_alpha(text[p - 1])) --p;
  if (text::in_list(ascii::lower(text.substr(p, word_end - p)), kVersionWords)) return std::nullopt;
  auto addr = parse_ipv4(m);
  if (!addr || !public_v4(*addr)) return std::nullopt;
  return Accepted{"Public IPv4 address", 0};
}

std::optional<Accepted> check_ipv6(std::string_view m, const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || a.before == '.' || a.before == ':'))
    return std::nullopt;
  if (a.after >= 0 && (ascii::is_alnum(a.after) || a.after == ':')) return std::nullopt;
  // At least two colons are needed, which rules out text such as times or ratios with one colon.
  if (std::count(m.begin(), m.end(), ':') < 2) return std::nullopt;
  if (!is_public_ipv6(m)) return std::nullopt;
  return Accepted{"Public IPv6 address", 0};
}

// Expects the 11-byte layout of three, two and four digits with hyphens, as the byte positions 4
// and 7 assume. It rejects area 000, 666 and 900 or above, group 00 and serial 0000.
std::optional<Accepted> check_ssn(std::string_view m, const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || a.before == '-')) return std::nullopt;
  if (a.after >= 0 && (ascii::is_alnum(a.after) || a.after == '-')) return std::nullopt;
  if (m.size() != 11) return std::nullopt;
  const int area = (m[0] - '0') * 100 + (m[1] - '0') * 10 + (m[2] - '0');
  if (area == 0 || area == 666 || area >= 900) return std::nullopt;
  if (m.substr(4, 2) == "00" || m.substr(7, 4) == "0000") return std::nullopt;
  return Accepted{"US Social Security number", 0};
}

// Splits on '-', '.' and '/'. The first 4-byte part must be all digits in 1900 to 2100 and names
// the year in the hint; a 4-byte part with a non-digit rejects the match. For "12/05/1987", the
// parts are "12", "05" and "1987", so the hint names year 1987.
std::optional<Accepted> check_date_of_birth(std::string_view m, const Around& a) {
  if (a.before >= 0 && (ascii::is_alnum(a.before) || in_set(a.before, "-./"))) return std::nullopt;
  if (a.after >= 0 && ascii::is_alnum(a.after)) return std::nullopt;
  std::size_t pos = 0;
  // `<=` lets a separator at the very end produce one last empty part, which then ends the loop.
  while (pos <= m.size()) {
    std::size_t sep = m.find_first_of("-./", pos);
    std::string_view part =
        m.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (part.size() == 4) {
      if (!std::all_of(part.begin(), part.end(), [](char c) { return ascii::is_digit(c); })) {
        return std::nullopt;
      }
      const int year = std::stoi(std::string(part));
      if (year < 1900 || year > 2100) return std::nullopt;
      return Accepted{text::format("Date of birth (year {})", {part}), 0};
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return Accepted{"Date of birth", 0};
}

}  // namespace

// Looks back at most `window` code points from `position` and drops everything up to the last
// newline, so keywords on earlier lines never count. The rest is lowercased and composed, then
// searched for each keyword.
bool has_context_keyword(std::string_view text, std::size_t position,
                         std::span<const std::string_view> keywords, std::size_t window) {
  position = std::min(position, text.size());
  std::size_t begin = position;
  // Each decode_before call moves `begin` back by one whole UTF-8 sequence, so the window is
  // counted in code points, not bytes.
  for (std::size_t i = 0; i < window && begin > 0; ++i) utf8::decode_before(text, begin);
  std::string_view raw = text.substr(begin, position - begin);
  if (auto nl = raw.rfind('\n'); nl != std::string_view::npos) raw.remove_prefix(nl + 1);
  if (raw.empty()) return false;
  std::string w = unicode::to_lower(raw);
  // Runs only when the lowered text holds byte 0xE0, a lead byte that the listed sequences' UTF-8
  // forms need. It rewrites each two-code-point sequence in the table into its single composed
  // code point, so keywords written composed still match.
  if (w.find('\xE0') != std::string::npos) {
    struct Composition {
      K from;
      K to;
    };
    static constexpr Composition kCompose[] = {
        {"\u09AF\u09BC", "\u09DF"}, {"\u09A1\u09BC", "\u09DC"}, {"\u09A2\u09BC", "\u09DD"},
        {"\u09C7\u09BE", "\u09CB"}, {"\u09C7\u09D7", "\u09CC"},
    };
    for (const auto& c : kCompose) {
      std::string out;
      std::size_t i = 0;
      while (i < w.size()) {
        if (std::string_view(w).substr(i, c.from.size()) == c.from) {
          out += c.to;
          i += c.from.size();
        } else {
          out += w[i++];
        }
      }
      w = std::move(out);
    }
  }
  for (std::string_view kw : keywords) {
    if (kw.empty()) continue;
    const bool ascii = std::all_of(kw.begin(), kw.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Non-ASCII keywords match anywhere, as plain substrings, with no word-boundary test.
    if (!ascii) {
      if (w.find(kw) != std::string::npos) return true;
      continue;
    }
    const bool last_alnum = ascii::is_alnum(kw.back());
    // Every occurrence is tried, so "adob dob:" still matches "dob" after the first hit fails on
    // its preceding 'a'.
    for (std::size_t at = w.find(kw); at != std::string::npos; at = w.find(kw, at + 1)) {
      if (at > 0 && ascii::is_alnum(w[at - 1])) continue;
      const std::size_t after = at + kw.size();
      // The right edge counts as a boundary at the window's end, before a non-alphanumeric, or
      // always when the keyword ends in punctuation.
      if (after >= w.size() || !ascii::is_alnum(w[after]) || !last_alnum) {
        return true;
      }
    }
  }
  return false;
}

// Aborts for card entries and out-of-range spans. Entries with keywords need word boundaries and a
// keyword within 40 code points before the match; then the per-kind check runs. The allowlist is
// tested on the final value, and the finding gets the row's texts, the entry's confidence and tier
// 3.
std::optional<Candidate> check_pii_match(std::span<const std::string> allowlist,
                                         std::string_view text, const PiiPattern& entry,
                                         std::size_t start, std::size_t end) {
  if (entry.entry == kPiiCard) {
    std::fputs("cards are scanned separately\n", stderr);
    std::abort();
  }
  if (start > end || end > text.size() || entry.entry >= PII_PATTERNS.size()) {
    std::fputs("personal-data match within the text\n", stderr);
    std::abort();
  }
  const std::string_view m = text.substr(start, end - start);
  const Around a{start > 0 ? static_cast<unsigned char>(text[start - 1]) : -1,
                 end < text.size() ? static_cast<unsigned char>(text[end]) : -1,
                 end + 1 < text.size() ? static_cast<unsigned char>(text[end + 1]) : -1};
  const bool has_digit = std::any_of(m.begin(), m.end(), [](char c) { return ascii::is_digit(c); });
  if (!entry.keywords.empty()) {
    if ((a.before >= 0 && ascii::is_alnum(a.before)) || (a.after >= 0 && ascii::is_alnum(a.after)))
      return std::nullopt;
    // Passports without any digit are dropped before the more costly keyword search.
    if (entry.entry == kPiiPassport && !has_digit) return std::nullopt;
    if (!has_context_keyword(text, start, entry.keywords, 40)) return std::nullopt;
  }

  std::optional<Accepted> ok;
  switch (entry.entry) {
    case kPiiEmail: ok = check_email(allowlist, m, a); break;
    case kPiiPhoneBd: ok = check_bd_mobile(m, a); break;
    case kPiiPhoneIntl: ok = check_intl_phone(m, a); break;
    case kPiiPhoneNational: ok = check_national_phone(a); break;
    case kPiiIban: ok = check_iban(text, start, end, a); break;
    case kPiiIpv4: ok = check_ipv4(text, start, m, a); break;
    case kPiiIpv6: ok = check_ipv6(m, a); break;
    case kPiiSsn: ok = check_ssn(m, a); break;
    // The hint gives the match's length in bytes.
    case kPiiNationalId:
      if ((a.before < 0 || !ascii::is_alnum(a.before)) &&
          (a.after < 0 || !ascii::is_alnum(a.after))) {
        ok =
            Accepted{text::format("National ID number ({} digits)", {std::to_string(m.size())}), 0};
      }
      break;
    case kPiiPassport:
      // Passports must also meet the tighter 24-code-point keyword window, on top of the
      // 40-code-point check above.
      if ((a.before < 0 || !ascii::is_alnum(a.before)) &&
          (a.after < 0 || !ascii::is_alnum(a.after)) && has_digit &&
          has_context_keyword(text, start, entry.keywords, 24)) {
        ok = Accepted{"Passport number", 0};
      }
      break;
    case kPiiDateOfBirth: ok = check_date_of_birth(m, a); break;
    default: break;
  }
  if (!ok) return std::nullopt;
  const std::size_t final_end = ok->end != 0 ? ok->end : end;
  const std::string_view value = text.substr(start, final_end - start);
  // Checked on the value after any IBAN cut, since that is the text reported.
  if (is_allowlisted(allowlist, value)) return std::nullopt;
  const PiiEntry& row = PII_PATTERNS[entry.entry];
  Candidate c;
  c.finding = Finding{std::string(value),  std::string(row.kind),
                      std::string(row.id), std::string(row.label),
                      std::move(ok->hint), start,
                      final_end,           kPiiConfidence[entry.entry],
                      vault::Category::pii};
  c.tier = 3;
  return c;
}

// Blanks or hyphens may group the digits, but not both. The card needs 13 to 19 digits in fours,
// or as 4-6-5 or 4-6-4, no single repeated digit and a passing Luhn check; the brand comes from
// prefix and length, tested in branch order. For "4111 1111 1111 1111", n is 16 and d1 is 4, so
// the first branch wins and the hint ends with "ending 1111".
std::optional<std::string> check_card(std::string_view candidate) {
  const bool has_blank = candidate.find(' ') != std::string_view::npos;
  const bool has_hyphen = candidate.find('-') != std::string_view::npos;
  if (has_blank && has_hyphen) return std::nullopt;
  const char sep = has_blank ? ' ' : '-';
  std::vector<std::string_view> groups;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = candidate.find(sep, pos);
    std::string_view g =
        candidate.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // An empty group comes from a leading, trailing or doubled separator.
    if (g.empty()) return std::nullopt;
    groups.push_back(g);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string digits;
  for (auto g : groups) digits += g;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_digit(c); })) {
    return std::nullopt;
  }
  const std::size_t n = digits.size();
  if (n < 13 || n > 19) return std::nullopt;
  // A single ungrouped run skips the layout check.
  if (groups.size() >= 2) {
    bool fours = true;
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) fours = fours && groups[i].size() == 4;
    fours = fours && groups.back().size() >= 1 && groups.back().size() <= 4;
    bool amex_like = groups.size() == 3 && groups[0].size() == 4 && groups[1].size() == 6 &&
                     (groups[2].size() == 5 || groups[2].size() == 4);
    if (!fours && !amex_like) return std::nullopt;
  }
  if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; }))
    return std::nullopt;
  if (!luhn_valid(digits)) return std::nullopt;
  const int d1 = digits[0] - '0';
  // stoi cannot fail here, since at least 13 bytes are known to be digits.
  const int d2 = std::stoi(digits.substr(0, 2));
  const int d3 = std::stoi(digits.substr(0, 3));
  const int d4 = std::stoi(digits.substr(0, 4));
  std::string_view brand;
  // Order matters: the 36/38/39 branch is tested before the 300 to 305 range, and the earlier
  // branches win on overlapping prefixes.
  if (d1 == 4 && (n == 13 || n == 16 || n == 19)) {
    brand = "Visa";
  } else if (n == 16 && ((d2 >= 51 && d2 <= 55) || (d4 >= 2221 && d4 <= 2720))) {
    brand = "Mastercard";
  } else if ((d2 == 34 || d2 == 37) && n == 15) {
    brand = "American Express";
  } else if (n >= 16 && n <= 19 && (d4 == 6011 || d2 == 65 || (d3 >= 644 && d3 <= 649))) {
    brand = "Discover";
  } else if (n >= 16 && n <= 19 && d4 >= 3528 && d4 <= 3589) {
    brand = "JCB";
  } else if (n >= 14 && n <= 19 && (d2 == 36 || d2 == 38 || d2 == 39)) {
    brand = "Diners Club";
  } else if (n >= 16 && n <= 19 && d2 == 62) {
    brand = "UnionPay";
  } else if (n >= 14 && n <= 19 && d3 >= 300 && d3 <= 305) {
    brand = "Diners Club";
  } else {
    return std::nullopt;
  }
  return std::string(brand) + " card ending " + digits.substr(n - 4);
}

// Works on the digits alone. From the right, every second digit is doubled, and 9 is subtracted if
// the double exceeds 9; the total must end in 0. For "18", 8 stays and 1 doubles to 2, giving 10,
// so it is valid.
bool luhn_valid(std::string_view text) {
  const std::string digits = digits_of(text);
  if (digits.size() < 2) return false;
  int sum = 0;
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

// An exact, case-sensitive match against the two-letter code.
std::optional<std::size_t> iban_length_for_country(std::string_view code) {
  for (const auto& e : kIbanLengths)
    if (e.code == code) return e.length;
  return std::nullopt;
}

// Strips Unicode white space and uppercases, then requires 15 to 34 alphanumerics. It moves the
// first four characters to the end and folds the result mod 97, and the IBAN is valid when the
// remainder is 1.
bool iban_checksum_valid(std::string_view text) {
  std::string s;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t before = pos;
    char32_t c = utf8::decode(text, pos);
    if (unicode::is_white_space(c)) continue;
    s.append(text.substr(before, pos - before));
  }
  s = ascii::upper(s);
  if (s.size() < 15 || s.size() > 34) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_alnum(c); })) return false;
  const std::string moved = s.substr(4) + s.substr(0, 4);
  unsigned remainder = 0;
  for (char c : moved) {
    if (ascii::is_digit(c)) {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else {
      // A letter stands for the two-digit number 10 to 35, hence the factor of 100.
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    }
  }
  return remainder == 1;
}

std::optional<std::string_view> iban_country_name(std::string_view code) {
  for (const auto& e : kIbanCountries)
    if (e.code == code) return e.name;
  return std::nullopt;
}

bool is_public_ipv4(std::string_view address) {
  auto a = parse_ipv4(address);
  return a && public_v4(*a);
}

// An IPv4-mapped address (ten zero bytes, then 0xFFFF) is judged by its IPv4 part. Otherwise the
// first three bits must be 001, and the 2001:0db8 prefix is excluded.
bool is_public_ipv6(std::string_view address) {
  auto a = parse_ipv6(address);
  if (!a) return false;
  const auto& b = *a;
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
      b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return public_v4({b[12], b[13], b[14], b[15]});
  if ((b[0] & 0xE0) != 0x20) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8);
}

// Exact provider domains are tried first, then the Yahoo prefixes, then each dot-separated label.
// "edu" or "ac" marks an address academic, which wins over "gov", "gob" or "gouv"; for example,
// "cs.ox.ac.uk" is academic.
std::string classify_email_domain(std::string_view domain) {
  for (const auto& p : kFreeMail) {
    if (domain == p.domain) return text::format("{} address", {p.label});
  }
  for (K prefix : kYahooPrefixes) {
    if (domain.starts_with(prefix)) return "Yahoo Mail address";
  }
  bool academic = domain.ends_with(".edu");
  bool government = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = domain.find('.', pos);
    std::string_view label =
        domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label == "edu" || label == "ac") academic = true;
    if (label == "gov" || label == "gob" || label == "gouv") government = true;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (academic) return "Academic (university) email address";
  if (government) return "Government email address";
  return "Work or custom-domain email address";
}

// Entries holding '@' are whole addresses and are skipped here. Other entries match the domain
// exactly, or as a parent after a dot: "corp.com" matches "mail.corp.com" but not "xcorp.com".
bool is_domain_allowlisted(std::span<const std::string> allowlist, std::string_view domain) {
  for (const std::string& entry : allowlist) {
    if (entry.find('@') != std::string::npos) continue;
    if (domain == entry) return true;
    if (domain.size() > entry.size() && domain.ends_with(entry) &&
        domain[domain.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The first CALLING_CODES entry that prefixes the digits wins, so that list's order decides
// between overlapping codes.
std::string phone_country_hint(std::string_view digits) {
  for (const CallingCode& c : CALLING_CODES) {
    if (digits.starts_with(c.code))
      return "Phone number (" + std::string(c.name) + ", +" + std::string(c.code) + ")";
  }
  return "International phone number";
}

}  // namespace mirq::detect
