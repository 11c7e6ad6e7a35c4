/*
 * Builds a Boost.JSON array holding a copy of each given string, in order.
 */
#include "json_text/json_value.hpp"

namespace mirq::json {

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

}  // namespace mirq::json
