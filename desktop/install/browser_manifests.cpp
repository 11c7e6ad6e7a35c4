/*
 * Registers the browser extension's native messaging host with Chromium-family browsers on Linux.
 * Registration writes a manifest that names the host program and the one allowed extension origin,
 * and a file beside it that lists each installed browser with its program paths. It then places a
 * symlink to the manifest in each installed browser's NativeMessagingHosts folder. Files are
 * rewritten only when their bytes differ, and links are replaced only when they point elsewhere.
 * Uninstalling removes every link and both files and reports the first error. The status check
 * rebuilds the expected contents and compares them with what is on disk.
 */
#include "desktop/install/browser_manifests.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json_text/json_write.hpp"
#include "core/text.hpp"
#include "json_text/utf8.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "platform/browser_registration.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

#ifndef MIRQ_EXTENSION_ID
#error "MIRQ_EXTENSION_ID must name the browser extension's id"
#endif

namespace mirq::install::browser_manifests {

namespace json = boost::json;
using mirq::platform::errno_text;
using mirq::platform::join_path;

namespace {

// Program paths are listed in the registered-browsers file for installed browsers only.
constexpr std::string_view kChrome[] = {"/opt/google/chrome/chrome"};
constexpr std::string_view kEdge[] = {"/opt/microsoft/msedge/msedge"};
// Debian's package, then Ubuntu's.
constexpr std::string_view kChromium[] = {"/usr/lib/chromium/chromium",
                                          "/usr/lib/chromium-browser/chromium-browser"};
constexpr std::string_view kBrave[] = {"/opt/brave.com/brave/brave"};

// Each row holds a display name, a folder under the config home and program paths. This order sets
// the order of rows, statuses and which browser's error is reported first.
constexpr std::array<NativeHostBrowser, 4> kBrowsers{{
    {"Chrome", "google-chrome", kChrome},
    {"Edge", "microsoft-edge", kEdge},
    {"Chromium", "chromium", kChromium},
    {"Brave", "BraveSoftware/Brave-Browser", kBrave},
}};

// This folder alone does not make a browser count as installed.
constexpr std::string_view kHostsFolder = "NativeMessagingHosts";
constexpr std::string_view kNoBrowser =
    "none of Chrome, Edge, Chromium and Brave has a folder in ~/.config yet (start the browser "
    "once, then register again)";

constexpr std::string_view kNoDataFolder = "no data folder was found (set HOME)";
constexpr std::string_view kNoHomeFolder = "no home folder was found (set HOME)";
// A manifest is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kManifestReadLimit = 1u << 16;

// Gives concurrent registrations in one process distinct temporary link names; the pid separates
// them between processes.
std::atomic<unsigned> g_temp_counter{0};

// Uses XDG_CONFIG_HOME when absolute_path_from_env yields it, else home/.config, and none when
// neither exists.
std::optional<std::string> xdg_config_home() {
  if (auto dir = mirq::platform::absolute_path_from_env("XDG_CONFIG_HOME")) return dir;
  auto home = stores::folders::home_dir();
  if (!home) return std::nullopt;
  return join_path(*home, ".config");
}

// A failed read, an unusual file or different bytes all count as out of order, so the file gets
// rewritten.
bool manifest_in_order(const std::string& path, const std::string& expected) {
  mirq::platform::FileRead r = mirq::platform::read_regular_file(path, kManifestReadLimit);
  return r.status == mirq::platform::FileRead::Status::ok && r.data == expected;
}

// Writes `text` at `path` unless it already reads so.
std::optional<std::string> write_when_changed(const std::string& path, const std::string& text) {
  if (manifest_in_order(path, text)) return std::nullopt;
  return stores::vaultfile::write_file_atomic(path, text);
}

std::optional<std::string> remove_file(const std::string& path) {
  // A missing file counts as removed, so uninstalling twice succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno_text(errno);
  return std::nullopt;
}

// The registration at `link`: where the link points, or none (no link, or not a link).
std::optional<std::string> read_host_registration(const std::string& link) {
  std::error_code ec;
  // A regular file, a folder or a missing name all fail read_symlink and give none.
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Compares the link target as a string with manifest_path; an equivalent but differently spelled
// path does not count.
bool registered_at(const NativeHostBrowser& b, const std::string& manifest_path) {
  auto link = host_link_path(b);
  return link && read_host_registration(*link) == manifest_path;
}

// A new link beside the old registration, renamed over it, so that the browser never finds
// the name missing or half made.
std::optional<std::string> write_host_registration(const std::string& link,
                                                   const std::string& manifest_path) {
  const std::string dir = std::filesystem::path(link).parent_path().string();
  // errno is cleared so that a failure that leaves errno at zero is reported as ENOTDIR.
  errno = 0;
  if (!stores::folders::make_private_dirs(dir)) return errno_text(errno != 0 ? errno : ENOTDIR);
  const std::string temp =
      link + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
  if (symlink(manifest_path.c_str(), temp.c_str()) != 0) return errno_text(errno);
  // rename replaces the old link in one step. On failure the temporary link is removed so no stray
  // name is left.
  if (rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return errno_text(err);
  }
  return std::nullopt;
}

// Removes a link or a file at `link`; what is missing, or a folder (never a registration), stays.
std::optional<std::string> remove_host_registration(const std::string& link) {
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return errno_text(errno);
  }
  // A folder at the link's name is left alone and counts as success.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (unlink(link.c_str()) != 0 && errno != ENOENT) return errno_text(errno);
  return std::nullopt;
}

// Our link in a browser that is not there (an earlier version registered every browser): gone,
// so that the registration names only the browsers there are. A link of anybody else's stays.
void remove_stale_registration(const NativeHostBrowser& b, const std::string& manifest_path) {
  const std::optional<std::string> link = host_link_path(b);
  // Only a link pointing exactly at our manifest is removed, and unlink errors are ignored.
  if (link && read_host_registration(*link) == manifest_path) unlink(link->c_str());
}

std::string row_error(const NativeHostBrowser& b, std::string_view why) {
  return std::string(b.name) + ": " + std::string(why);
}

}  // namespace

std::string_view extension_id() { return MIRQ_EXTENSION_ID; }

std::span<const NativeHostBrowser> native_host_browsers() { return kBrowsers; }

// None when there is no data folder; otherwise the path is
// data/kNativeHostFolder/kNativeHostManifestName.
std::optional<std::string> native_host_manifest_path() {
  auto data = stores::folders::data_dir();
  if (!data) return std::nullopt;
  return join_path(join_path(*data, mirq::platform::kNativeHostFolder),
                   mirq::platform::kNativeHostManifestName);
}

// The browser list sits in the same folder as the manifest.
std::string registered_browsers_path(const std::string& manifest_path) {
  return join_path(std::filesystem::path(manifest_path).parent_path().string(),
                   mirq::platform::kRegisteredBrowsersName);
}

std::optional<std::string> browser_dir(const NativeHostBrowser& b) {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return join_path(*base, b.folder);
}

std::optional<std::string> host_link_path(const NativeHostBrowser& b) {
  auto dir = browser_dir(b);
  if (!dir) return std::nullopt;
  // For Brave this gives
  // <config>/BraveSoftware/Brave-Browser/NativeMessagingHosts/<kHostName>.json.
  return join_path(join_path(*dir, std::string(kHostsFolder)), std::string(kHostName) + ".json");
}

bool is_browser_installed(const NativeHostBrowser& b) {
  auto dir = browser_dir(b);
  struct stat st {};
  if (!dir || stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A browser that ran keeps its profile there; an empty folder, or one holding only
  // NativeMessagingHosts (earlier versions registered browsers that were not there), is none.
  std::error_code ec;
  // An iteration error yields an end iterator, so the browser counts as not installed.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    if (entry.path().filename() != kHostsFolder) return true;
  }
  return false;
}

// Install and status both build the text here, so a status comparison matches byte for byte only
// when the host path is unchanged.
std::string native_host_manifest_json(std::string_view host_path) {
  json::object m;
  m["name"] = kHostName;
  m["description"] = "Mirq: browser extension to desktop app bridge";
  m["path"] = mirq::utf8::lossy(host_path);
  m["type"] = "stdio";
  m["allowed_origins"] =
      json::array{json::value("chrome-extension://" + std::string(extension_id()) + "/")};
  std::string out = mirq::json::to_pretty(m);
  out += '\n';
  return out;
}

// Lists only installed browsers, so installing or first running one changes this file and the next
// install rewrites it.
std::string registered_browsers_json() {
  json::array rows;
  for (const NativeHostBrowser& b : kBrowsers) {
    if (!is_browser_installed(b)) continue;
    json::array programs;
    for (std::string_view p : b.programs) programs.emplace_back(p);
    rows.push_back(json::object{{"name", b.name}, {"programs", std::move(programs)}});
  }
  json::object out;
  out["browsers"] = std::move(rows);
  std::string text = mirq::json::to_pretty(out);
  text += '\n';
  return text;
}

// Writes the manifest first, then the browser list, then the links; a failure in either file stops
// the install before any link is touched.
InstallResult native_host_install(const std::string& manifest_path, const std::string& host_path) {
  InstallResult out;
  if (auto err = write_when_changed(manifest_path, native_host_manifest_json(host_path))) {
    out.error = std::move(err);
    return out;
  }
  if (auto err =
          write_when_changed(registered_browsers_path(manifest_path), registered_browsers_json())) {
    out.error = std::move(err);
    return out;
  }
  bool any = false;
  for (const NativeHostBrowser& b : kBrowsers) {
    if (!is_browser_installed(b)) {
      remove_stale_registration(b, manifest_path);
      continue;
    }
    any = true;
    std::optional<std::string> err;
    if (auto link = host_link_path(b)) {
      // A browser already linked is skipped and left out of registered, so registered names only
      // newly linked browsers.
      if (read_host_registration(*link) == manifest_path) continue;
      err = write_host_registration(*link, manifest_path);
    } else {
      err = std::string(kNoHomeFolder);
    }
    if (!err) {
      out.registered.emplace_back(b.name);
    } else if (!out.error) {
      out.error = row_error(b, *err);
    }
  }
  // With no browser installed, both files are still written but the result carries kNoBrowser.
  if (!any && !out.error) out.error = std::string(kNoBrowser);
  return out;
}

std::optional<std::string> native_host_uninstall(const std::string& manifest_path) {
  std::optional<std::string> first;
  for (const NativeHostBrowser& b : kBrowsers) {
    auto link = host_link_path(b);
    if (!link) continue;  // no folder to look in, so nothing registered there
    // Every browser is tried, installed or not; a missing link is not an error.
    if (auto err = remove_host_registration(*link); err && !first) first = row_error(b, *err);
  }
  for (const std::string& file : {manifest_path, registered_browsers_path(manifest_path)}) {
    // Both files are removed even after a link error, and only the first error is returned.
    if (auto err = remove_file(file); err && !first) first = std::move(err);
  }
  return first;
}

NativeHostStatus compute_native_host_status(bool enabled) {
  NativeHostStatus s;
  // An unknown path becomes empty, which makes manifest_ok and every registered flag false.
  const std::string manifest_path = native_host_manifest_path().value_or("");
  const std::string host_path = relay::native_host_exe_path().value_or("");
  const bool manifest_ok =
      !manifest_path.empty() &&
      manifest_in_order(manifest_path, native_host_manifest_json(host_path)) &&
      manifest_in_order(registered_browsers_path(manifest_path), registered_browsers_json());
  bool any = false;
  bool consistent = true;
  for (const NativeHostBrowser& b : kBrowsers) {
    BrowserStatus row{std::string(b.name), is_browser_installed(b),
                      !manifest_path.empty() && registered_at(b, manifest_path)};
    // Registered needs at least one link to our manifest, both files in order and every installed
    // browser linked. For example, Chrome and Brave installed with only Chrome linked gives false.
    any = any || row.registered;
    if (row.installed && !row.registered) consistent = false;
    s.browsers.push_back(std::move(row));
  }
  s.registered = any && manifest_ok && consistent;
  s.enabled = enabled;
  s.manifestPath = mirq::utf8::lossy(manifest_path);
  s.hostPath = mirq::utf8::lossy(host_path);
  struct stat st {};
  // The host counts as present only when it is a regular file.
  s.hostPresent = !host_path.empty() && stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  s.extensionId = std::string(extension_id());
  return s;
}

json::value serialize_native_host_status(const NativeHostStatus& s) {
  json::array browsers;
  for (const BrowserStatus& b : s.browsers) {
    browsers.push_back(
        json::object{{"name", b.name}, {"installed", b.installed}, {"registered", b.registered}});
  }
  json::object out;
  out["registered"] = s.registered;
  out["enabled"] = s.enabled;
  out["browsers"] = std::move(browsers);
  out["manifestPath"] = s.manifestPath;
  out["hostPath"] = s.hostPath;
  out["hostPresent"] = s.hostPresent;
  out["extensionId"] = s.extensionId;
  if (s.error) {
    out["error"] = *s.error;
  } else {
    // The error key is always present, set to null when there is none.
    out["error"] = nullptr;
  }
  return out;
}

InstallResult install_registration() {
  auto manifest_path = native_host_manifest_path();
  auto host_path = relay::native_host_exe_path();
  // A missing host path is also reported as kNoDataFolder.
  if (!manifest_path || !host_path) return {{}, std::string(kNoDataFolder)};
  return native_host_install(*manifest_path, *host_path);
}

std::optional<std::string> uninstall_registration() {
  auto manifest_path = native_host_manifest_path();
  if (!manifest_path) return std::string(kNoDataFolder);
  return native_host_uninstall(*manifest_path);
}

void register_at_start(bool browser_bridge) {
  if (!browser_bridge) return;
  // A redirected data folder would point every browser at a throw-away manifest.
  if (stores::folders::is_dev_run()) {
    stores::applog::append_app_log(
        "browser bridge: not registered by a development run (data folder redirected)");
    return;
  }
  InstallResult r = install_registration();
  if (r.error) {
    stores::applog::append_app_log("browser bridge not registered: " + *r.error);
  } else if (!r.registered.empty()) {
    stores::applog::append_app_log("browser bridge registered for " +
                                   mirq::text::join(r.registered, ", "));
  }
}

}  // namespace mirq::install::browser_manifests
