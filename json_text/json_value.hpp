// Boost.JSON values built from the program's own plain types, for every library that writes JSON.
#pragma once

#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace mirq::json {

// A JSON array of the texts, in their order.
boost::json::array string_array(const std::vector<std::string>& items);

}  // namespace mirq::json
