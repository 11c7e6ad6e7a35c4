/*
 * Checks that file_paths turns a null-terminated list of dropped URIs into local file paths, in
 * their order, dropping everything else.
 */
#include "shell/drops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirq::shell::drops {
namespace {

TEST(FilePaths, LocalFilesOnlyAsTextInTheirOrder) {
  // A file URI naming this machine's own host name counts as local, as does localhost; any other
  // host is dropped.
  const std::string own = "file://" + std::string(g_get_host_name()) + "/home/jane/own%20host.txt";
  // Bytes that are not valid UTF-8 come back as one replacement character each, while a relative
  // file URI or a broken escape drops the entry.
  const char* uris[] = {"file:///home/jane/a%20b.txt",
                        "https://example.com/c.txt",
                        "file://localhost/etc/hosts",
                        "file://elsewhere.example/etc/passwd",
                        own.c_str(),
                        "file:///tmp/bad-%FF%FE-name",
                        "file:relative/path",
                        "file:///tmp/bad-escape-%G1",
                        "mailto:jane@example.com",
                        nullptr};
  EXPECT_EQ(file_paths(uris),
            (std::vector<std::string>{"/home/jane/a b.txt", "/etc/hosts", "/home/jane/own host.txt",
                                      "/tmp/bad-\xEF\xBF\xBD\xEF\xBF\xBD-name"}));
  const char* none[] = {nullptr};
  EXPECT_TRUE(file_paths(none).empty());
}

}  // namespace
}  // namespace mirq::shell::drops
