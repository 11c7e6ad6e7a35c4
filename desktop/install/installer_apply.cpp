// The JSON edit of Claude Code's settings, the apply that writes it, install-state.json and the
// hand-over of a previous model endpoint to the gateway.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/json/array.hpp>

#include "core/ascii.hpp"
#include "core/gateway_url.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/install/installer.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace mirq::install::installer {
namespace {

namespace json = boost::json;
using stores::install_state::GatewayState;
using stores::install_state::InstallState;

// The separator used in every refusal text: a space, an em dash, a space.
constexpr std::string_view kDash = " \u2014 ";

// Refusal when a member the edit must enter holds another JSON type: apply_hooks_edit returns this
// text, and the edited copy is dropped unwritten.
std::string not_object(std::string_view name) {
  return "\"" + std::string(name) + "\" in settings.json isn't an object" + std::string(kDash) +
         "Mirq won't touch it.";
}
// The same refusal for a member that must be an array, either an event's hook groups or
// permissions.deny.
std::string not_list(std::string_view name) {
  return "\"" + std::string(name) + "\" in settings.json isn't a list" + std::string(kDash) +
         "Mirq won't touch it.";
}

// RFC 6901: "~" as "~0", "/" as "~1".
std::string pointer_part(std::string_view key) {
  std::string out;
  // Each character is escaped on its own, so a key "~1" becomes "~01" and is not read back as an
  // escaped slash; "a/b" becomes "a~1b".
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// An exact, case-sensitive match against the whole string.
bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// Keeps created, addedEnv and denyRules free of repeats when an apply runs again over an earlier
// install state.
void add_once(std::vector<std::string>& list, std::string_view s) {
  if (!has(list, s)) list.emplace_back(s);
}
// Removes every copy of `s`, not just the first.
void drop(std::vector<std::string>& list, std::string_view s) { std::erase(list, std::string(s)); }

bool is_empty_container(const json::value& v) {
  // Only {} and [] count as empty; null, "" or 0 are never pruned.
  return (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty());
}

// The pruning rule for member `key` of `parent`.
void prune(json::object& parent, std::string_view key, const std::string& pointer,
           InstallState& state, bool have_state, bool we_emptied) {
  // An empty member goes only when the install state records creating it (its pointer is in
  // created), or, with no install state at all, when this edit emptied it. Example: "/hooks/Stop"
  // in created and the array now [] means it is erased; a user's own empty "hooks": {} that is not
  // in created stays.
  if (const json::value* v = parent.if_contains(key); v && is_empty_container(*v)) {
    if (has(state.created, pointer) || (!have_state && we_emptied)) parent.stable_erase(key);
  }
  // Once the member is gone, whether erased here or earlier by the user, its pointer leaves
  // created. A member the user later makes at that path is then not pruned as ours.
  if (!parent.contains(key)) drop(state.created, pointer);
}

json::object our_group(const HookSpec& entry) {
  // Builds {"hooks":[{"type":"command","command":…,"timeout":N}]}: one group per event, with no
  // other keys.
  json::object hook;
  hook["type"] = "command";
  hook["command"] = entry.command;
  hook["timeout"] = entry.timeout;
  json::array hooks;
  hooks.emplace_back(std::move(hook));
  json::object group;
  group["hooks"] = std::move(hooks);
  return group;
}

bool command_is_ours(const json::value& hook) {
  // A hook is ours when its command string contains "mirq-hook" anywhere; a hook that is not an
  // object, or a command that is not a string, is never ours.
  const json::object* h = hook.if_object();
  if (!h) return false;
  const json::value* command = h->if_contains("command");
  return command && command->is_string() &&
         std::string_view(command->get_string()).find("mirq-hook") != std::string_view::npos;
}

// Takes our hook objects out of every group of `groups`; a group left without hooks by this goes.
// A group that also holds another tool's hook keeps it: dropping the whole group would take the
// user's own hook with ours. True when anything was removed.
bool remove_ours(json::array& groups) {
  // When agent_settings finds no group of ours, the array is left as it is and false is returned.
  // The caller then does not count the event as emptied.
  if (std::none_of(groups.begin(), groups.end(), stores::agent_settings::hook_entry_is_ours))
    return false;
  bool removed = false;
  json::array kept;
  kept.reserve(groups.size());
  for (json::value& group : groups) {
    if (!stores::agent_settings::hook_entry_is_ours(group)) {
      kept.push_back(std::move(group));
      continue;
    }
    // at() and get_array() throw if a group judged ours lacks a "hooks" array.
    json::array& hooks = group.get_object().at("hooks").get_array();
    json::array rest;
    for (json::value& h : hooks) {
      if (!command_is_ours(h)) rest.push_back(std::move(h));
    }
    // Set for each group judged ours, even when none of its hooks matched command_is_ours and it
    // is kept whole.
    removed = true;
    // A group that held only our hooks is dropped, along with any other key it had.
    if (rest.empty()) continue;
    hooks = std::move(rest);
    kept.push_back(std::move(group));
  }
  groups = std::move(kept);
  return removed;
}

std::optional<std::string> edit_hooks(json::object& settings, InstallState& st, bool have_state,
                                      const InstallOptions& options, const InstallPlan& plan) {
  // The result is a refusal text, or none when the copy was edited. `st` records what was created,
  // so a later uninstall can prune it.
  json::value* hooks_value = settings.if_contains("hooks");
  if (hooks_value && !hooks_value->is_object()) return not_object("hooks");
  // With no "hooks" member, there is nothing to remove. When hooks are wanted, the whole object is
  // built from the plan, and "/hooks" and each "/hooks/{event}" are recorded as created.
  if (!hooks_value) {
    if (!options.hooks) return std::nullopt;
    json::object hooks;
    add_once(st.created, "/hooks");
    for (const HookSpec& entry : plan.hooks) {
      json::array groups;
      groups.emplace_back(our_group(entry));
      hooks[entry.event] = std::move(groups);
      add_once(st.created, "/hooks/" + pointer_part(entry.event));
    }
    settings["hooks"] = std::move(hooks);
    return std::nullopt;
  }
  json::object& hooks = hooks_value->get_object();
  std::vector<std::string> emptied;
  // Our old entries leave every event first, so an apply run again replaces them instead of
  // doubling them. Events whose list this empties are noted for pruning when there is no install
  // state.
  for (auto& event : hooks) {
    json::array* groups = event.value().if_array();
    // Values that are not arrays, and lists already empty, are passed over; an empty list not
    // emptied here never counts as emptied.
    if (!groups || groups->empty()) continue;
    if (remove_ours(*groups) && groups->empty()) emptied.emplace_back(event.key());
  }
  // Install: one group is appended after the user's groups in each event's list. A missing event
  // gets a new array that is recorded as created.
  if (options.hooks) {
    for (const HookSpec& entry : plan.hooks) {
      json::value* groups = hooks.if_contains(entry.event);
      if (!groups) {
        groups = &(hooks[entry.event] = json::array());
        add_once(st.created, "/hooks/" + pointer_part(entry.event));
      }
      // The refusal comes with the copy partly edited; apply_hooks_edit returns only the error, so
      // nothing is written.
      if (!groups->is_array()) return not_list("hooks." + entry.event);
      groups->get_array().emplace_back(our_group(entry));
    }
    return std::nullopt;
  }
  // The keys are copied first because prune's stable_erase changes the object being walked.
  std::vector<std::string> keys;
  keys.reserve(hooks.size());
  for (const auto& event : hooks) keys.emplace_back(event.key());
  for (const std::string& key : keys) {
    prune(hooks, key, "/hooks/" + pointer_part(key), st, have_state, has(emptied, key));
  }
  // The hooks object goes too when it is empty and recorded as created, or, with no state, when
  // this edit emptied any event.
  prune(settings, "hooks", "/hooks", st, have_state, !emptied.empty());
  return std::nullopt;
}

std::optional<std::string> edit_gateway(json::object& settings, InstallState& st, bool have_state,
                                        const InstallOptions& options, const InstallPlan& plan,
                                        std::optional<std::string>& upstream) {
  // ANTHROPIC_BASE_URL is pointed at the gateway or restored. GatewayState records the URL
  // written, the value it replaced and the env keys it added; `upstream` receives that replaced
  // value.
  constexpr std::string_view kVar = "ANTHROPIC_BASE_URL";
  // Each of these is set to "1" only when absent and is recorded in addedEnv. Uninstall removes
  // only those still holding "1".
  constexpr std::string_view kAdded[] = {"DISABLE_BUG_COMMAND", "DISABLE_ERROR_REPORTING"};
  if (options.gateway) {
    const std::string url(mirq::ascii::trim_spaces(plan.gateway_url));
    // build_install_plan leaves gateway_url empty unless the gateway is wanted; an empty or blank
    // URL refuses the install.
    if (url.find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::string(
          "The Mirq gateway isn't available, so Claude Code can't be pointed at "
          "it yet.");
    }
    json::value* env_value = settings.if_contains("env");
    if (!env_value) {
      // A missing env is created and recorded as created.
      env_value = &(settings["env"] = json::object());
      add_once(st.created, "/env");
    }
    if (!env_value->is_object()) return not_object("env");
    json::object& env = env_value->get_object();
    std::optional<std::string> current;
    if (const json::value* v = env.if_contains(kVar); v && v->is_string()) {
      current = std::string(v->get_string());
    }
    GatewayState g = st.gateway.value_or(GatewayState{});
    // A value the user set becomes `previous` when it differs from the URL written, from the URL
    // recorded before, and is not a gateway URL; it is then handed over and restored on uninstall.
    // When our own URL already stands, a recorded previous is kept. With no recorded URL, previous
    // is cleared.
    if (current && *current != url && *current != g.url &&
        !mirq::gateway_url::is_gateway_url(*current)) {
      g.previous = current;
    } else if (g.url.empty()) {
      g.previous.reset();
    }
    g.url = url;
    env[kVar] = url;
    for (std::string_view name : kAdded) {
      if (env.contains(name)) continue;
      env[name] = "1";
      add_once(g.addedEnv, name);
    }
    // Handed over on every apply, not only when it changes; hand_over_upstream saves gateway.json
    // only when it differs.
    upstream = g.previous;
    st.gateway = std::move(g);
    return std::nullopt;
  }
  // Uninstall: the recorded gateway state leaves the install state whatever the settings hold.
  const std::optional<GatewayState> recorded = std::move(st.gateway);
  st.gateway.reset();
  json::value* env_value = settings.if_contains("env");
  if (!env_value) return std::nullopt;
  if (!env_value->is_object()) return not_object("env");
  json::object& env = env_value->get_object();
  bool removed = false;
  if (const json::value* v = env.if_contains(kVar); v && v->is_string()) {
    const std::string_view text = v->get_string();
    // Our value is the exact recorded URL or any gateway URL. The previous endpoint is restored,
    // or the key is removed. A restore leaves env non-empty, so it does not count as a removal.
    if ((recorded && text == recorded->url) || mirq::gateway_url::is_gateway_url(text)) {
      if (recorded && recorded->previous) {
        env[kVar] = *recorded->previous;
      } else {
        env.stable_erase(kVar);
        removed = true;
      }
    }
  }
  if (recorded) {
    for (const std::string& name : recorded->addedEnv) {
      const json::value* v = env.if_contains(name);
      // A value the user changed from "1" stays.
      if (v && v->is_string() && v->get_string() == "1") {
        env.stable_erase(name);
        removed = true;
      }
    }
  }
  // env goes only when empty and created by us, or, with no state, emptied here.
  prune(settings, "env", "/env", st, have_state, removed);
  return std::nullopt;
}

std::optional<std::string> edit_deny(json::object& settings, InstallState& st, bool have_state,
                                     const InstallOptions& options, const InstallPlan& plan) {
  // Install merges the plan's rules into permissions.deny. st.denyRules lists only the rules this
  // install added.
  if (options.denyRules) {
    json::value* perms_value = settings.if_contains("permissions");
    if (!perms_value) {
      perms_value = &(settings["permissions"] = json::object());
      add_once(st.created, "/permissions");
    }
    if (!perms_value->is_object()) return not_object("permissions");
    json::object& perms = perms_value->get_object();
    json::value* deny_value = perms.if_contains("deny");
    if (!deny_value) {
      deny_value = &(perms["deny"] = json::array());
      add_once(st.created, "/permissions/deny");
    }
    if (!deny_value->is_array()) return not_list("permissions.deny");
    json::array& deny = deny_value->get_array();
    // Stale rules are ones added earlier that the plan no longer holds, for instance after a
    // pattern left the policy. Every matching string leaves deny, and the rule leaves the record.
    std::vector<std::string> stale;
    for (const std::string& rule : st.denyRules) {
      if (!has(plan.deny_rules, rule)) stale.push_back(rule);
    }
    if (!stale.empty()) {
      json::array kept;
      for (json::value& v : deny) {
        if (v.is_string() && has(stale, std::string_view(v.get_string()))) continue;
        kept.push_back(std::move(v));
      }
      deny = std::move(kept);
      for (const std::string& rule : stale) drop(st.denyRules, rule);
    }
    for (const std::string& rule : plan.deny_rules) {
      const bool present = std::any_of(deny.begin(), deny.end(), [&](const json::value& v) {
        return v.is_string() && v.get_string() == rule;
      });
      // A rule already present, such as the user's own, is not recorded, so uninstall leaves it.
      if (present) continue;
      deny.emplace_back(rule);
      add_once(st.denyRules, rule);
    }
    st.denyEnabled = true;
    return std::nullopt;
  }
  // Uninstall removes every copy of each recorded rule and clears the record, even if permissions
  // is missing.
  const std::vector<std::string> recorded = std::move(st.denyRules);
  st.denyRules.clear();
  st.denyEnabled = false;
  json::value* perms_value = settings.if_contains("permissions");
  if (!perms_value) return std::nullopt;
  if (!perms_value->is_object()) return not_object("permissions");
  json::object& perms = perms_value->get_object();
  bool removed = false;
  if (json::value* deny_value = perms.if_contains("deny")) {
    if (!deny_value->is_array()) return not_list("permissions.deny");
    json::array& deny = deny_value->get_array();
    json::array kept;
    for (json::value& v : deny) {
      if (v.is_string() && has(recorded, std::string_view(v.get_string()))) {
        removed = true;
        continue;
      }
      kept.push_back(std::move(v));
    }
    deny = std::move(kept);
    // deny and then permissions are pruned with the same `removed` flag.
    prune(perms, "deny", "/permissions/deny", st, have_state, removed);
  }
  prune(settings, "permissions", "/permissions", st, have_state, removed);
  return std::nullopt;
}

std::string folder_of(const std::string& path) {
  // Example: "settings.json" gives ".", "/x" gives "/", "/a/b/c.json" gives "/a/b".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `path` with its extension (after the last "." of the name) replaced by `extension`.
std::string with_extension(const std::string& path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  std::string stem = path;
  // A dot right after the slash starts a hidden name, not an extension. So "/h/.bashrc" becomes
  // "/h/.bashrc.ext", while "/h/.claude/settings.json" with "json.mirq-42" becomes
  // "/h/.claude/settings.json.mirq-42".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    stem = path.substr(0, dot);
  }
  return stem + "." + std::string(extension);
}

// A settings path that is a symbolic link is written through to the file it names, so the link
// the user made stays.
std::string write_target(const std::string& path) {
  struct stat st {};
  // A path that is not a link, or that lstat cannot read, is used as is. weakly_canonical follows
  // every link in the path; when it fails, the path itself is used.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

// 0, or the errno of the write or the flush to the disk.
int write_and_sync(int fd, std::string_view bytes) {
  const mirq::platform::IoResult r =
      mirq::platform::write_all(fd, bytes, mirq::platform::kNoDeadline);
  // A failed or short write gives its errno, or EIO when none was set. The fsync makes the copy
  // reach the disk before it is reported as made.
  if (r.status != mirq::platform::IoStatus::ok) return r.error != 0 ? r.error : EIO;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The copy of the original bytes, created new with mode 0600 under a free name; the name or the
// system's error.
struct Backup {
  std::string path;
  std::string error;
};
Backup write_backup(const std::string& settings_path, std::string_view bytes) {
  // backup_path is asked again on each attempt, up to 1000 times. O_EXCL makes the create fail if
  // the name was taken meanwhile, and O_NOFOLLOW refuses a link at that name.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = backup_path(settings_path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Taken between the look and the create: look again.
      if (errno == EEXIST) continue;
      return {{}, mirq::platform::errno_text(errno)};
    }
    int err = write_and_sync(fd, bytes);
    // An error from close counts only when the write succeeded. A failed copy is unlinked so that
    // no partial backup remains.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(path.c_str());
      return {{}, mirq::platform::errno_text(err)};
    }
    return {std::move(path), {}};
  }
  // After 1000 names taken in between, the failure is reported as EEXIST.
  return {{}, mirq::platform::errno_text(EEXIST)};
}

// The name of `path` with its extension replaced by `extension`: a temporary beside it.
std::string temp_name(const std::string& path, std::string_view extension) {
  const std::string temp = with_extension(path, extension);
  // Only the file name is returned. "/h/.claude/settings.json" gives "settings.json.mirq-42"; with
  // no slash, rfind gives npos, plus one wraps to 0, and the whole name is kept.
  return temp.substr(temp.rfind('/') + 1);
}

struct UrlParts {
  std::string host;  // lower case, brackets kept for IPv6
  std::optional<std::string> port;
};
UrlParts url_parts(std::string_view url) {
  UrlParts out;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string_view after = rest.substr(host.size());
  if (after.starts_with(':')) out.port = std::string(after.substr(1));
  out.host = mirq::ascii::lower(host);
  return out;
}

// Whether the settings point Claude Code at a local gateway: the URL carries the gateway's token.
bool holds_gateway_url(const json::object& settings) {
  // A missing env, a non-object env or a non-string value means no.
  const json::value* env = settings.if_contains("env");
  const json::value* url =
      env && env->is_object() ? env->get_object().if_contains("ANTHROPIC_BASE_URL") : nullptr;
  return url && url->is_string() && mirq::gateway_url::is_gateway_url(url->get_string());
}

// Takes group and other permissions off the file at `path`, a settings file left as it was that
// holds the token. Not through a link at its name, and a file put in its place meanwhile that is
// not regular is left alone.
void make_private(const std::string& path) {
  // O_NOFOLLOW makes a link at the name fail to open. O_NONBLOCK keeps a FIFO put there from
  // blocking, and the checks run on the opened descriptor.
  const mirq::platform::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 077) == 0) {
    return;
  }
  // The mode is set to 0600 exactly; a failure is only logged.
  if (::fchmod(fd.get(), 0600) != 0) {
    stores::applog::append_app_log("could not make " + path +
                                   " private: " + mirq::platform::errno_text(errno));
  }
}

