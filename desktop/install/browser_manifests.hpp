// Threads: called on the host's main thread (a command, or the start of the services); nothing
// here locks or emits.
//
// The browser bridge: the manifest that names mirq-native-host for the Mirq extension, and one
// symbolic link to it in each Chromium-family browser's NativeMessagingHosts folder. The links
// and the manifest are the whole registration; nothing of it is kept in memory.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace mirq::install::browser_manifests {

inline constexpr std::string_view kHostName = "app.mirq.host";

// The Mirq extension's id (32 letters a-p), fixed when the program is built.
std::string_view extension_id();

struct NativeHostBrowser {
  std::string_view name;
  std::string_view folder;  // the browser's own folder under $XDG_CONFIG_HOME
  // Where its packages put the program that starts native hosts; the host serves no other parent.
  std::span<const std::string_view> programs;
};

// Chrome, Edge, Chromium, Brave, in this order.
std::span<const NativeHostBrowser> native_host_browsers();

// {data folder}/native-host/app.mirq.host.json.
std::optional<std::string> native_host_manifest_path();
// {folder of the manifest}/browsers.json: the programs of the browsers registered, which
// mirq-native-host and the relay accept as the host's parent.
std::string registered_browsers_path(const std::string& manifest_path);
// The browser's folder: $XDG_CONFIG_HOME (when absolute, else ~/.config) joined with its folder.
std::optional<std::string> browser_dir(const NativeHostBrowser& b);
// {browser folder}/NativeMessagingHosts/app.mirq.host.json.
std::optional<std::string> host_link_path(const NativeHostBrowser& b);
// It has run: its folder exists and holds more than a NativeMessagingHosts folder.
bool is_browser_installed(const NativeHostBrowser& b);

// Pretty JSON (two spaces) and a final newline: name, description, path, type, allowed_origins.
std::string native_host_manifest_json(std::string_view host_path);
// Pretty JSON and a final newline: {"browsers":[{"name","programs"}…]} for every browser that
// is installed, in table order.
std::string registered_browsers_json();

struct InstallResult {
  std::vector<std::string> registered;  // names linked by this call, in table order
  std::optional<std::string> error;     // the first failure; the other browsers were still done
};

// Writes the manifest and the browsers file unless they already read the same, then links the
// manifest for every browser that is installed, skipping a link already in place, and takes our
// link out of the others. A file that cannot be written stops before any link is touched; no
// browser installed is an error.
InstallResult native_host_install(const std::string& manifest_path, const std::string& host_path);

// Removes the registration of all four browsers (a link or a file standing at their link path),
// then the manifest and the browsers file; missing ones are no error. The first failure, a
// link's winning.
std::optional<std::string> native_host_uninstall(const std::string& manifest_path);

// The two above for this user's manifest and the host program in the data folder's bin.
InstallResult install_registration();
std::optional<std::string> uninstall_registration();

struct BrowserStatus {
  std::string name;
  bool installed = false;
  bool registered = false;
};

struct NativeHostStatus {
  bool registered = false;
  bool enabled = false;
  std::vector<BrowserStatus> browsers;
  std::string manifestPath;
  std::string hostPath;
  bool hostPresent = false;
  std::string extensionId;
  std::optional<std::string> error;
};

// The status as the files stand now; `enabled` is the browserBridge setting. Never fails: what
// cannot be read shows as not registered.
NativeHostStatus compute_native_host_status(bool enabled);
boost::json::value serialize_native_host_status(const NativeHostStatus& s);

// At the start of the services, when browserBridge is on: registers outside a development run
// and logs the outcome.
void register_at_start(bool browser_bridge);

}  // namespace mirq::install::browser_manifests
