// A test's own data, configuration and Claude Code settings files, for everything that reads
// Claude Code's settings and install-state.json (the status, the settings readers).
#pragma once

#include <filesystem>
#include <string>

#include "desktop/stores/install_state.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::testing {

struct AgentFolders {
  TempDir dir;
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude-settings.json")};
  AgentFolders() { std::filesystem::create_directories(dir.str("data")); }
  void settings(const std::string& text) { write_file(dir.str("claude-settings.json"), text); }
  void install_state(const stores::install_state::InstallState& st) {
    write_file(dir.str("data/install-state.json"),
               stores::install_state::install_state_to_pretty(st));
  }
};

}  // namespace mirq::testing
