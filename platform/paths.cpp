/*
 * Resolves symbolic links in an absolute path one component at a time with lstat and readlink, and
 * looks up home folders with getpwnam_r. resolve_links keeps a stack of components still to visit.
 * A link's target components are pushed on top, so they are walked before whatever followed the
 * link, and an absolute target restarts from the root. Once a component is missing, the remaining
 * components are appended unchanged.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <climits>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirq::platform {

namespace {

// Every link followed counts toward this limit, including links met inside targets; the 41st link
// makes the call fail.
constexpr int kMaxLinks = 40;  // as the kernel allows

// Pushes the components of `path` so that the first one is taken next.
void push_components(std::vector<std::string>& todo, std::string_view path) {
  // Empty components are dropped. Example: "/a//b/" yields "a" and "b", and pushing them reversed
  // leaves "a" on top of the stack.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
  // One byte beyond st_size is allocated, so a target that grew since lstat fills the buffer and
  // is refused rather than truncated.
  std::string target(size_hint > 0 && size_hint < PATH_MAX ? size_hint + 1 : PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

std::optional<std::string> resolve_links(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.size() > PATH_MAX) return std::nullopt;
  std::vector<std::string> todo;
  push_components(todo, path);
  std::string done;    // the resolved part; empty is the root
  bool exists = true;  // past a missing component the rest is only appended
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    // ".." is applied only while the path exists. Example: with /tmp present but x missing,
    // /tmp/x/../y stays /tmp/x/../y.
    if (part == ".." && exists) {
      // At the root, done is empty and stays empty, so "/.." resolves to "/".
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    std::string candidate = done + "/" + part;
    if (!exists) {
      done = std::move(candidate);
      continue;
    }
    struct stat st {};
    if (lstat(candidate.c_str(), &st) != 0) {
      exists = false;
      done = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::optional<std::string> target = read_link(candidate, static_cast<std::size_t>(st.st_size));
    // A link that cannot be read is treated like a missing component: it is kept as written, and
    // so is everything after it.
    if (!target) {
      exists = false;
      done = std::move(candidate);
      continue;
    }
    if (target->starts_with('/')) done.clear();
    push_components(todo, *target);
  }
  return done.empty() ? std::string("/") : done;
}

std::optional<std::string> user_home_dir(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string user(name);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // On ERANGE the buffer doubles until it reaches 1 MiB. An ERANGE past that size falls through
    // and is returned as a failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A home folder that is not absolute is refused in the same way as an unknown user.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
      return std::nullopt;
    }
    return std::string(pw.pw_dir);
  }
}

}  // namespace mirq::platform
