// JSON text output over Boost.JSON values. One string escaping for the whole core, and the
// shortest round-trip float layout ("3.5", "4.0", "1e21", "1.5e-7").
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace mirq::json {

// Appends the inside of a JSON string for `s` (no quotes): `"` and `\` escaped, \b \t \n \f \r as
// short escapes, other characters below U+0020 as \u00xx (lower-case hex), all else unchanged.
void escape_inner(std::string& out, std::string_view s);
std::string escape_inner(std::string_view s);

// Appends `s` as a quoted JSON string with the escaping above.
void write_string(std::string& out, std::string_view s);

// Shortest decimal text that reads back to the same double; an integral value keeps ".0";
// exponent form like "1e21" and "1.5e-7". A value that is not finite is written as "null".
void write_double(std::string& out, double v);
// The same for single precision: the shortest text that reads back to the same float.
void write_float(std::string& out, float v);
std::string format_double(double v);
std::string format_float(float v);

// Compact: no white space, object members in their stored order.
void write_compact(std::string& out, const boost::json::value& v);
std::string to_compact(const boost::json::value& v);

// Pretty: two spaces per level, "key": value, one element per line; "[]" and "{}" when empty.
void write_pretty(std::string& out, const boost::json::value& v);
std::string to_pretty(const boost::json::value& v);

// Canonical: compact, object members sorted by name in byte order (a prefix sorts first).
void write_canonical(std::string& out, const boost::json::value& v);
std::string to_canonical(const boost::json::value& v);

}  // namespace mirq::json
