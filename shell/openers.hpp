// The page commands that reach outside Mirq: a web link in the default browser, a folder or a file
// in Visual Studio Code, a folder in the file manager, and the terminal an agent session runs in.
// Programs are started without a shell and never waited for (their answers only tell the page
// whether to try a fallback); `xdg-open` stands for the file manager and the browser, and both it
// and `code` are looked up on PATH. Only focus_terminal logs.
//
// Threads: the main thread (the rows are synchronous). focus_terminal holds the terminal table's
// lock only while it picks the session's process, and waits at most 200 ms for the window manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "platform/x11_windows.hpp"

namespace mirq::shell::openers {

// The bodies, by the command's name (the window shell's table names them).
commands::CommandResult open_url(const commands::WindowCall& call);
commands::CommandResult open_in_vscode(const commands::WindowCall& call);
commands::CommandResult open_file(const commands::WindowCall& call);
commands::CommandResult reveal_path(const commands::WindowCall& call);
commands::CommandResult audit_open_folder(const commands::WindowCall& call);
commands::CommandResult focus_terminal(const commands::WindowCall& call);

// What the bodies decide, apart from the files and programs they look at.

// A link the browser may open: it starts with "http://" or "https://", exactly.
bool is_web_link(std::string_view url);

// `folder` (canonical) is the workspace of `file` (canonical): its components lead the file's,
// compared exactly, and the file has more of them.
bool is_workspace_of(std::string_view folder, std::string_view file);

// The window focus_terminal brings to the front: the first whose title, in lower case, holds the
// last folder name of `cwd` in lower case; else the first. `windows` is not empty.
std::size_t choose_window(const std::vector<mirq::platform::X11Window>& windows,
                          std::optional<std::string_view> cwd);

}  // namespace mirq::shell::openers
