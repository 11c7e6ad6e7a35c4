// The page commands that act on windows, one row each: its name, mode, the state it takes, its
// arguments and its body. The bodies are the windowed shell's, which this layer cannot name, so
// the rows are written over a `Bodies` type whose `body<"name">` is the body of that command: the
// dispatcher reads them over bodies that hand the call to the shell (window_command), the shell
// over its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "desktop/commands/commands_internal.hpp"

namespace mirq::commands {

// A command's name as a template argument.
template <std::size_t N>
struct CommandName {
  char text[N]{};
  constexpr CommandName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

inline constexpr std::size_t kMostWindowArgs = 4;

template <class Bodies>
struct WindowRow {
  std::string_view name;
  Mode mode;
  unsigned state;
  std::array<ArgSpec, kMostWindowArgs> arg_list{};
  std::size_t arg_count = 0;
  typename Bodies::Body body;

  constexpr std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
};

template <class Bodies, CommandName Name>
constexpr WindowRow<Bodies> window_row(Mode mode, unsigned state,
                                       std::initializer_list<ArgSpec> args = {}) {
  WindowRow<Bodies> row{Name.view(), mode, state, {}, args.size(), Bodies::template body<Name>};
  std::copy(args.begin(), args.end(), row.arg_list.begin());
  return row;
}

// clang-format off
template <class Bodies>
inline constexpr WindowRow<Bodies> WINDOW_ROWS[] = {
  window_row<Bodies, "set_collapsed">(Mode::sync, kShared | kApp, {{"collapsed", ArgKind::boolean}}),
  window_row<Bodies, "set_island_rect">(Mode::sync, kShared | kApp,
                                        {{"x", ArgKind::number}, {"y", ArgKind::number},
                                         {"width", ArgKind::number}, {"height", ArgKind::number}}),
  window_row<Bodies, "focus_window">(Mode::sync, kApp, {{"focused", ArgKind::boolean}}),
  window_row<Bodies, "reposition">(Mode::sync, kShared | kApp),
  window_row<Bodies, "island_drag">(Mode::sync, kShared | kApp,
                                    {{"phase", ArgKind::text}, {"dx", ArgKind::number}}),
  window_row<Bodies, "reset_island_position">(Mode::sync, kShared | kApp),
  window_row<Bodies, "open_url">(Mode::sync, kNoState, {{"url", ArgKind::text}}),
  window_row<Bodies, "open_in_vscode">(Mode::sync, kNoState, {{"path", ArgKind::text, true}}),
  window_row<Bodies, "open_file">(Mode::sync, kNoState,
                                  {{"path", ArgKind::text}, {"cwd", ArgKind::text, true}}),
  window_row<Bodies, "focus_terminal">(Mode::sync, kTerminals | kApp,
                                       {{"sessionId", ArgKind::text, true},
                                        {"cwd", ArgKind::text, true}}),
  window_row<Bodies, "open_settings_window">(Mode::sync, kApp),
  window_row<Bodies, "audit_open_folder">(Mode::sync, kNoState),
  window_row<Bodies, "reveal_path">(Mode::sync, kNoState, {{"path", ArgKind::text}}),
  window_row<Bodies, "clipboard_mask">(Mode::async, kApp),
  window_row<Bodies, "clipboard_unmask">(Mode::async, kApp),
};
// clang-format on

// The dispatcher's bodies for the rows: every one hands its call to the shell.
struct HandToShell {
  using Body = commands::Body;
  template <CommandName Name>
  static constexpr Body body = window_command;
};

}  // namespace mirq::commands
