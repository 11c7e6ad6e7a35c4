#include "core/stream.hpp"

#include <iterator>

#include "core/ascii.hpp"
#include "core/mask.hpp"
#include "core/placeholder.hpp"

namespace mirq::stream {

namespace {

bool is_key_char(char c) { return ascii::is_upper(c) || ascii::is_digit(c) || c == '_'; }

// Whether the rest of the buffer from an offset holding "{" may still grow into a placeholder.
bool may_become_placeholder(std::string_view rest) {
  if (rest == "{") return true;
  if (rest.size() < 2 || rest[0] != '{' || rest[1] != '{') return false;
  std::string_view inner = rest.substr(2);
  if (inner.find("}}") != std::string_view::npos) return false;
  if (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
  while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
  if (inner.empty()) return true;
  std::size_t run = 0;
  while (run < inner.size() && is_key_char(inner[run])) ++run;
  // A key still being written, or complete and waiting for its braces.
  if (run == inner.size()) return ascii::is_upper(inner.front());
  // A complete key followed by blanks before the closing braces.
  std::string_view tail = inner.substr(run);
  if (tail.find_first_not_of(' ') != std::string_view::npos) return false;
  return placeholder::parse_placeholder_key(inner.substr(0, run)).has_value();
}

// Where the held-back tail of the buffer begins; the buffer's length when nothing is held.
std::size_t hold_back_point(std::string_view buffer) {
  const std::size_t from = buffer.size() > kHoldBackBytes ? buffer.size() - kHoldBackBytes : 0;
  for (std::size_t p = buffer.find('{', from); p != std::string_view::npos;
       p = buffer.find('{', p + 1)) {
    if (may_become_placeholder(buffer.substr(p))) return p;
  }
  return buffer.size();
}

}  // namespace

std::string unmask_push(UnmaskState& state, const vault::Vault& vault, std::string_view chunk) {
  std::string released;
  if (state.pending.empty()) {
    const std::size_t p = hold_back_point(chunk);
    state.pending.assign(chunk.substr(p));
    chunk = chunk.substr(0, p);
    if (chunk.find("{{") == std::string_view::npos) return std::string(chunk);
    released.assign(chunk);
  } else {
    std::string buffer = std::move(state.pending);
    buffer.append(chunk);
    const std::size_t p = hold_back_point(buffer);
    state.pending.assign(buffer, p);
    buffer.resize(p);
    released = std::move(buffer);
  }
  mask::RestoreResult restored = mask::restore_text(vault, released);
  state.keys.insert(state.keys.end(), std::make_move_iterator(restored.keys.begin()),
                    std::make_move_iterator(restored.keys.end()));
  return std::move(restored.text);
}

}  // namespace mirq::stream
