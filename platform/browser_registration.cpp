/*
 * Turns the two registration files in the native-host folder into lists: the manifest's allowed
 * origins, and the link-resolved absolute paths of the listed browser programs. Both go through
 * read_json, which gives nothing when read_regular_file fails or the text is not JSON. strings_at
 * then keeps only the string entries of one array, so any other shape yields an empty list.
 */
#include "platform/browser_registration.hpp"

#include <climits>
#include <cstdlib>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace mirq::platform {

namespace json = boost::json;

namespace {

// Both files are a few hundred bytes; anything far larger is not the installer's.
constexpr std::size_t kReadLimit = 1u << 16;

std::optional<json::value> read_json(const std::string& path) {
  FileRead r = read_regular_file(path, kReadLimit);
  if (r.status != FileRead::Status::ok) return std::nullopt;
  boost::system::error_code ec;
  // The error-code overload is used, so invalid text returns nullopt instead of throwing.
  json::value v = json::parse(r.data, ec);
  if (ec) return std::nullopt;
  return v;
}

// The strings of the array at `key` of `v` when it is an object.
std::vector<std::string> strings_at(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::value* a = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (a == nullptr || !a->is_array()) return out;
  for (const json::value& e : a->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

std::vector<std::string> registered_origins(const std::string& native_host_dir) {
  auto manifest = read_json(join_path(native_host_dir, kNativeHostManifestName));
  if (!manifest) return {};
  return strings_at(*manifest, "allowed_origins");
}

std::vector<std::string> registered_browser_programs(const std::string& native_host_dir) {
  std::vector<std::string> out;
  auto file = read_json(join_path(native_host_dir, kRegisteredBrowsersName));
  const json::value* rows =
      file && file->is_object() ? file->get_object().if_contains("browsers") : nullptr;
  if (rows == nullptr || !rows->is_array()) return out;
  for (const json::value& row : rows->get_array()) {
    for (const std::string& program : strings_at(row, "programs")) {
      char buf[PATH_MAX];
      // Only absolute paths are kept, and realpath drops programs that do not exist, so a relative
      // or missing entry can never match a parent path.
      if (!program.starts_with('/') || realpath(program.c_str(), buf) == nullptr) continue;
      out.emplace_back(buf);
    }
  }
  return out;
}

}  // namespace mirq::platform
