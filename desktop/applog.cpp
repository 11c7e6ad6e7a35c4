#include "desktop/applog.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/folders.hpp"
#include "platform/folders.hpp"

namespace mirq_lib::applog {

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

    auto dir = folders::data_dir();
    if (!dir || !folders::make_private_dirs(*dir)) return;
    std::string path = mirq::platform::join_path(*dir, "mirq.log");

    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) unlink(path.c_str());

    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // One write: with O_APPEND the whole line lands at the end, never split by another writer.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  } catch (...) {
    // Out of memory while building the line: the line is lost, as any other failure.
  }
}

}  // namespace mirq_lib::applog