// Writes the edited settings as an apply does: nothing when the text stays the same (the install
// state is saved all the same), else a backup of the bytes as read, the new text through a
// temporary beside the file, the install state, and the hand-over of a previous endpoint.
ApplyResult write_edit(const InstallPaths& paths, bool exists, std::string_view bytes,
                       const json::value& before, HooksEdit& edit) {
  // Boost.JSON's equality ignores the order of keys; the written text does not.
  const std::string text = pretty_json_text(edit.settings);
  // Decided on the edited settings, the ones about to be written.
  const bool holds_token = holds_gateway_url(edit.settings);
  // Unchanged text means no backup and no write. The file is still made private when it holds the
  // token, the state is saved and the upstream is handed over. The empty text means nothing had to
  // change.
  if (exists && text == pretty_json_text(before)) {
    if (holds_token) make_private(write_target(paths.settings));
    save_install_state(paths.state, edit.state);
    if (edit.upstream) hand_over_upstream(*edit.upstream);
    return {std::string(), {}};
  }

  // The resolved target's folder is made private when missing. A failure that leaves errno unset
  // reports ENOTDIR.
  const std::string target = write_target(paths.settings);
  const std::string target_folder = folder_of(target);
  errno = 0;
  if (!stores::folders::make_private_dirs(target_folder)) {
    return {std::nullopt, mirq::platform::errno_text(errno != 0 ? errno : ENOTDIR)};
  }
  // A file that did not exist has nothing to back up: no backup is named then.
  std::string backup;
  // The backup sits beside the settings path as named, holds the bytes as read, and is made before
  // the replace; when it fails, the settings stay as they were.
  if (exists) {
    Backup made = write_backup(paths.settings, bytes);
    if (!made.error.empty()) return {std::nullopt, "backup failed: " + made.error};
    backup = std::move(made.path);
  }
  // Settings with the gateway's token are the user's alone (0600); others keep the old mode (0600
  // for a new file).
  if (auto error = mirq::platform::replace_file(
          target, text + "\n",
          {.mode = holds_token ? std::optional<mode_t>(0600) : std::nullopt,
           .temp_name = temp_name(target, "json.mirq-" + std::to_string(::getpid()))})) {
    return {std::nullopt, "write failed: " + error->text()};
  }
  // The state is saved only after the settings are replaced. A failed save is logged inside
  // save_install_state but does not fail the apply.
  save_install_state(paths.state, edit.state);
  if (edit.upstream) hand_over_upstream(*edit.upstream);
  // The backup is returned through path_text. A file that was new gives empty text.
  return {backup.empty() ? std::string() : stores::agent_settings::path_text(backup), {}};
}

}  // namespace

