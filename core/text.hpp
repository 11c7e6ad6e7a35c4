// Small text helpers: message texts with "{}" holes filled in order, joining, and membership
// tests.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace mirq::text {

// Replaces each "{}" of `pattern` by the next argument, left to right; holes past the last
// argument stay as written.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);
// The same with the arguments listed, each a text: format("{} of {}", a, b).
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  return format(pattern, {std::string_view(args)...});
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The entries of `list` (texts) with `sep` between them.
template <class List>
std::string join(const List& list, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : list) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(part);
  }
  return out;
}

// Whether `s` equals an entry of `list` (an array, a span or a container of texts).
template <class List>
bool in_list(std::string_view s, const List& list) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

}  // namespace mirq::text
