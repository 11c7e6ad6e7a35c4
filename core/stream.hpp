// Unmasking of a text that arrives in chunks: whatever may still become a placeholder is held
// back, everything before it is released with its placeholders restored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"

namespace mirq::stream {

// A held-back tail never exceeds this; it covers an unfinished placeholder of the longest key.
inline constexpr std::size_t kHoldBackBytes = 48;

// The state of one stream, kept by the caller.
struct UnmaskState {
  std::string pending;            // the tail held back because it may start a placeholder
  std::vector<std::string> keys;  // every key put back so far, duplicates kept
};

// Appends the chunk, releases and unmasks what can no longer become part of a placeholder and
// returns it (empty when everything is held back). The caller flushes `pending` at the end with
// mask::restore_text.
std::string unmask_push(UnmaskState& state, const vault::Vault& vault, std::string_view chunk);

}  // namespace mirq::stream