EditResult apply_hooks_edit(const json::value& settings, const std::optional<InstallState>& state,
                            const InstallOptions& options, const InstallPlan& plan) {
  // Only a top-level object can be edited.
  if (!settings.is_object()) {
    return {std::nullopt, "settings.json isn't a JSON object"};
  }
  HooksEdit edit;
  // The edit works on copies, and the state version is set to 1. have_state tells a missing
  // install-state.json apart; only then does prune drop containers emptied here.
  edit.settings = settings.get_object();
  edit.state = state.value_or(InstallState{});
  edit.state.version = 1;
  const bool have_state = state.has_value();
  // The order is hooks, gateway, then deny rules. The first refusal discards the whole copy.
  if (auto refusal = edit_hooks(edit.settings, edit.state, have_state, options, plan)) {
    return {std::nullopt, std::move(*refusal)};
  }
  if (auto refusal =
          edit_gateway(edit.settings, edit.state, have_state, options, plan, edit.upstream)) {
    return {std::nullopt, std::move(*refusal)};
  }
  if (auto refusal = edit_deny(edit.settings, edit.state, have_state, options, plan)) {
    return {std::nullopt, std::move(*refusal)};
  }
  return {std::move(edit), {}};
}

std::optional<std::string> save_install_state(const std::string& path, const InstallState& state) {
  std::optional<std::string> error;
  const std::string dir = folder_of(path);
  // When make_private_dirs fails, its errno is reported; a replace_file failure gives that call's
  // text.
  if (!stores::folders::make_private_dirs(dir)) {
    error = mirq::platform::errno_text(errno);
  } else if (auto failed = mirq::platform::replace_file(
                 path, stores::install_state::install_state_to_pretty(state),
                 {.mode = 0600,
                  .temp_name = temp_name(path, "json.tmp-" + std::to_string(::getpid()))})) {
    error = failed->text();
  }
  if (error) stores::applog::append_app_log("could not save the install state: " + *error);
  return error;
}

