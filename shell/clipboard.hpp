// Threads: read_text(), write_text() and copy_with_auto_clear() are called off the main thread
// (a shortcut's thread, the blocking pool) and wait for the main thread, which alone touches the
// GTK clipboard; the wait gives up when the main loop ends. read_text() also gives up once the
// owner has been silent for kReadWait: the main thread's X event filter marks, in an atomic, when
// the owner was last heard, and the waiting thread reads it. mask_clipboard() and
// unmask_clipboard() run the engine on the calling thread, never on the main thread.
//
// The clipboard actions: masking and unmasking the clipboard's text, and the copy of one vault
// value that offers the password-manager hint and is cleared 30 s later when nothing replaced it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/engine/app.hpp"

namespace mirq::shell::clipboard {

inline constexpr std::string_view kNoText = "The clipboard has no text.";
// The target clipboard managers read to keep a copied secret out of their history.
inline constexpr std::string_view kSecretHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::chrono::seconds kClearAfter{30};
// How long a read waits for the clipboard's owner to answer, or to send the next chunk of a large
// text, before it gives up on an owner that never answers.
inline constexpr std::chrono::seconds kReadWait{10};

// The clipboard's text, or the error kNoText (also when it is empty or holds no text).
struct ReadResult {
  std::optional<std::string> text;
  std::string error;
};
ReadResult read_text();

// Puts `text` on the clipboard; the error "Couldn't write the clipboard: {}" when it could not.
std::optional<std::string> write_text(std::string text);

// Writes `text` offered as a secret and counts the copy in one main-thread task, then clears the
// clipboard kClearAfter later unless another copy followed or the clipboard no longer holds the
// text. Never offered to a clipboard manager for keeping after Mirq quits.
std::optional<std::string> copy_with_auto_clear(std::string text);

// The count of values masked (restored) and written back, or the error text.
struct ActionResult {
  std::optional<std::uint64_t> count;
  std::string error;
};
ActionResult mask_clipboard(const engine::AppHandle& app);
// The restored text is written as copy_with_auto_clear writes a vault value.
ActionResult unmask_clipboard(const engine::AppHandle& app);

}  // namespace mirq::shell::clipboard
