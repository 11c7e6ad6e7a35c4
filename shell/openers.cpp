/*
 * Implements the window commands that open links, folders and files in outside programs and bring
 * a session's terminal window to the front. The path commands check their argument with stat
 * before starting anything. Programs found on PATH are started detached, and success(true/false)
 * tells whether the preferred program ran. When it did not, open_in_vscode and open_file hand a
 * folder to xdg-open. The pure helpers is_web_link, is_workspace_of and choose_window hold the
 * decisions, and focus_terminal goes from session to process id to X11 windows.
 */
#include "shell/openers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/unicode.hpp"
#include "desktop/relay/terminal.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/process.hpp"

namespace mirq::shell::openers {
namespace {

using commands::CommandResult;

constexpr std::string_view kNoTerminal =
    "open terminal: no window for this session \u2014 opening the folder instead";
// How long the window manager gets to make the terminal the active window.
constexpr std::chrono::milliseconds kActivationWait{200};

// Only a leading slash counts, so the empty string and relative paths are rejected, and the
// commands that check this never resolve a path against the process's working directory.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The kind of what `path` names, links followed.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> canonical(const std::string& path) {
  // realpath resolves links and dot components into a buffer it allocates, which the unique_ptr
  // frees with std::free; the result is none when the path does not resolve.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The folder holding `path` (absolute): "/" for a name at the top; none for "/" itself.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Example: "/a/b/" is trimmed to "/a/b", rfind finds index 2 and the parent is "/a"; "/x" leaves
  // an empty parent, returned as "/".
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  // A path with no slash at all has no parent here.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

// Splits on '/' and skips empty parts, so "/a//b/" gives {"a", "b"}; doubled and trailing slashes
// then do not affect is_workspace_of.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Starts the program found on PATH with `args`; false when it is missing or did not start.
bool start(std::string_view program, std::vector<std::string> args) {
  std::optional<std::string> path = mirq::platform::find_program(program);
  if (!path) return false;
  // The program's full path becomes the first argument, ahead of the caller's arguments.
  args.insert(args.begin(), std::move(*path));
  return mirq::platform::spawn_detached(args);
}

// The file manager (and the browser): whatever xdg-open hands the path or link to.
void open_with_desktop(const std::string& target) { start("xdg-open", {target}); }

}  // namespace

CommandResult open_url(const commands::WindowCall& call) {
  // A link that is not http or https is ignored, and the command still succeeds, so the page sees
  // no difference.
  if (is_web_link(call.text("url"))) open_with_desktop(call.text("url"));
  return CommandResult::success();
}

CommandResult open_in_vscode(const commands::WindowCall& call) {
  const std::string* folder = call.optional_text("path");
  // An empty path counts as no path, and code then starts without a folder.
  if (folder && folder->empty()) folder = nullptr;
  // A given path that is not an existing absolute folder fails without starting anything.
  if (folder && !(is_absolute(*folder) && is_folder(*folder))) {
    return CommandResult::success(false);
  }
  std::vector<std::string> args;
  if (folder) args.push_back(*folder);
  if (start("code", std::move(args))) return CommandResult::success(true);
  // When code cannot start, the folder still opens in the file manager, but the answer stays
  // false.
  if (folder) open_with_desktop(*folder);
  return CommandResult::success(false);
}

CommandResult open_file(const commands::WindowCall& call) {
  const std::string& path = call.text("path");
  if (!is_absolute(path) || !is_file(path)) return CommandResult::success(false);
  if (std::optional<std::string> code = mirq::platform::find_program("code")) {
    // By default code reuses its window. The trimmed cwd becomes the workspace argument only when
    // the canonical file lies strictly inside the canonical folder, with links resolved on both
    // sides.
    std::string workspace = "--reuse-window";
    if (const std::string* cwd = call.optional_text("cwd")) {
      const std::string trimmed(mirq::unicode::trim_white_space(*cwd));
      if (is_absolute(trimmed) && is_folder(trimmed)) {
        const std::optional<std::string> file = canonical(path);
        const std::optional<std::string> folder = canonical(trimmed);
        if (file && folder && is_workspace_of(*folder, *file)) workspace = trimmed;
      }
    }
    if (mirq::platform::spawn_detached({*code, workspace, "--goto", path})) {
      return CommandResult::success(true);
    }
  }
  // Fallback, also reached when code is found but fails to start: the file's folder in the file
  // manager.
  if (std::optional<std::string> parent = parent_of(path)) open_with_desktop(*parent);
  return CommandResult::success(false);
}

CommandResult reveal_path(const commands::WindowCall& call) {
  const std::string& path = call.text("path");
  if (!is_absolute(path) || !exists(path)) return CommandResult::success();
  if (is_folder(path)) {
    open_with_desktop(path);
  } else {
    // A file is shown by opening its containing folder; value_or keeps the path itself when no
    // parent can be taken.
    open_with_desktop(parent_of(path).value_or(path));
  }
  return CommandResult::success();
}

CommandResult audit_open_folder(const commands::WindowCall&) {
  const std::optional<std::string> audit = stores::folders::audit_path();
  const std::optional<std::string> folder = audit ? parent_of(*audit) : std::nullopt;
  if (!folder) return CommandResult::success();
  // The folder is made private before xdg-open is asked to show it.
  stores::folders::make_private_dirs(*folder);
  open_with_desktop(*folder);
  return CommandResult::success();
}

namespace {

// Every step that finds nothing gives false: no terminal table, no process for the session (a
// missing sessionId is passed as none), no X11 window of that process, or an activation that fails
// within kActivationWait.
bool bring_terminal_forward(const commands::WindowCall& call) {
  if (!call.terminals()) return false;
  const std::string* session = call.optional_text("sessionId");
  const std::optional<std::uint32_t> pid = relay::terminal::session_terminal_pid(
      *call.terminals(), relay::terminal::desktop_system(),
      session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (!pid) return false;
  const std::vector<mirq::platform::X11Window> windows = mirq::platform::x11_windows_of_pid(*pid);
  if (windows.empty()) return false;
  const std::string* cwd = call.optional_text("cwd");
  const std::size_t chosen =
      choose_window(windows, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
  return mirq::platform::x11_activate_window(windows[chosen].id, kActivationWait);
}

}  // namespace

CommandResult focus_terminal(const commands::WindowCall& call) {
  if (bring_terminal_forward(call)) return CommandResult::success(true);
  // Only the failure is logged; the page then gets false.
  stores::applog::append_app_log(kNoTerminal);
  return CommandResult::success(false);
}

bool is_web_link(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

bool is_workspace_of(std::string_view folder, std::string_view file) {
  const std::vector<std::string_view> outer = components(folder);
  const std::vector<std::string_view> inner = components(file);
  // The file must have more components than the folder, so a folder is never its own workspace.
  // Example: "/home/u/p" and "/home/u/p/src/a.c" give 3 and 5 components whose first three match,
  // so the result is true. "/home/u/pro/x" differs at "pro", so a plain string prefix would not be
  // enough.
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

std::size_t choose_window(const std::vector<mirq::platform::X11Window>& windows,
                          std::optional<std::string_view> cwd) {
  if (!cwd) return 0;
  std::string_view name = mirq::unicode::trim_white_space(*cwd);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (const std::size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  const std::string wanted = mirq::unicode::to_lower(name);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // A plain lower-case substring match: "proj" also matches a title holding "project". An empty
    // name (from cwd "/") matches at once, giving the first window.
    if (mirq::unicode::to_lower(windows[i].title).find(wanted) != std::string::npos) return i;
  }
  return 0;
}

}  // namespace mirq::shell::openers
