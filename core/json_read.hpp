// A pull reader over JSON text for the program's own files (policy.json, the vault, settings).
// It reports the first error with a fixed message and the line and column where reading stopped,
// keeps duplicate keys visible to the caller, and skips unwanted values with an explicit stack, so
// any nesting depth is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace mirq::json {

struct ReadError {
  std::string message;   // e.g. "expected value", "duplicate field `mode`"
  std::size_t line = 0;  // from 1
  std::size_t column = 0;
  // message + " at line {} column {}"
  std::string text() const;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// A JSON number as read: a non-negative integer that fits 64 bits, a negative one that fits 64
// bits, or anything else (fraction, exponent, or an integer beyond 64 bits) as a double.
struct Number {
  enum class Type { Unsigned, Negative, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// What a value turned out to be, for "invalid type: {}, expected {}" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(Kind kind, bool b, const Number* n, std::string_view s);

class Reader {
 public:
  explicit Reader(std::string_view text);

  // Every operation below returns false / nothing once an error is set; the first error sticks.
  bool failed() const { return error_.has_value(); }
  const std::optional<ReadError>& error() const { return error_; }
  // Sets an error at the current position (the caller's own messages: types, ranges, fields).
  void fail(std::string message);
  // "invalid type: {found}, expected {expected}" for the next value of kind `kind` (as peek gave
  // it): a scalar is read first, so the error stands after it; a container fails at its bracket.
  void fail_invalid_type(Kind kind, std::string_view expected);
  // Sets an error at the next byte after white space, counting that byte as read: the position
  // the syntax errors use (e.g. "expected value" for an enumeration given as a number).
  void fail_next(std::string message);

  // Skips white space and tells the kind of the next value without consuming it.
  // Fails with "EOF while parsing a value" or "expected value".
  std::optional<Kind> peek();

  // Each read expects the kind peek() tells; any other value fails with "expected value".
  // Strings must be UTF-8 after unescaping, else "invalid unicode code point".
  std::optional<bool> read_bool();
  std::optional<Number> read_number();
  std::optional<std::string> read_string();  // escapes decoded
  bool read_null();

  // Objects: begin_object consumes "{"; next_key gives each key in turn (false with no error at
  // "}"), after which the caller reads or skips the value (an unread value is skipped).
  bool begin_object();
  bool next_key(std::string& key);
  // Arrays: begin_array consumes "["; next_element is true while an element follows.
  bool begin_array();
  bool next_element();
  // Closes an array once the caller wants no more elements (instead of next_element): "]" must
  // follow, else "trailing characters" ("trailing comma" for a comma before "]").
  bool end_array();

  // Skips one well-formed value of any kind and depth.
  bool skip_value();

  // After the top-level value: only white space may follow, else "trailing characters".
  bool finish();

  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<ReadError> error_;
  // Per open container: whether the first member/element was already seen.
  std::string first_flags_;
  // A key was read; the ":" is consumed when its value is read.
  bool colon_pending_ = false;
  struct Impl;
  friend struct Impl;
};

// Parses one JSON text into a Boost.JSON value (object members in text order; of duplicate keys
// the last counts). Nothing when the text is not exactly one JSON value, or nests deeper than
// max_depth.
std::optional<boost::json::value> parse_value(std::string_view text, std::size_t max_depth = 512);

}  // namespace mirq::json
