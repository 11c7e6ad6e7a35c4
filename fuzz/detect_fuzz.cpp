// The detector on any text, with the default settings and with every check on: findings are in
// range, ordered by start and never overlap, each holds the bytes it covers, and the scan without
// personal data gives exactly the other findings. The scan reads nothing outside the text.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/detect.hpp"
#include "core/policy.hpp"
#include "fuzz/fuzz.hpp"

namespace detect = mirq::detect;

namespace {

const detect::Detector& detector(bool everything) {
  static const detect::Detector plain = detect::build_detector(mirq::default_detector_config());
  static const detect::Detector all = [] {
    mirq::DetectorConfig c = mirq::default_detector_config();
    c.ips = true;
    c.genericEntropy = true;
    c.minEntropy = 2.5f;
    c.customTerms = {"Project Nightjar", "acme-internal", "Zo"};
    c.allowlist = {"example.com", "test@example.org"};
    return detect::build_detector(c);
  }();
  return everything ? all : plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool everything = (data[0] & 1) != 0;
  // The text is the rest, in a buffer of its own size, so a read past its end is seen.
  const std::string_view text = mirq::fuzz::as_text(data + 1, size - 1);
  const detect::Detector& d = detector(everything);

  const std::vector<detect::Finding> found = detect::scan_text(d, text);
  std::uint64_t at = 0;
  for (const detect::Finding& f : found) {
    MIRQ_FUZZ_CHECK(f.start >= at && f.start < f.end && f.end <= text.size());
    MIRQ_FUZZ_CHECK(f.value == text.substr(f.start, f.end - f.start));
    MIRQ_FUZZ_CHECK(!f.kind.empty() && !f.id.empty());
    MIRQ_FUZZ_CHECK(f.confidence >= 0.0f && f.confidence <= 1.0f);
    at = f.end;
  }

  std::vector<detect::Finding> not_pii;
  for (const detect::Finding& f : found) {
    if (f.category != mirq::vault::Category::pii) not_pii.push_back(f);
  }
  MIRQ_FUZZ_CHECK(detect::scan_text(d, text, detect::ScanScope::not_pii) == not_pii);
  MIRQ_FUZZ_CHECK(detect::scan_text(d, text) == found);
  return 0;
}
