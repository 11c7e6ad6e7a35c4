// Tests against the real system keyring. Run through with_keyring.sh, which starts a private
// session bus with an unlocked gnome-keyring-daemon; the tests lock it with libsecret and unlock
// it again by handing the daemon its password, as a log-in would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/crypto.hpp"
#include "desktop/stores/credstore.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "desktop/testing/test_env.hpp"
#include "platform/keyring.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace mirq {
namespace {

using mirq::platform::KeyringLookup;
using stores::vaultfile::LockedVault;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kService = "app.mirq.desktop.dev";

int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Polls `ready` until it holds or 30 s have passed (room for a loaded machine).
template <class Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Hands the password to a fresh daemon that replaces the running one, then waits until it
// answers unlocked.
void unlock_keyring() {
  ASSERT_EQ(run_shell("printf '%s' \"$MIRQ_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon "
                      "--replace --unlock --components=secrets >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(eventually([] {
    return mirq::platform::keyring_get("probe", "probe").status != KeyringLookup::Status::failed;
  })) << "the keyring did not come back unlocked";
}

// The process id of whoever owns the Secret Service name on our private bus.
pid_t keyring_daemon_pid() {
  FILE* p = popen(
      "gdbus call --session --dest org.freedesktop.DBus --object-path "
      "/org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID "
      "org.freedesktop.secrets 2>/dev/null",
      "r");
  if (p == nullptr) return 0;
  char buf[128] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  unsigned pid = 0;
  if (n == 0 || std::sscanf(buf, "(uint32 %u,)", &pid) != 1) return 0;
  return static_cast<pid_t>(pid);
}

std::string messages(const std::string& data) {
  std::string out;
  for (auto& line : testing::lines_of(testing::read_file(data + "/mirq.log"))) {
    out += line.substr(20) + "\n";
  }
  return out;
}

void add(mirq::vault::Vault& v, const std::string& value) {
  ASSERT_TRUE(mirq::vault::assign_placeholder(v, value, "EMAIL", "Email",
                                              mirq::vault::Category::pii, std::nullopt, "test", 1));
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* a : {"anthropic-api-key", "openai-api-key", "vault-key", "other"}) {
      ASSERT_EQ(mirq::platform::keyring_delete(kService, a), std::nullopt);
    }
  }
  void TearDown() override {
    if (mirq::platform::keyring_get("probe", "probe").status == KeyringLookup::Status::failed) {
      unlock_keyring();
    }
  }
  TempDir tmp;
  std::string data = tmp.str("Mirq");
  ScopedEnv env{"MIRQ_DATA_DIR", data};
  ScopedEnv config_env{"MIRQ_CONFIG_DIR", tmp.str("config")};
};

TEST_F(Keyring, GetSetDeleteRoundTrip) {
  auto got = mirq::platform::keyring_get(kService, "openai-api-key");
  EXPECT_EQ(got.status, KeyringLookup::Status::missing) << got.error;
  ASSERT_EQ(stores::credstore::credential_set(stores::credstore::system_store(), "openai-api-key",
                                              "sk-one"),
            std::nullopt);
  ASSERT_EQ(stores::credstore::credential_set(stores::credstore::system_store(), "openai-api-key",
                                              "sk-two"),
            std::nullopt);
  EXPECT_EQ(stores::credstore::credential_get(stores::credstore::system_store(), "openai-api-key"),
            "sk-two");
  // Entries are per service: the installed copy's name sees nothing.
  EXPECT_EQ(mirq::platform::keyring_get("app.mirq.desktop", "openai-api-key").status,
            KeyringLookup::Status::missing);
  ASSERT_EQ(
      stores::credstore::credential_set(stores::credstore::system_store(), "openai-api-key", ""),
      std::nullopt);
  EXPECT_EQ(mirq::platform::keyring_get(kService, "openai-api-key").status,
            KeyringLookup::Status::missing);
  EXPECT_EQ(
      stores::credstore::credential_delete(stores::credstore::system_store(), "openai-api-key"),
      std::nullopt);
}