void hand_over_upstream(std::string_view upstream) {
  // The URL is trimmed and its trailing "/" removed, so a value ending in "/" compares equal to
  // the one saved.
  std::string url(mirq::ascii::trim_spaces(upstream));
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!stores::gateway_config::is_valid_upstream(url)) return;
  const stores::gateway_config::GatewayConfig current = stores::gateway_config::current();
  const UrlParts parts = url_parts(url);
  const bool loopback = parts.host == "127.0.0.1" || parts.host == "localhost" ||
                        parts.host == "[::1]" || parts.host == "::1";
  // The gateway is never set to forward to itself. A loopback host on the gateway's current port,
  // or any URL carrying "/t/{token}" of the current config, returns without change.
  if (loopback && parts.port && *parts.port == std::to_string(current.port)) return;
  if (url.find("/t/" + current.token) != std::string::npos) return;
  {
    // The config lock is released at the end of this block, before the slot lock is taken, so the
    // two are never held together.
    std::unique_lock<std::mutex> lock = stores::gateway_config::lock_config();
    const std::optional<std::string> path = stores::gateway_config::path();
    if (path) {
      stores::gateway_config::GatewayConfig c = stores::gateway_config::load_or_create(*path);
      // gateway.json is saved only when its upstream differs.
      if (c.upstream != url) {
        c.upstream = url;
        stores::gateway_config::save(*path, c);
      }
    }
  }
  stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
  // The running gateway of this process reads its upstream from here from now on.
  if (slot.slot) slot.slot->upstream = url;
}

