// Masking and restoring text: no value the vault stored is left in the masked text outside a
// placeholder, the summary counts what was written, and restoring the masked text gives back the
// text exactly (unless it held placeholders or escaped forms of values of its own).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect.hpp"
#include "core/mask.hpp"
#include "core/placeholder.hpp"
#include "core/policy.hpp"
#include "fuzz/fuzz.hpp"
#include "json_text/json_write.hpp"

namespace mask = mirq::mask;
namespace vault = mirq::vault;

namespace {

const mirq::detect::Detector& detector() {
  static const mirq::detect::Detector d = [] {
    mirq::DetectorConfig c = mirq::default_detector_config();
    c.ips = true;
    c.customTerms = {"Project Nightjar", "acme-internal"};
    return mirq::detect::build_detector(c);
  }();
  return d;
}

// Whether [start, end) lies inside one of the placeholders.
bool in_placeholder(const std::vector<mirq::PlaceholderSpan>& spans, std::size_t start,
                    std::size_t end) {
  for (const mirq::PlaceholderSpan& s : spans) {
    if (start >= s.start && end <= s.end) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirq::fuzz::as_text(data, size);
  vault::Vault v;
  const mask::MaskContext context{"fuzz", 1};
  const mask::MaskResult masked = mask::redact_text(detector(), v, text, context);

  const std::set<std::string> keys(masked.keys.begin(), masked.keys.end());
  MIRQ_FUZZ_CHECK(keys.size() == masked.keys.size());
  MIRQ_FUZZ_CHECK(masked.newKeys.size() == v.entries.size());
  for (const std::string& k : masked.newKeys) MIRQ_FUZZ_CHECK(keys.count(k) == 1);
  MIRQ_FUZZ_CHECK(masked.count >= masked.keys.size());

  const std::vector<mirq::PlaceholderSpan> spans = mask::placeholder_spans(masked.text);
  bool own_forms = !mask::placeholder_spans(text).empty();
  for (const vault::Entry& e : v.entries) {
    MIRQ_FUZZ_CHECK(!e.value.empty());
    for (std::size_t at = masked.text.find(e.value); at != std::string::npos;
         at = masked.text.find(e.value, at + 1)) {
      MIRQ_FUZZ_CHECK(in_placeholder(spans, at, at + e.value.size()));
    }
    const std::string escaped = mirq::json::escape_inner(e.value);
    own_forms = own_forms || (escaped != e.value && text.find(escaped) != std::string::npos) ||
                text.find("\\u") != std::string::npos;
  }

  const mask::RestoreResult restored = mask::restore_text(v, masked.text);
  if (!own_forms) MIRQ_FUZZ_CHECK(restored.text == text);
  return 0;
}