// Runs this program again with `flag` and the environment minus the variables named in `drop`;
// its exit status, or -1. A process of its own: GLib keeps the first bus connection for the life
// of a process, even once the bus has closed it.
int run_child(const std::string& flag, std::initializer_list<std::string_view> drop = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (std::any_of(drop.begin(), drop.end(), [&](std::string_view name) {
          return kv.rfind(std::string(name) + "=", 0) == 0;
        }))
      continue;
    env_text.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", arg = flag;
  char* argv[] = {self.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A value is replaced in one step: a save that fails (a value past the bus's message limit, in a
// child since the bus then closes its connection) leaves the stored one in place.
TEST_F(Keyring, FailedReplaceKeepsTheStoredValue) {
  ASSERT_EQ(mirq::platform::keyring_set(kService, "other", "old"), std::nullopt);
  ASSERT_EQ(mirq::platform::keyring_set(kService, "other", "new"), std::nullopt);
  EXPECT_EQ(mirq::platform::keyring_get(kService, "other").value, "new");
  EXPECT_EQ(run_child("--oversized-save-child"), 0);
  const auto got = mirq::platform::keyring_get(kService, "other");
  EXPECT_EQ(got.status, KeyringLookup::Status::found) << got.error;
  EXPECT_EQ(got.value, "new");
}

TEST_F(Keyring, LockedCollectionIsAnErrorNeverNoValue) {
  ASSERT_EQ(mirq::platform::keyring_set(kService, "other", "value"), std::nullopt);
  ASSERT_EQ(mirq::platform::keyring_lock_default(), std::nullopt);
  for (const char* account : {"other", "vault-key"}) {  // stored, and never stored
    auto got = mirq::platform::keyring_get(kService, account);
    EXPECT_EQ(got.status, KeyringLookup::Status::failed) << account;
    EXPECT_EQ(got.error, "the system keyring is locked") << account;
  }
  EXPECT_EQ(mirq::platform::keyring_set(kService, "other", "new"), "the system keyring is locked");
  EXPECT_EQ(mirq::platform::keyring_delete(kService, "other"), "the system keyring is locked");
  unlock_keyring();
  EXPECT_EQ(mirq::platform::keyring_get(kService, "other").value, "value");
}

TEST_F(Keyring, FirstSaveLockedRestartThenMergeAfterUnlock) {
  stores::vaultfile::VaultStore first(data + "/vault.bin", stores::credstore::system_store());
  LockedVault live;
  add(live.vault, "a@example.com");
  add(live.vault, "b@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(first, live)) << messages(data);
  auto key = mirq::platform::keyring_get(kService, "vault-key");
  ASSERT_EQ(key.status, KeyringLookup::Status::found);
  EXPECT_EQ(key.value.size(), 44u);
  const std::string file = testing::read_file(data + "/vault.bin");
  EXPECT_EQ(file.size(), 24 + mirq::vault::serialize_vault(live.vault)->size() + 16);

  // A restart while the keyring is locked.
  ASSERT_EQ(mirq::platform::keyring_lock_default(), std::nullopt);
  stores::vaultfile::VaultStore second(data + "/vault.bin", stores::credstore::system_store());
  EXPECT_TRUE(stores::vaultfile::vault_load(second).entries.empty());
  LockedVault now;
  add(now.vault, "c@example.com");
  EXPECT_FALSE(stores::vaultfile::vault_save(second, now));
  EXPECT_EQ(testing::read_file(data + "/vault.bin"), file);
  EXPECT_EQ(messages(data),
            "vault: keyring unreachable (the system keyring is locked); vault.bin left untouched\n"
            "vault: not saved: keyring unreachable: the system keyring is locked\n");

  unlock_keyring();
  ASSERT_TRUE(stores::vaultfile::vault_save(second, now)) << messages(data);
  stores::vaultfile::VaultStore third(data + "/vault.bin", stores::credstore::system_store());
  auto loaded = stores::vaultfile::vault_load(third);
  std::vector<std::string> got;
  for (auto& e : loaded.entries) got.push_back(e.key + "=" + e.value);
  std::sort(got.begin(), got.end());
  // The file's keys stand; this run's value took the next number.
  EXPECT_EQ(got, (std::vector<std::string>{"EMAIL_1=a@example.com", "EMAIL_2=b@example.com",
                                           "EMAIL_3=c@example.com"}));
}

TEST_F(Keyring, DaemonKilledMidRunFailsSavesUntilItIsBack) {
  stores::vaultfile::VaultStore store(data + "/vault.bin", stores::credstore::system_store());
  LockedVault live;
  add(live.vault, "a@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  const std::string file = testing::read_file(data + "/vault.bin");

  const pid_t pid = keyring_daemon_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  eventually([pid] { return !mirq::platform::process_alive(static_cast<std::uint32_t>(pid)); });
  // Bus activation may start a new, locked daemon; either way it is an error, never "no key".
  auto got = mirq::platform::keyring_get(kService, "vault-key");
  EXPECT_EQ(got.status, KeyringLookup::Status::failed);
  add(live.vault, "b@example.com");
  EXPECT_FALSE(stores::vaultfile::vault_save(store, live));
  EXPECT_EQ(testing::read_file(data + "/vault.bin"), file);
  EXPECT_NE(messages(data).find("vault: not saved: keyring unreachable: the system keyring is "),
            std::string::npos)
      << messages(data);

  unlock_keyring();
  EXPECT_TRUE(stores::vaultfile::vault_save(store, live)) << messages(data);
}

TEST_F(Keyring, NoSessionBus) {
  stores::vaultfile::VaultStore store(data + "/vault.bin", stores::credstore::system_store());
  LockedVault live;
  add(live.vault, "a@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  const std::string file = testing::read_file(data + "/vault.bin");

  EXPECT_EQ(run_child("--no-bus-child", {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}), 0);
  EXPECT_EQ(testing::read_file(data + "/vault.bin"), file);
  const auto lines = testing::lines_of(messages(data));
  ASSERT_EQ(lines.size(), 2u) << messages(data);
  EXPECT_EQ(lines[0].rfind("vault: keyring unreachable (the system keyring is not available (", 0),
            0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); vault.bin left untouched")) << lines[0];
  EXPECT_EQ(lines[1].rfind("vault: not saved: keyring unreachable: the system keyring is not "
                           "available (",
                           0),
            0u)
      << lines[1];
}

// The child of NoSessionBus: a load and a save with no session bus at all.
int no_bus_child() {
  auto& store = stores::vaultfile::vault_store();
  mirq::vault::Vault loaded = stores::vaultfile::vault_load(store);
  if (!loaded.entries.empty()) return 3;
  LockedVault live;
  mirq::vault::assign_placeholder(live.vault, "z@example.com", "EMAIL", "Email",
                                  mirq::vault::Category::pii, std::nullopt, "test", 1);
  return stores::vaultfile::vault_save(store, live) ? 4 : 0;
}

// The child of FailedReplaceKeepsTheStoredValue: 0 when the oversized save reports its failure.
int oversized_save_child() {
  return mirq::platform::keyring_set(kService, "other", std::string(std::size_t{40} << 20, 'x'))
             ? 0
             : 5;
}

}  // namespace
}  // namespace mirq

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--no-bus-child") {
    return mirq::no_bus_child();
  }
  if (argc == 2 && std::string_view(argv[1]) == "--oversized-save-child") {
    return mirq::oversized_save_child();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