ApplyResult apply_install(const InstallOptions& options, std::string_view fingerprint,
                          const mirq::Policy* fallback) {
  const std::optional<InstallPaths> paths = install_state_paths();
  if (!paths) {
    return {std::nullopt, "No home folder was found, so Claude Code's settings can't be found."};
  }
  const InstallPlan plan = build_install_plan(options.gateway, options.denyRules, fallback);

  // One read: the bytes that are fingerprinted are the bytes that are parsed and backed up.
  using Status = mirq::platform::FileRead::Status;
  // A read that fails other than as missing stops the apply. A missing file is empty bytes, whose
  // fingerprint "cbf29ce484222325" matches a preview of a missing file.
  mirq::platform::FileRead file = mirq::platform::read_regular_file(paths->settings);
  if (file.status != Status::ok && file.status != Status::missing) {
    return {std::nullopt, "Can't read " + paths->settings + ": " + file.error};
  }
  const bool exists = file.status == Status::ok;
  const std::string_view bytes = exists ? std::string_view(file.data) : "";
  stores::agent_settings::JsonObjectRead read =
      stores::agent_settings::json_object_from_bytes(paths->settings, bytes);
  if (!read.object) return {std::nullopt, std::move(read.error)};
  // The bytes are parsed before the fingerprint is compared. A mismatch means the file changed
  // after the preview, and nothing is written.
  if (fingerprint_bytes(bytes) != fingerprint) {
    return {std::nullopt, paths->settings + " changed since the preview. Nothing was written" +
                              std::string(kDash) + "review the new diff."};
  }
  // A missing state makes have_state false in the edit.
  const std::optional<InstallState> state = stores::install_state::read_install_state(paths->state);
  const json::value before(std::move(*read.object));
  EditResult edited = apply_hooks_edit(before, state, options, plan);
  if (!edited.edit) return {std::nullopt, std::move(edited.error)};
  // `exists` is passed through, so a new file gets no backup.
  return write_edit(*paths, exists, bytes, before, *edited.edit);
}

