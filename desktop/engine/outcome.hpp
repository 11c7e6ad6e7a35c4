// A value or the error that stands in its place: the one result shape of the calls that ask a
// model (the chat's sentences for the user, the local model's ScanError) and of the file
// sanitiser that uses the chat's.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace mirq::engine::outcome {

// The sentence for the user that stands in place of a value. A failing return hands a text error
// over wrapped in it, so that the error is never taken for a value that is a text too.
struct Failed {
  std::string text;
};

// A value, or the error that stands in its place. A failing return hands over the error itself,
// or Failed when the error is a text.
template <class T, class E>
struct Outcome {
  using Failure = std::conditional_t<std::is_same_v<E, std::string>, Failed, E>;

  std::optional<T> value;
  E error;
  Outcome(T v) : value(std::move(v)) {}                  // NOLINT: implicit by design
  Outcome(Failure f) : error(error_of(std::move(f))) {}  // NOLINT
  explicit operator bool() const { return value.has_value(); }

 private:
  static E error_of(Failure&& f) {
    if constexpr (std::is_same_v<Failure, Failed>) {
      return std::move(f.text);
    } else {
      return std::move(f);
    }
  }
};

}  // namespace mirq::engine::outcome
