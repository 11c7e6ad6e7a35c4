// Field tables for the program's own JSON files: one constant table per object (key, member,
// value kind) that the reader and both writers walk, so that a file format is a table plus the
// few rules of its own. Reading follows the usual derive-based rules: absent fields keep their
// defaults, unknown keys are skipped, a field given twice is an error.
#pragma once

#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "json_text/json_value.hpp"

namespace mirq::json {

using TextList = std::vector<std::string>;

// ---- pretty output, entry by entry

// A pretty JSON writer (two spaces per level) that a file's writer drives entry by entry.
// `level` is the number of open objects and arrays; `has_entry` tells whether the innermost one
// already holds an entry, so the next one is preceded by ",".
struct PrettyWriter {
  std::string out;
  std::size_t level = 0;
  bool has_entry = false;
};

void pretty_begin_object(PrettyWriter& w);
void pretty_end_object(PrettyWriter& w);  // "{}" when nothing was written inside
// Starts the next entry of the open object: ",", line feed, indentation, the key and ": ".
void pretty_key(PrettyWriter& w, std::string_view key);
void pretty_string(PrettyWriter& w, std::string_view s);
void pretty_bool(PrettyWriter& w, bool b);
void pretty_unsigned(PrettyWriter& w, std::uint64_t n);
void pretty_double(PrettyWriter& w, double d);  // shortest round-trip text; null when not finite
void pretty_string_list(PrettyWriter& w, const TextList& list);  // "[]" when empty

class FieldReader;

// ---- the table

// A member with a rule of the file's own: how it is read and written both ways.
template <typename T>
struct Custom {
  bool (*read)(FieldReader& r, T& out);
  void (*pretty)(PrettyWriter& w, const T& in);
  boost::json::value (*value)(const T& in);
};

// An enumeration member, written as its name: names[i] is the name of the enumerator i.
template <typename T>
struct Enumeration {
  std::span<const std::string_view> names;
  std::size_t (*get)(const T& in);
  void (*set)(T& out, std::size_t index);
};

// The value kind follows from the member's type; an integer member's type is also its range
// ("u16", "u32", "u64" in messages).
template <typename T>
using Member =
    std::variant<bool T::*, std::uint16_t T::*, std::uint32_t T::*, std::uint64_t T::*, double T::*,
                 std::string T::*, TextList T::*, Enumeration<T>, Custom<T>>;

template <typename T>
struct Field {
  std::string_view name;
  Member<T> member;
};

// One object of a file: its fields in file order, what a wrong value is called in errors
// ("struct Policy"), where absent fields come from, and whether an array may give the fields in
// declaration order.
template <typename T>
struct Table {
  std::span<const Field<T>> fields;
  std::string_view expected;
  T (*defaults)();
  bool array_form = false;
};

constexpr std::size_t kMaxFields = 64;

// The index of the field named exactly `key`, if any.
template <typename T>
std::optional<std::size_t> field_index(const Table<T>& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].name == key) return i;
  }
  return std::nullopt;
}

// The index of `text` in `names`, or "unknown variant `{}`, expected ..." in error.
struct VariantIndex {
  std::optional<std::size_t> index;
  std::string error;
};
VariantIndex variant_index(std::span<const std::string_view> names, std::string_view text);

// ---- reading

// Reads one file over the pull reader; the reader reports syntax, this adds types, ranges,
// duplicates and variants. Positions: a wrong scalar is reported after it was read, a wrong
// container at its opening bracket (unread), an unknown variant after its name, a duplicate field
// after its key and the white space that follows.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text), r_(text) {}

  Reader& reader() { return r_; }
  std::string_view text() const { return text_; }
  bool failed() const { return own_error_.has_value() || r_.failed(); }
  // The first error: "{message} at line {} column {}", or the message alone.
  std::string error_text() const;
  std::string error_message() const;

  // An error at a position ahead of the reader (past white space it has not read yet).
  bool fail_at(std::string message, std::size_t offset);
  // Reads a scalar of the wrong type (so the error stands after it) and fails.
  bool fail_type(Kind kind, std::string_view expected);
  // `what` ("invalid type: " or "invalid value: "), the number, ", expected " and `expected`.
  bool fail_number(const Number& n, std::string_view what, std::string_view expected);
  std::size_t skip_ws(std::size_t offset) const;

  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  template <typename U>
  bool read_integer(U& out);
  bool read_double(double& out);  // any number
  bool read_string(std::string& out);
  bool read_string_list(TextList& out);
  // A name in quotes, or an object {"name": null}.
  bool read_enum(std::size_t& index, std::span<const std::string_view> names);

  // The object rule: fields start at the table's defaults, a field may be set once, unknown keys
  // are skipped whatever they hold; an array (where the table allows it) gives the fields in
  // declaration order.
  template <typename T>
  bool read_object(T& out, const Table<T>& table);

  // After the top-level value: only white space may follow.
  bool finish() { return r_.finish(); }

 private:
  template <typename T>
  bool read_field(T& out, const Member<T>& member);

  std::string_view text_;
  Reader r_;
  std::optional<ReadError> own_error_;
};

template <typename U>
bool FieldReader::read_integer(U& out) {
  static_assert(std::is_unsigned_v<U>);
  constexpr std::string_view kName = sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
  std::uint64_t n = 0;
  if (!read_unsigned(n, static_cast<U>(-1), kName)) return false;
  out = static_cast<U>(n);
  return true;
}