std::optional<std::string> follow_moved_gateway() {
  const std::optional<InstallPaths> paths = install_state_paths();
  // Nothing happens without a home folder, or without a recorded gateway in the install state.
  if (!paths) return std::nullopt;
  const std::optional<InstallState> state = stores::install_state::read_install_state(paths->state);
  if (!state || !state->gateway) return std::nullopt;
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file = mirq::platform::read_regular_file(paths->settings);
  if (file.status != Status::ok) return std::nullopt;
  stores::agent_settings::JsonObjectRead read =
      stores::agent_settings::json_object_from_bytes(paths->settings, file.data);
  if (!read.object) return std::nullopt;
  const json::value* env = read.object->if_contains("env");
  const json::value* url =
      env && env->is_object() ? env->get_object().if_contains("ANTHROPIC_BASE_URL") : nullptr;
  // Only the URL our install wrote, still standing as it wrote it.
  if (!url || !url->is_string() || url->get_string() != state->gateway->url) return std::nullopt;
  const std::string old_url(url->get_string());
  const std::string now = stores::gateway_config::current_url();
  // It continues only when is_moved_gateway_url accepts the recorded URL together with the
  // gateway's URL now.
  if (!mirq::gateway_url::is_moved_gateway_url(old_url, now)) return std::nullopt;

  // The gateway part of an apply, with the gateway's URL now; hooks and deny rules stay as they
  // are.
  InstallPlan plan;
  // Only edit_gateway runs, so hooks and deny rules are not touched. Because the recorded URL
  // stands, a recorded previous endpoint is kept and handed over again.
  plan.gateway_url = now;
  const json::value before(std::move(*read.object));
  HooksEdit edit;
  edit.settings = before.get_object();
  edit.state = *state;
  edit.state.version = 1;
  InstallOptions options;
  options.gateway = true;
  // have_state is true here: the install state was read above.
  if (auto refusal = edit_gateway(edit.settings, edit.state, true, options, plan, edit.upstream)) {
    stores::applog::append_app_log("gateway: Claude Code's settings keep the old port: " +
                                   *refusal);
    return std::nullopt;
  }
  // The read succeeded, so the file exists. write_edit sets backup on success, to empty text when
  // the text is unchanged, and leaves it unset on failure.
  const ApplyResult written = write_edit(*paths, true, file.data, before, edit);
  if (!written.backup) {
    stores::applog::append_app_log("gateway: Claude Code's settings keep the old port: " +
                                   written.error);
    return std::nullopt;
  }
  // A URL without port text gives an empty string in the notice.
  const std::string from(mirq::gateway_url::gateway_port_text(old_url).value_or(""));
  const std::string to(mirq::gateway_url::gateway_port_text(now).value_or(""));
  return "Mirq's gateway moved from port " + from + ", which was taken, to port " + to +
         "; Claude Code's settings now use port " + to +
         ". Restart the Claude Code sessions that are running: Mirq stops them while they send to "
         "port " +
         from + ".";
}

void follow_moved_gateway(const engine::AppHandle& app) {
  // Only a notice is recorded and followed by a protection-changed emission; otherwise nothing is
  // emitted.
  if (std::optional<std::string> notice = follow_moved_gateway()) {
    engine::record::record_notice(app, "GatewayMoved", std::move(*notice));
    engine::status::emit_protection_changed(app);
  }
}

}  // namespace mirq::install::installer
