// The checks of a policy sent whole by the pages, on any JSON value: a policy that passes has
// every list trimmed, without empty entries or repeats and within its bounds, passes the checks
// again unchanged, and saved as policy.json reads back equal; one that fails gives a message
// without a position. A term list that fails its check is left as it was.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/policy_json.hpp"
#include "desktop/stores/policyedit.hpp"
#include "fuzz/fuzz.hpp"

namespace policyedit = mirq::stores::policyedit;

namespace {

void check_list(const mirq::StringList& list) {
  MIRQ_FUZZ_CHECK(list.size() <= policyedit::kMaxTerms);
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    MIRQ_FUZZ_CHECK(!entry.empty());
    MIRQ_FUZZ_CHECK(seen.insert(entry).second);
    MIRQ_FUZZ_CHECK(entry.front() != ' ' && entry.back() != ' ' && entry.back() != '\n');
  }
}

// " at line L column C" at the end: the reader's position, which means nothing to the pages.
bool ends_with_position(std::string_view text) {
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const std::string_view tail = text.substr(at + 9);
  const std::size_t col = tail.find(" column ");
  if (col == std::string_view::npos || col == 0) return false;
  const std::string_view column = tail.substr(col + 8);
  return !column.empty() &&
         tail.substr(0, col).find_first_not_of("0123456789") == std::string_view::npos &&
         column.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<boost::json::value> value =
      mirq::json::parse_value(mirq::fuzz::as_text(data, size));
  if (!value) return 0;

  const policyedit::PolicyRead read = policyedit::policy_from_arg(*value);
  if (!read.policy) {
    MIRQ_FUZZ_CHECK(!read.error.empty());
    MIRQ_FUZZ_CHECK(!ends_with_position(read.error));
  } else {
    const mirq::Policy& p = *read.policy;
    for (const mirq::StringList* list :
         {&p.network.blocked, &p.network.allowed, &p.filesystem.blockedRead,
          &p.filesystem.blockedWrite, &p.filesystem.sensitive, &p.commands.blocked, &p.commands.ask,
          &p.commands.allowed, &p.tools.blocked, &p.tools.ask, &p.tools.allowedMcp,
          &p.privacy.detector.customTerms, &p.privacy.detector.allowlist}) {
      check_list(*list);
    }
    mirq::Policy again = p;
    MIRQ_FUZZ_CHECK(!policyedit::check_policy(again));
    MIRQ_FUZZ_CHECK(again == p);
    const mirq::PolicyReadResult saved = mirq::deserialize_policy(mirq::serialize_policy(p));
    MIRQ_FUZZ_CHECK(saved.policy.has_value() && *saved.policy == p);
  }

  // The value as a list of terms.
  if (value->is_array()) {
    mirq::StringList list;
    for (const boost::json::value& v : value->get_array()) {
      if (v.is_string()) list.emplace_back(v.get_string());
    }
    const mirq::StringList before = list;
    if (policyedit::validate_term_list("fuzz", list)) {
      MIRQ_FUZZ_CHECK(list == before);
    } else {
      check_list(list);
    }
  }

  // The value as the local model's settings.
  const policyedit::LocalAiArg local = policyedit::read_local_ai_config(*value);
  MIRQ_FUZZ_CHECK(!(local.config && local.error));
  return 0;
}
