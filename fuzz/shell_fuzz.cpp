// Shell command analysis never fails and keeps its promises on any text, in both flavours: every
// list keeps insertion order without duplicates, a text that names no command has none, and the
// same text gives the same analysis twice.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "fuzz/fuzz.hpp"

namespace shell = mirq::shell;

namespace {

template <class T>
bool distinct(const std::vector<T>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i] == list[j]) return false;
    }
  }
  return true;
}

bool same(const shell::ShellAnalysis& a, const shell::ShellAnalysis& b) {
  return a.commands == b.commands && a.hosts == b.hosts && a.urls == b.urls && a.reads == b.reads &&
         a.writes == b.writes && a.deletes == b.deletes && a.kills == b.kills &&
         a.reasons == b.reasons && a.unknown_deletes == b.unknown_deletes &&
         a.network == b.network && a.destructive == b.destructive && a.privilege == b.privilege &&
         a.install == b.install && a.pipe_to_shell == b.pipe_to_shell &&
         a.obfuscated == b.obfuscated && a.unparseable == b.unparseable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirq::fuzz::as_text(data, size);
  for (const shell::ShellFlavor flavor :
       {shell::ShellFlavor::Bash, shell::ShellFlavor::PowerShell}) {
    const shell::ShellAnalysis a = shell::analyze_command(text, flavor);
    MIRQ_FUZZ_CHECK(distinct(a.hosts) && distinct(a.urls) && distinct(a.reads));
    MIRQ_FUZZ_CHECK(distinct(a.writes) && distinct(a.deletes) && distinct(a.kills));
    MIRQ_FUZZ_CHECK(distinct(a.reasons) && distinct(a.unknown_deletes));
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      MIRQ_FUZZ_CHECK(a.commands.empty());
    }
    MIRQ_FUZZ_CHECK(same(a, shell::analyze_command(text, flavor)));
  }
  return 0;
}
