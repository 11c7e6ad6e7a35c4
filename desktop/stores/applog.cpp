#include "desktop/stores/applog.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/stores/folders.hpp"
#include "platform/folders.hpp"

namespace mirq::stores::applog {

namespace {

constexpr off_t kMaxLogBytes = 1'000'000;

std::string timestamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "0000-00-00 00:00:00";
  char buf[96];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

void append_app_log(std::string_view message) {
  try {
    std::string line = timestamp_now();
    line += ' ';
    line.append(message);
    line += '\n';

    auto dir = stores::folders::data_dir();
    if (!dir || !stores::folders::make_private_dirs(*dir)) return;
    std::string path = mirq::platform::join_path(*dir, "mirq.log");

    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) unlink(path.c_str());

    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A log made with looser modes (by hand, or by an older start) is ours to keep private.
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && opened.st_uid == geteuid() && (opened.st_mode & 077) != 0) {
      fchmod(fd, 0600);
    }
    // One write: with O_APPEND the whole line lands at the end, never split by another writer.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  } catch (...) {
    // Out of memory while building the line: the line is lost, as any other failure.
  }
}

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex4 = [&out](unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex4(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      hex4(0x85);
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      hex4(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace mirq::stores::applog
