// The browser bridge's registration as mirq-native-host and the relay read it: the programs of the
// browsers it was made for and the extension origins its manifest allows. Both files sit in the
// data folder's native-host folder, beside each other, written by the desktop's installer; what
// cannot be read allows nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirq::platform {

inline constexpr std::string_view kNativeHostFolder = "native-host";  // in the data folder
inline constexpr std::string_view kNativeHostManifestName = "app.mirq.host.json";
inline constexpr std::string_view kRegisteredBrowsersName = "browsers.json";

// The strings of `allowed_origins` in {dir}/app.mirq.host.json.
std::vector<std::string> registered_origins(const std::string& native_host_dir);

// The programs {dir}/browsers.json lists ({"browsers":[{"name":…,"programs":[…]}…]}), each with
// its links resolved; a program that is not on this machine is left out.
std::vector<std::string> registered_browser_programs(const std::string& native_host_dir);

}  // namespace mirq::platform