// The cases follow the alternatives of Member in order.
template <typename T>
bool FieldReader::read_field(T& out, const Member<T>& member) {
  switch (member.index()) {
    case 0: return read_bool(out.*std::get<0>(member));
    case 1: return read_integer(out.*std::get<1>(member));
    case 2: return read_integer(out.*std::get<2>(member));
    case 3: return read_integer(out.*std::get<3>(member));
    case 4: return read_double(out.*std::get<4>(member));
    case 5: return read_string(out.*std::get<5>(member));
    case 6: return read_string_list(out.*std::get<6>(member));
    case 7: {
      const Enumeration<T>& e = std::get<7>(member);
      std::size_t index = 0;
      if (!read_enum(index, e.names)) return false;
      e.set(out, index);
      return true;
    }
    case 8: return std::get<8>(member).read(*this, out);
  }
  return false;
}

template <typename T>
bool FieldReader::read_object(T& out, const Table<T>& table) {
  auto k = r_.peek();
  if (!k) return false;
  const std::size_t n = table.fields.size();
  if (*k == Kind::Object) {
    if (!r_.begin_object()) return false;
    out = table.defaults();
    std::bitset<kMaxFields> seen;
    std::string key;
    while (r_.next_key(key)) {
      const std::optional<std::size_t> index = field_index(table, key);
      if (!index) {
        if (!r_.skip_value()) return false;
        continue;
      }
      // Reported before the ":" is read, past the white space after the key.
      if (seen[*index]) return fail_at("duplicate field `" + key + "`", skip_ws(r_.offset()));
      seen[*index] = true;
      if (!read_field(out, table.fields[*index].member)) return false;
    }
    return !failed();
  }
  if (*k == Kind::Array && table.array_form) {
    if (!r_.begin_array()) return false;
    out = table.defaults();
    for (std::size_t i = 0; i < n; ++i) {
      if (!r_.next_element()) return !failed();
      if (!read_field(out, table.fields[i].member)) return false;
    }
    return r_.end_array();
  }
  return fail_type(*k, table.expected);
}

// ---- writing

// Appends every field of `in` as an entry of the open object.
template <typename T>
void write_fields_pretty(PrettyWriter& w, const T& in, const Table<T>& table) {
  for (const Field<T>& f : table.fields) {
    pretty_key(w, f.name);
    const Member<T>& m = f.member;
    switch (m.index()) {
      case 0: pretty_bool(w, in.*std::get<0>(m)); break;
      case 1: pretty_unsigned(w, in.*std::get<1>(m)); break;
      case 2: pretty_unsigned(w, in.*std::get<2>(m)); break;
      case 3: pretty_unsigned(w, in.*std::get<3>(m)); break;
      case 4: pretty_double(w, in.*std::get<4>(m)); break;
      case 5: pretty_string(w, in.*std::get<5>(m)); break;
      case 6: pretty_string_list(w, in.*std::get<6>(m)); break;
      case 7: {
        const Enumeration<T>& e = std::get<7>(m);
        pretty_string(w, e.names[e.get(in)]);
        break;
      }
      case 8: std::get<8>(m).pretty(w, in); break;
    }
  }
}

template <typename T>
void write_object_pretty(PrettyWriter& w, const T& in, const Table<T>& table) {
  pretty_begin_object(w);
  write_fields_pretty(w, in, table);
  pretty_end_object(w);
}

template <typename T>
boost::json::value member_value(const T& in, const Member<T>& m) {
  switch (m.index()) {
    case 0: return in.*std::get<0>(m);
    case 1: return static_cast<std::uint64_t>(in.*std::get<1>(m));
    case 2: return static_cast<std::uint64_t>(in.*std::get<2>(m));
    case 3: return in.*std::get<3>(m);
    case 4: {
      const double d = in.*std::get<4>(m);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case 5: return boost::json::value(in.*std::get<5>(m));
    case 6: return string_array(in.*std::get<6>(m));
    case 7: {
      const Enumeration<T>& e = std::get<7>(m);
      return boost::json::value(e.names[e.get(in)]);
    }
    case 8: return std::get<8>(m).value(in);
  }
  return nullptr;
}

// The object as a JSON value, keys in table order; a number that is not finite becomes null.
template <typename T>
boost::json::value object_value(const T& in, const Table<T>& table) {
  boost::json::object o;
  o.reserve(table.fields.size());
  for (const Field<T>& f : table.fields) o.emplace(f.name, member_value(in, f.member));
  return o;
}

// Gives every number member of `out` that is not finite the value it has in `fallback`.
template <typename T>
void replace_non_finite(T& out, const T& fallback, const Table<T>& table) {
  for (const Field<T>& f : table.fields) {
    if (const auto* m = std::get_if<double T::*>(&f.member)) {
      if (!std::isfinite(out.**m)) out.** m = fallback.**m;
    }
  }
}

// ---- table entries for enumerations and nested objects

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <auto M>
constexpr Enumeration<typename MemberOf<decltype(M)>::Class> enumeration(
    std::span<const std::string_view> names) {
  using C = typename MemberOf<decltype(M)>::Class;
  using V = typename MemberOf<decltype(M)>::Value;
  return {names, [](const C& in) { return static_cast<std::size_t>(in.*M); },
          [](C& out, std::size_t index) { out.*M = static_cast<V>(index); }};
}

// A member that is an object of its own, read and written by its table `Nested`.
template <auto M, const auto& Nested>
constexpr Custom<typename MemberOf<decltype(M)>::Class> object() {
  using C = typename MemberOf<decltype(M)>::Class;
  return {[](FieldReader& r, C& out) { return r.read_object(out.*M, Nested); },
          [](PrettyWriter& w, const C& in) { write_object_pretty(w, in.*M, Nested); },
          [](const C& in) { return object_value(in.*M, Nested); }};
}

}  // namespace mirq::json
