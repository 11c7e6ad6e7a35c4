#include "core/json_fields.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <utility>

#include "json_text/json_write.hpp"

namespace mirq::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void newline_indent(PrettyWriter& w, std::size_t level) {
  w.out += '\n';
  w.out.append(2 * level, ' ');
}

}  // namespace

void pretty_begin_object(PrettyWriter& w) {
  w.out += '{';
  ++w.level;
  w.has_entry = false;
}

void pretty_end_object(PrettyWriter& w) {
  --w.level;
  if (w.has_entry) newline_indent(w, w.level);
  w.out += '}';
  w.has_entry = true;  // the enclosing object holds the entry just closed
}

void pretty_key(PrettyWriter& w, std::string_view key) {
  if (w.has_entry) w.out += ',';
  newline_indent(w, w.level);
  write_string(w.out, key);
  w.out += ": ";
  w.has_entry = true;
}

void pretty_string(PrettyWriter& w, std::string_view s) { write_string(w.out, s); }

void pretty_bool(PrettyWriter& w, bool b) { w.out += b ? "true" : "false"; }

void pretty_unsigned(PrettyWriter& w, std::uint64_t n) { w.out += std::to_string(n); }

void pretty_double(PrettyWriter& w, double d) { write_double(w.out, d); }

void pretty_string_list(PrettyWriter& w, const TextList& list) {
  if (list.empty()) {
    w.out += "[]";
    return;
  }
  w.out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.out += ',';
    newline_indent(w, w.level + 1);
    write_string(w.out, list[i]);
  }
  newline_indent(w, w.level);
  w.out += ']';
}

VariantIndex variant_index(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return {i, {}};
  }
  std::string error = "unknown variant `";
  error += text;
  error += "`, expected ";
  if (names.size() == 2) {
    error += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    error += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) error += ", ";
      error += "`" + std::string(names[i]) + "`";
    }
  }
  return {std::nullopt, std::move(error)};
}

std::string FieldReader::error_text() const {
  if (own_error_) return own_error_->text();
  if (r_.error()) return r_.error()->text();
  return {};
}

std::string FieldReader::error_message() const {
  if (own_error_) return own_error_->message;
  if (r_.error()) return r_.error()->message;
  return {};
}

bool FieldReader::fail_at(std::string message, std::size_t offset) {
  if (failed()) return false;
  ReadError e{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = std::min(offset, text_.size()) - line_start;
  own_error_ = std::move(e);
  return false;
}

bool FieldReader::fail_type(Kind kind, std::string_view expected) {
  r_.fail_invalid_type(kind, expected);
  return false;
}

bool FieldReader::fail_number(const Number& n, std::string_view what, std::string_view expected) {
  r_.fail(std::string(what) + describe_unexpected(Kind::Number, false, &n, {}) + ", expected " +
          std::string(expected));
  return false;
}

std::size_t FieldReader::skip_ws(std::size_t i) const {
  while (i < text_.size() && is_ws(text_[i])) ++i;
  return i;
}

bool FieldReader::read_bool(bool& out) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k != Kind::Bool) return fail_type(*k, "a boolean");
  auto b = r_.read_bool();
  if (!b) return false;
  out = *b;
  return true;
}

bool FieldReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k != Kind::Number) return fail_type(*k, expected);
  auto n = r_.read_number();
  if (!n) return false;
  if (n->type == Number::Type::Float) return fail_number(*n, "invalid type: ", expected);
  if (n->type == Number::Type::Negative || n->u > max)
    return fail_number(*n, "invalid value: ", expected);
  out = n->u;
  return true;
}

bool FieldReader::read_double(double& out) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k != Kind::Number) return fail_type(*k, "f64");
  auto n = r_.read_number();
  if (!n) return false;
  switch (n->type) {
    case Number::Type::Unsigned: out = static_cast<double>(n->u); break;
    case Number::Type::Negative: out = static_cast<double>(n->i); break;
    case Number::Type::Float: out = n->d; break;
  }
  return true;
}

bool FieldReader::read_string(std::string& out) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k != Kind::String) return fail_type(*k, "a string");
  auto s = r_.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool FieldReader::read_string_list(TextList& out) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k != Kind::Array) return fail_type(*k, "a sequence");
  if (!r_.begin_array()) return false;
  out.clear();
  // read_string by hand: lists are most of a large file, and this saves a call and a move per text.
  while (r_.next_element()) {
    auto ek = r_.peek();
    if (!ek) return false;
    if (*ek != Kind::String) return fail_type(*ek, "a string");
    auto s = r_.read_string();
    if (!s) return false;
    out.push_back(std::move(*s));
  }
  return !failed();
}

bool FieldReader::read_enum(std::size_t& index, std::span<const std::string_view> names) {
  auto k = r_.peek();
  if (!k) return false;
  if (*k == Kind::String) {
    auto s = r_.read_string();
    if (!s) return false;
    VariantIndex v = variant_index(names, *s);
    if (!v.index) {
      r_.fail(std::move(v.error));
      return false;
    }
    index = *v.index;
    return true;
  }
  if (*k != Kind::Object) {
    r_.fail_next("expected value");
    return false;
  }
  if (!r_.begin_object()) return false;
  std::string key;
  if (!r_.next_key(key)) {
    if (!r_.failed()) r_.fail("expected value");  // "{}": stands just past the "}"
    return false;
  }
  VariantIndex v = variant_index(names, key);
  if (!v.index) {
    r_.fail(std::move(v.error));  // just after the name, before its ":"
    return false;
  }
  auto vk = r_.peek();
  if (!vk) return false;
  if (*vk != Kind::Null) {
    r_.fail_next("expected value");
    return false;
  }
  if (!r_.read_null()) return false;
  const std::size_t close = skip_ws(r_.offset());
  if (close == text_.size()) return fail_at("EOF while parsing an object", close);
  if (text_[close] != '}') return fail_at("expected value", close);
  if (r_.next_key(key) || r_.failed()) return false;  // consumes the "}"
  index = *v.index;
  return true;
}

}  // namespace mirq::json
