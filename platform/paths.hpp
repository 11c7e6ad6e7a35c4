// What the file system says about a path the firewall judges: where its symbolic links lead, and
// the home folders of users named in "~name". Both only look (lstat, readlink, the password
// database): nothing is opened, so a FIFO or a device in the way never blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirq::platform {

// The absolute `path` with every symbolic link along it replaced by where it leads, component by
// component as far as the path exists; the part that does not exist is kept as written, so a
// link to a file not yet made still shows where a write would go. None for a relative path, one
// longer than PATH_MAX, or more than 40 links.
std::optional<std::string> resolve_links(std::string_view path);

// The home folder of the user `name` in the password database; none for an unknown user.
std::optional<std::string> user_home_dir(std::string_view name);

}  // namespace mirq::platform
