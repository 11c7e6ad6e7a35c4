// settings.json: what is read reads back equal from each of its written forms (the file's pretty
// text, the compact payload, the pages' value), and a text the file reader takes is taken with
// the same result as a value from the pages when the pages' parser takes it (and its exponents
// fit a double). A refused text gives an error and no settings.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "desktop/stores/settings.hpp"
#include "fuzz/fuzz.hpp"

namespace settings = mirq::stores::settings;

namespace {

// The JSON parser behind the pages' values rounds long decimal numbers a little differently from
// the file reader; numbers are compared to that precision.
bool near(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-14 * std::fmax(std::fabs(a), std::fabs(b));
}

bool near(const settings::Settings& a, const settings::Settings& b) {
  settings::Settings same_numbers = b;
  same_numbers.soundVolume = a.soundVolume;
  same_numbers.autoCloseInterval = a.autoCloseInterval;
  same_numbers.absenceInterval = a.absenceInterval;
  same_numbers.islandOffset = a.islandOffset;
  return same_numbers == a && near(a.soundVolume, b.soundVolume) &&
         near(a.autoCloseInterval, b.autoCloseInterval) &&
         near(a.absenceInterval, b.absenceInterval) && near(a.islandOffset, b.islandOffset);
}

// An exponent beyond any double's (above 308).
bool has_huge_exponent(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != 'e' && text[at] != 'E') continue;
    std::size_t d = at + 1;
    if (d < text.size() && (text[d] == '+' || text[d] == '-')) ++d;
    while (d < text.size() && text[d] == '0') ++d;
    std::size_t digits = 0;
    while (d + digits < text.size() && text[d + digits] >= '0' && text[d + digits] <= '9') ++digits;
    if (digits > 3 || (digits == 3 && std::stoi(std::string(text.substr(d, 3))) > 308)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirq::fuzz::as_text(data, size);
  const settings::SettingsRead read = settings::settings_from_text(text);
  const std::optional<boost::json::value> value = mirq::json::parse_value(text);
  const settings::SettingsRead from_value =
      value ? settings::settings_from_value(*value) : settings::SettingsRead{};
  if (!read.settings) {
    MIRQ_FUZZ_CHECK(!read.error.empty());
    return 0;
  }
  const settings::Settings& s = *read.settings;
  // The parser refuses an exponent beyond 32 bits and makes "0e400" NaN, where the file reader
  // reads 0; and it refuses a lone surrogate escape in a value the file reader skips unread. Such
  // texts are not compared.
  if (value && !has_huge_exponent(text)) {
    MIRQ_FUZZ_CHECK(from_value.settings.has_value());
    MIRQ_FUZZ_CHECK(near(*from_value.settings, s));
  }

  for (const std::string& written :
       {settings::settings_to_pretty(s), settings::settings_serialize(s)}) {
    const settings::SettingsRead again = settings::settings_from_text(written);
    MIRQ_FUZZ_CHECK(again.settings.has_value());
    MIRQ_FUZZ_CHECK(*again.settings == s);
  }
  const settings::SettingsRead again =
      settings::settings_from_value(settings::settings_to_value(s));
  MIRQ_FUZZ_CHECK(again.settings.has_value());
  MIRQ_FUZZ_CHECK(*again.settings == s);
  return 0;
}
