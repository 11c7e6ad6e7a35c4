// policy.json: what is read is complete and what is written reads back equal, by both writers
// (the file's pretty text and the pages' JSON value), with the same digest. A text that is not a
// policy gives nothing partial and an error with its position.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "core/policy_json.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mirq::PolicyReadResult read = mirq::deserialize_policy(mirq::fuzz::as_text(data, size));
  if (!read.policy) {
    MIRQ_FUZZ_CHECK(read.error.find(" at line ") != std::string::npos);
    return 0;
  }
  MIRQ_FUZZ_CHECK(read.error.empty());
  const mirq::Policy& p = *read.policy;

  const std::string pretty = mirq::serialize_policy(p);
  const mirq::PolicyReadResult again = mirq::deserialize_policy(pretty);
  MIRQ_FUZZ_CHECK(again.policy.has_value());
  MIRQ_FUZZ_CHECK(*again.policy == p);
  MIRQ_FUZZ_CHECK(mirq::serialize_policy(*again.policy) == pretty);

  const mirq::PolicyReadResult compact =
      mirq::deserialize_policy(boost::json::serialize(mirq::policy_to_json(p)));
  MIRQ_FUZZ_CHECK(compact.policy.has_value());
  MIRQ_FUZZ_CHECK(*compact.policy == p);

  const std::string digest = mirq::policy_digest(p);
  MIRQ_FUZZ_CHECK(digest.size() == 64);
  MIRQ_FUZZ_CHECK(mirq::policy_digest(*again.policy) == digest);
  return 0;
}
