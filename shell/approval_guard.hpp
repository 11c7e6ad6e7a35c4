// Threads: the main thread only; the shell's command side posts or waits there.
//
// What the island knows of an approval that the page cannot tell it: which device pressed on the
// island last (outside automation mode only input the X server does not mark as synthetic
// approves: xdotool and the like press through XTEST devices) and whether another window lies
// over the card (the X stacking order, and other clients' windows inside the island's own). While
// a card shows, the cover is looked at every kCoverCheck and the page hears "card-covered"
// {covered} on each change.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/island.hpp"

namespace mirq::shell::approval_guard {

inline constexpr std::string_view kSyntheticIgnored = "approval: synthetic input ignored";
inline constexpr std::string_view kCoveredRefused =
    "approval: allow refused while another window covers the card";
inline constexpr std::chrono::milliseconds kCoverCheck{120};
// A card the page never answered is watched no longer than the relay holds its request.
inline constexpr std::chrono::seconds kShownAtMost{120};

class Guard {
 public:
  // `judge_input`: false in automation mode, where the tests' synthetic input approves.
  Guard(std::shared_ptr<island::Island> island, bool judge_input);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The card of `id` shows: the island comes to the top and its cover is watched.
  void card_shown(const std::string& id);
  void card_done(const std::string& id);
  // The log line of an allow that must not count now, or none.
  std::optional<std::string> refuse_allow(bool guarded);

  // Whether a mapped window above the island, or another client's window inside it, overlaps
  // the card (also when the window tree cannot be read).
  bool covered();

 private:
  static gboolean on_press(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_tick(gpointer self);
  void check_cover();

  std::shared_ptr<island::Island> island_;
  bool judge_input_;
  // Whether the island's last button or key press came from a person's device; none seen yet
  // counts as not.
  bool last_press_genuine_ = false;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> shown_;
  guint timer_ = 0;
  std::optional<bool> covered_sent_;
};

}  // namespace mirq::shell::approval_guard
