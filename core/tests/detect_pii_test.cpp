/*
 * Tests personal-data detection built from a DetectorConfig. scan_text finds candidate matches,
 * and check_pii_match validates each one against context keywords, checksums, reserved ranges and
 * the allowlist before it becomes a Finding with a hint. Helpers are also tested directly: IBAN
 * checksums, Luhn, card brands, IP range checks, calling-code lookup and context-keyword search.
 * Cards take their own validation path and never go through check_pii_match.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/detect.hpp"
#include "core/detect_internal.hpp"

namespace mirq::detect {
namespace {

// Secret patterns are switched off so that only personal-data patterns run, and IP detection is
// switched on explicitly.
Detector pii_detector(std::vector<std::string> allowlist = {}) {
  DetectorConfig c;
  c.secrets = false;
  c.ips = true;
  c.allowlist = std::move(allowlist);
  return build_detector(c);
}

const Detector& all_pii() {
  // Built once on first use and shared by every test that needs no allowlist.
  static const Detector d = pii_detector();
  return d;
}

// Completes a country code and BBAN with valid check digits (ISO 7064 MOD 97-10).
std::string make_iban(std::string_view country, std::string_view bban) {
  std::string rearranged = std::string(bban) + std::string(country) + "00";
  unsigned r = 0;
  for (char c : rearranged) {
    // Letters count as two digits (A is 10), so the remainder shifts by 100 instead of 10;
    // reducing at each step keeps r below 97.
    r = c >= 'A' ? (r * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97
                 : (r * 10 + static_cast<unsigned>(c - '0')) % 97;
  }
  // With "00" as a placeholder, 98 minus the remainder makes the whole number leave remainder 1
  // mod 97; for example, r of 90 gives check 8, written "08".
  unsigned check = 98 - r;
  return std::string(country) + (check < 10 ? "0" : "") + std::to_string(check) + std::string(bban);
}

struct Case {
  std::string text;
  std::string_view id;  // empty: nothing is found
  std::string value = {};
  std::string hint = {};
};

// When an id is given, exactly one finding must match id, value, hint (a missing hint compares as
// empty) and category. ASSERT_EQ returns from this function on a count mismatch, so fs[0] is never
// read out of range.
void expect_cases(const Detector& d, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto fs = scan_text(d, c.text);
    if (c.id.empty()) {
      EXPECT_TRUE(fs.empty()) << c.text << " -> "
                              << (fs.empty() ? "" : fs[0].id + " " + fs[0].value);
      continue;
    }
    ASSERT_EQ(fs.size(), 1u) << c.text;
    EXPECT_EQ(fs[0].id, c.id) << c.text;
    EXPECT_EQ(fs[0].value, c.value) << c.text;
    EXPECT_EQ(fs[0].hint.value_or(""), c.hint) << c.text;
    EXPECT_EQ(fs[0].category, vault::Category::pii);
  }
}

// The trailing period is excluded and the hint depends on the domain. Rejected cases: file-like
// suffixes, test and localhost names, a NoReply local part, doubled or leading dots, an address
// glued to a path, and a domain that continues after a hyphen.
TEST(PersonalData, Email) {
  // clang-format off
  expect_cases(all_pii(), {
      {"mail jane.doe@gmail.com.", "email", "jane.doe@gmail.com", "Gmail address"},
      {"x@yahoo.co.uk", "email", "x@yahoo.co.uk", "Yahoo Mail address"},
      {"prof@cs.mit.edu", "email", "prof@cs.mit.edu", "Academic (university) email address"},
      {"s@ox.ac.uk", "email", "s@ox.ac.uk", "Academic (university) email address"},
      {"clerk@city.gov.uk", "email", "clerk@city.gov.uk", "Government email address"},
      {"bob@acme.io", "email", "bob@acme.io", "Work or custom-domain email address"},
      {"icon@2x.png", ""},
      {"bundle@main.tsx", ""},
      {"a@host.test", ""},
      {"a@svc.localhost", ""},
      {"NoReply@acme.io", ""},
      {"jane..doe@acme.io", ""},
      {".jane@acme.io", ""},
      {"path/jane@acme.io", ""},
      {"jane@acme.io-x", ""},
      {"no at sign here acme.io", ""},
  });
  // clang-format on
}

TEST(PersonalData, EmailAllowlist) {
  // An allowlisted domain also covers its subdomains, but only at a label boundary, so notcorp.io
  // is still found; a full address entry hides only that address.
  Detector d = pii_detector({"corp.io", "me@x.io"});
  // clang-format off
  expect_cases(d, {
      {"jane@corp.io", ""},
      {"jane@eu.corp.io", ""},
      {"jane@notcorp.io", "email", "jane@notcorp.io", "Work or custom-domain email address"},
      {"me@x.io", ""},
      {"you@x.io", "email", "you@x.io", "Work or custom-domain email address"},
  });
  // clang-format on
}

// Bangladesh mobiles are found with or without the country code, but not when glued to a letter.
// The same eight international digits are rejected packed but accepted grouped, sixteen digits are
// rejected, and a number right after '=' is ignored. National numbers need a keyword on the same
// line, and "hotel" does not count.
TEST(PersonalData, Phones) {
  // clang-format off
  expect_cases(all_pii(), {
      {"call +8801712345678", "phone-bd", "+8801712345678", "Bangladesh mobile number (Grameenphone)"},
      {"880-1712345678", "phone-bd", "880-1712345678", "Bangladesh mobile number (Grameenphone)"},
      {"01812345678", "phone-bd", "01812345678", "Bangladesh mobile number (Robi)"},
      {"x01812345678", ""},
      {"+44 20 7946 0958", "phone-intl", "+44 20 7946 0958", "Phone number (United Kingdom, +44)"},
      {"+880 2 1234 5678", "phone-intl", "+880 2 1234 5678", "Phone number (Bangladesh, +880)"},
      {"+1 202-555-0100", "phone-intl", "+1 202-555-0100", "Phone number (US/Canada, +1)"},
      {"+12345678", ""},
      {"+1234 5678", "phone-intl", "+1234 5678", "Phone number (US/Canada, +1)"},
      {"+1234567890123456", ""},
      {"id=+44 20 7946 0958", ""},
      {"phone: (555) 123-4567", "phone-national", "(555) 123-4567", "Phone number"},
      {"Tel 555.123.4567", "phone-national", "555.123.4567", "Phone number"},
      {"(555) 123-4567", ""},
      {"phone:\n555-123-4567", ""},
      {"hotel 555-123-4567", ""},
  });
  // clang-format on
  // Unbalanced parentheses, in a match handed over directly.
  const Detector& d = all_pii();
  const PiiPattern* intl = nullptr;
  for (const auto& p : d.pii_patterns)
    if (p.entry == kPiiPhoneIntl) intl = &p;
  ASSERT_NE(intl, nullptr);
  std::string text = "+44 20) 7946 0958";
  // A closing parenthesis with no opening one fails, while a balanced pair passes; the whole text
  // is passed as the match range.
  EXPECT_FALSE(check_pii_match(d.allowlist, text, *intl, 0, text.size()));
  text = "+44 (20) 7946 0958";
  EXPECT_TRUE(check_pii_match(d.allowlist, text, *intl, 0, text.size()));
}

TEST(PersonalData, Iban) {
  // The AD number gets valid check digits, and its hint uses the bare code. Rejected cases: a
  // wrong check digit, groups not of four, doubled spaces, an adjoining letter, and an unknown
  // country even with a valid checksum.
  const std::string ad = make_iban("AD", "00012030200359100100");
  // clang-format off
  expect_cases(all_pii(), {
      {"IBAN DE89 3704 0044 0532 0130 00", "iban", "DE89 3704 0044 0532 0130 00", "IBAN (Germany)"},
      {"DE89370400440532013000", "iban", "DE89370400440532013000", "IBAN (Germany)"},
      {"DE89 3704 0044 0532 0130 00 XY", "iban", "DE89 3704 0044 0532 0130 00", "IBAN (Germany)"},
      {ad, "iban", ad, "IBAN (AD)"},
      {"DE89 3704 0044 0532 0130 01", ""},
      {"DE89 37040 044 0532 0130 00", ""},
      {"DE89  3704 0044 0532 0130 00", ""},
      {"DE89370400440532013000X", ""},
      {"XDE89370400440532013000", ""},
      {make_iban("ZZ", "370400440532013000"), ""},
  });
  // clang-format on
  EXPECT_TRUE(iban_checksum_valid("gb82 west 1234 5698 7654 32"));
  // Checksums ignore case and spaces (as the line above shows), but a changed last digit fails,
  // and hyphens are not accepted as separators.
  EXPECT_FALSE(iban_checksum_valid("GB82WEST12345698765433"));
  EXPECT_FALSE(iban_checksum_valid("GB82-WEST-1234-5698-7654-32"));
  // NO has a known length and US has none; AD has a length but no country name.
  EXPECT_EQ(iban_length_for_country("NO"), 15u);
  EXPECT_FALSE(iban_length_for_country("US"));
  EXPECT_EQ(iban_country_name("RS"), "Serbia");
  EXPECT_FALSE(iban_country_name("AD"));
}

// Public addresses are found. Private, shared, documentation, multicast and broadcast IPv4 ranges
// are not, nor are addresses after a version-like label or with leading zeros, octets over 255 or
// a fifth octet. Loopback, link-local, unique-local, multicast and documentation IPv6 addresses
// are skipped.
TEST(PersonalData, IpAddresses) {
  // clang-format off
  expect_cases(all_pii(), {
      {"dns 8.8.8.8", "ipv4", "8.8.8.8", "Public IPv4 address"},
      {"10.0.0.1", ""},
      {"172.20.1.1", ""},
      {"192.168.1.1", ""},
      {"100.64.0.1", ""},
      {"198.51.100.7", ""},
      {"224.0.0.1", ""},
      {"255.255.255.255", ""},
      {"version 8.8.8.8", ""},
      {"v: 8.8.8.8", ""},
      {"build=8.8.8.8", ""},
      {"08.8.8.8", ""},
      {"256.8.8.8", ""},
      {"8.8.8.8.5", ""},
      {"host 2606:4700::1111", "ipv6", "2606:4700::1111", "Public IPv6 address"},
      {"::1", ""},
      {"fe80::1", ""},
      {"fd00::1", ""},
      {"ff02::1", ""},
      {"2001:db8::1", ""},
  });
  // clang-format on
  EXPECT_TRUE(is_public_ipv6("::ffff:8.8.8.8"));
  // An IPv4-mapped IPv6 address follows the IPv4 rule for the address it embeds.
  EXPECT_FALSE(is_public_ipv6("::ffff:10.1.2.3"));
  // Nine groups and a repeated "::" are both invalid, while the fully written form of a public
  // address passes.
  EXPECT_FALSE(is_public_ipv6("2001:db8:1::1:2:3:4:5"));
  EXPECT_FALSE(is_public_ipv6("2606::4700::1"));
  EXPECT_TRUE(is_public_ipv6("2606:4700:0:0:0:0:0:1111"));
  EXPECT_FALSE(is_public_ipv4("8.8.8"));
}

// SSNs need a keyword before them and are rejected for area 000, 666 or 9xx, group 00, serial
// 0000, or a hyphen touching either end. A national ID needs the keyword before the number, not
// after it. Passports need digits, and other words between "passport" and the number break the
// match. A year of 1850 is rejected, and the hint names the year only for the four-digit form.
TEST(PersonalData, NationalIdentifiersAndDates) {
  // The keyword is written with escaped code points, and the case below shows it still counts as
  // context before a 10-digit number.
  const std::string nid_decomposed =
      "\u099C\u09BE\u09A4\u09C0\u09AF\u09BC \u09AA\u09B0\u09BF\u099A\u09AF\u09BC";
  // clang-format off
  expect_cases(all_pii(), {
      {"SSN: 123-45-6789", "us-ssn", "123-45-6789", "US Social Security number"},
      {"ss#123-45-6789", "us-ssn", "123-45-6789", "US Social Security number"},
      {"ssn 000-12-3456", ""},
      {"ssn 666-12-3456", ""},
      {"ssn 901-12-3456", ""},
      {"ssn 123-00-6789", ""},
      {"ssn 123-45-0000", ""},
      {"ssn -123-45-6789", ""},
      {"ssn 123-45-6789-", ""},
      {"123-45-6789", ""},
      {"NID: 1234567890123", "national-id", "1234567890123", "National ID number (13 digits)"},
      {"1234567890123 is my nid", ""},
      {nid_decomposed + " 1234567890", "national-id", "1234567890", "National ID number (10 digits)"},
      {"passport AB1234567", "passport", "AB1234567", "Passport number"},
      {"passport ABCDEFGH", ""},
      {"passport issued at city: AB1234567", ""},
      {"DOB: 1990-05-17", "date-of-birth", "1990-05-17", "Date of birth (year 1990)"},
      {"born 17/05/90", "date-of-birth", "17/05/90", "Date of birth"},
      {"dob 1850-01-01", ""},
  });
  // clang-format on
}

TEST(PersonalData, ContextKeywordTest) {
  const std::string_view kws[] = {"tel", "ss#", "ফোন"};
  // The arguments are the text, the match start, the keywords and the look-back window in bytes.
  // Matching ignores case and needs whole words, so "hotel" and "telephone" fail; a keyword ending
  // in '#' may touch the number, and multibyte keywords work.
  EXPECT_TRUE(has_context_keyword("Tel: 5", 5, kws, 40));
  EXPECT_FALSE(has_context_keyword("hotel 5", 6, kws, 40));
  EXPECT_FALSE(has_context_keyword("telephone 5", 10, kws, 40));
  EXPECT_TRUE(has_context_keyword("SS#5", 3, kws, 40));
  EXPECT_TRUE(has_context_keyword("আমার ফোন 5", std::string("আমার ফোন ").size(), kws, 40));
  // A newline between the keyword and the number breaks the context.
  EXPECT_FALSE(has_context_keyword("tel\n5", 4, kws, 40));
  // The keyword sits 29 bytes before the number, beyond the 10-byte window.
  EXPECT_FALSE(has_context_keyword("tel and then some more words 5", 29, kws, 10));
  EXPECT_FALSE(has_context_keyword("", 0, kws, 40));
}

// Cards are found with spaces, hyphens or surrounding quotes. They are rejected after '#', '$',
// '/', '_', '.', a letter or a digit group, or when followed by a decimal fraction, and 17 digits
// fail; an amount after a space is fine.
TEST(PaymentCards, Walk) {
  // clang-format off
  expect_cases(all_pii(), {
      {"card 4111 1111 1111 1111", "credit-card", "4111 1111 1111 1111", "Visa card ending 1111"},
      {"\"4111-1111-1111-1111\"", "credit-card", "4111-1111-1111-1111", "Visa card ending 1111"},
      {"#4111111111111111", ""},
      {"$4111111111111111", ""},
      {"/4111111111111111", ""},
      {"_4111111111111111", ""},
      {".4111111111111111", ""},
      {"x4111111111111111", ""},
      {"1-4111111111111111", ""},
      {"4111111111111111.5", ""},
      {"5500 0000 0000 0004 12.5", "credit-card", "5500 0000 0000 0004", "Mastercard card ending 0004"},
      {"41111111111111112", ""},
  });
  // clang-format on
  Detector d = pii_detector({"4111111111111111"});
  // The allowlist entry equals the first number, so only the second card is reported, with kind
  // CARD and confidence 0.95.
  auto fs = scan_text(d, "4111111111111111 5500000000000004");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].value, "5500000000000004");
  EXPECT_EQ(fs[0].kind, "CARD");
  EXPECT_EQ(fs[0].confidence, 0.95f);
}

// check_card accepts no separators or 4-4-4-4, 4-4-4-1, 4-6-5 and 4-6-4 groups with one single
// separator kind. It also needs a Luhn pass and a known brand, then returns a hint with the last
// four digits; otherwise it returns nullopt.
TEST(PaymentCards, CheckCardAndLuhn) {
  struct Case {
    std::string_view candidate;
    std::optional<std::string> hint;
  };
  // clang-format off
  const Case cases[] = {
      {"4111 1111 1111 1111", "Visa card ending 1111"},
      {"4222 2222 2222 2", "Visa card ending 2222"},          // 4-4-4-1
      {"3782 822463 10005", "American Express card ending 0005"},  // 4-6-5
      {"3056 930902 5904", "Diners Club card ending 5904"},        // 4-6-4
      {"37828 22463 10005", std::nullopt},                    // 5-5-5
      {"4111 1111-1111 1111", std::nullopt},                  // mixed separators
      {"4111  1111 1111 1111", std::nullopt},                 // doubled separator
      {"6011111111111117", "Discover card ending 1117"},
      {"3530111333300000", "JCB card ending 0000"},
      {"30569309025904", "Diners Club card ending 5904"},
      {"6200000000000005", "UnionPay card ending 0005"},
      {"2223000048400011", "Mastercard card ending 0011"},
      {"9111111111111110", std::nullopt},                     // Luhn-valid, no brand
      {"0000000000000000", std::nullopt},
      {"4111111111111112", std::nullopt},                     // Luhn fails
      {"411111111111", std::nullopt},                         // 12 digits
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(check_card(c.candidate), c.hint) << c.candidate;
  // "00" passes while a lone "0" fails even though its sum is zero, and any non-digit fails.
  EXPECT_TRUE(luhn_valid("9111111111111110"));
  EXPECT_TRUE(luhn_valid("79927398713"));
  EXPECT_TRUE(luhn_valid("00"));
  EXPECT_FALSE(luhn_valid("0"));
  EXPECT_FALSE(luhn_valid("x7y"));
}

TEST(PersonalData, CallingCodesAndDomains) {
  EXPECT_EQ(CALLING_CODES.size(), 56u);
  // Lookup finds 880 for Bangladesh and 7 for Russia/Kazakhstan, and a number with no matching
  // code gets the generic hint.
  EXPECT_EQ(phone_country_hint("8801712345678"), "Phone number (Bangladesh, +880)");
  EXPECT_EQ(phone_country_hint("85212345678"), "Phone number (Hong Kong, +852)");
  EXPECT_EQ(phone_country_hint("74951234567"), "Phone number (Russia/Kazakhstan, +7)");
  EXPECT_EQ(phone_country_hint("99912345"), "International phone number");
  const std::vector<std::string> allow = {"corp.io", "me@x.io"};
  EXPECT_TRUE(is_domain_allowlisted(allow, "corp.io"));
  EXPECT_TRUE(is_domain_allowlisted(allow, "a.corp.io"));
  EXPECT_FALSE(is_domain_allowlisted(allow, "xcorp.io"));
  EXPECT_FALSE(is_domain_allowlisted(allow, "x.io"));
  EXPECT_EQ(classify_email_domain("proton.me"), "Proton Mail address");
  EXPECT_EQ(classify_email_domain("gmx.de"), "GMX address");
  // Government domains are recognized beyond .gov, as gouv.fr shows.
  EXPECT_EQ(classify_email_domain("dept.gouv.fr"), "Government email address");
}

// The scan hands the engine only runs of bytes a match can hold; over noisy text it must find
// exactly what matching the whole text finds.
TEST(PersonalData, RunSearchAgreesWithWholeTextSearch) {
  // A fixed seed makes the 200,000 noise characters repeatable, and the alphabet mixes characters
  // found in emails, IBANs and phones.
  std::mt19937 rng(11);
  const std::string_view alphabet = "aZ9@.-_+ \nDE0123456789%x/";
  std::string text;
  for (int i = 0; i < 200000; ++i) text += alphabet[rng() % alphabet.size()];
  // Real matches are appended so each configuration has at least one expected finding.
  text += " jane@corp.io DE89 3704 0044 0532 0130 00 01712345678 ";
  // Each pass enables one category through a pointer to member, so exactly one pattern is built.
  for (auto toggle : {&DetectorConfig::emails, &DetectorConfig::ibans}) {
    DetectorConfig c;
    c.secrets = false;
    c.emails = c.phones = c.cards = c.ibans = c.ips = c.nationalIds = false;
    c.*toggle = true;
    Detector d = build_detector(c);
    ASSERT_EQ(d.pii_patterns.size(), 1u);
    const PiiPattern& entry = d.pii_patterns[0];
    std::vector<Finding> expected;
    // The reference result runs the pattern over the whole text and validates each whole-match
    // range with check_pii_match.
    entry.pattern.for_each_match(text, [&](const regex::Regex::Match& m) {
      if (auto cand =
              check_pii_match(d.allowlist, text, entry, m.groups[0]->first, m.groups[0]->second)) {
        expected.push_back(cand->finding);
      }
      return true;
    });
    EXPECT_FALSE(expected.empty());
    // scan_text must give the same findings in the same order.
    EXPECT_EQ(scan_text(d, text), expected);
  }
}

TEST(PaymentCardsDeathTest, CardEntryIsNeverChecked) {
  const Detector& d = all_pii();
  const PiiPattern* card = nullptr;
  for (const auto& p : d.pii_patterns)
    if (p.entry == kPiiCard) card = &p;
  ASSERT_NE(card, nullptr);
  // check_pii_match aborts with this message when handed the card pattern, since cards are
  // validated on their own path.
  EXPECT_DEATH(check_pii_match(d.allowlist, "4111111111111111", *card, 0, 16),
               "cards are scanned separately");
}

}  // namespace
}  // namespace mirq::detect
