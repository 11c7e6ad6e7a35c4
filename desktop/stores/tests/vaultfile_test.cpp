/*
 * Tests the encrypted vault store: the key read from a keyring-like store, the sealed format (24
 * bytes, the ciphertext, then 16 bytes), and what loading does with files it cannot open. It also
 * covers merging a file left unread into the live vault, atomic file writes, the debounced writer
 * thread, and crash safety with a helper process killed at random points. VaultFileTest gives each
 * test its own data and config folders through environment variables and a MemoryStore for keys,
 * whose mode switches between open, locked and unreachable. Loading either reads the file, moves
 * it aside, or leaves it and refuses saves for the run. Saving creates the key on first use and
 * merges a file left unread once the keyring answers.
 */
#include "desktop/stores/vaultfile.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <latch>
#include <random>

#include "core/crypto.hpp"
#include "desktop/testing/memory_store.hpp"
#include "desktop/testing/test_env.hpp"

extern char** environ;

namespace mirq::stores::vaultfile {
namespace {

using mirq::vault::Category;
using mirq::vault::Vault;
using stores::vaultfile::Key;
using stores::vaultfile::LockedVault;
using stores::vaultfile::MergeReport;
using testing::MemoryStore;
using testing::ScopedEnv;
using testing::TempDir;

// A key with every byte set to fill; different fills give different keys.
Key test_key(unsigned char fill) {
  Key k;
  k.fill(fill);
  return k;
}

// Produces the Base64 text the store holds; a 32-byte key gives 44 characters, the last one
// padding.
std::string b64(const Key& k) {
  return mirq::crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Gives the value the next placeholder of its kind (EMAIL_1, EMAIL_2, …) with a lastUsed of 1,
// failing the test if the assignment is refused.
void add(Vault& v, const std::string& value, const char* kind = "EMAIL") {
  ASSERT_TRUE(mirq::vault::assign_placeholder(v, value, kind, "Email", Category::pii, std::nullopt,
                                              "test", 1));
}

// "KEY=value" for every entry, in order.
std::vector<std::string> pairs(const Vault& v) {
  std::vector<std::string> out;
  for (const auto& e : v.entries) out.push_back(e.key + "=" + e.value);
  return out;
}

// Sorting lets the test compare contents without caring about entry order.
std::vector<std::string> sorted_pairs(const Vault& v) {
  auto out = pairs(v);
  std::sort(out.begin(), out.end());
  return out;
}

// A data folder of our own (so the diagnostic log lands there) and a store in memory.
class VaultFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.str("Mirq");
  ScopedEnv env{"MIRQ_DATA_DIR", data};
  ScopedEnv config_env{"MIRQ_CONFIG_DIR", tmp.str("config")};
  std::string path = data + "/vault.bin";
  MemoryStore keys;
  stores::vaultfile::VaultStore store{path, keys};

  std::string log() const { return testing::read_file(data + "/mirq.log"); }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    // The first 20 characters of each log line are cut off, so messages compare exactly.
    for (auto& l : testing::lines_of(log())) out.push_back(l.substr(20));
    return out;
  }
  // Only a lookup with status key yields a key; none and failed both give nothing.
  std::optional<Key> stored_key() {
    auto k = stores::vaultfile::vault_key_get(keys);
    if (k.status != stores::vaultfile::KeyLookup::Status::key) return std::nullopt;
    return k.key;
  }
  Vault decrypt_file() {
    auto k = stored_key();
    EXPECT_TRUE(k);
    if (!k) return {};
    auto read = stores::vaultfile::vault_decrypt_load(*k, testing::read_file(path));
    EXPECT_TRUE(read.vault) << read.error;
    return read.vault ? std::move(*read.vault) : Vault{};
  }
  // Stores the key under the service and account names that vault_key_get looks up.
  void put_key(const Key& k) { keys.values[{"app.mirq.desktop.dev", "vault-key"}] = b64(k); }
  void write_vault_file(const Vault& v, const Key& k) {
    put_key(k);
    // Stores the key before writing the file, so a later load can open it.
    auto sealed = stores::vaultfile::vault_encrypt(k, *mirq::vault::serialize_vault(v));
    ASSERT_TRUE(folders_ok());
    testing::write_file(path, *sealed);
  }
  bool folders_ok() {
    // create_directories returns false when the folder already exists, so the is_directory check
    // keeps repeated calls true.
    return std::filesystem::create_directories(data) || std::filesystem::is_directory(data);
  }
};

TEST_F(VaultFileTest, KeyLookupRules) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    stores::vaultfile::KeyLookup::Status want;
  };
  const Key k = test_key(7);
  std::string k31 = mirq::crypto::base64_encode(std::string(31, 'x'));
  std::string k33 = mirq::crypto::base64_encode(std::string(33, 'x'));
  // Surrounding white space is trimmed. Text that is not Base64, lacks its padding, or decodes to
  // 31 or 33 bytes counts as no key at all rather than as a failure.
  const Case cases[] = {
      {"nothing stored", std::nullopt, stores::vaultfile::KeyLookup::Status::none},
      {"44 characters", b64(k), stores::vaultfile::KeyLookup::Status::key},
      {"white space around", " \n" + b64(k) + "\r\n", stores::vaultfile::KeyLookup::Status::key},
      {"not Base64", "not base64 at all!!!", stores::vaultfile::KeyLookup::Status::none},
      {"no padding", b64(k).substr(0, 43), stores::vaultfile::KeyLookup::Status::none},
      {"31 bytes", k31, stores::vaultfile::KeyLookup::Status::none},
      {"33 bytes", k33, stores::vaultfile::KeyLookup::Status::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys.values.clear();
    if (c.stored) keys.values[{"app.mirq.desktop.dev", "vault-key"}] = *c.stored;
    auto got = stores::vaultfile::vault_key_get(keys);
    EXPECT_EQ(got.status, c.want);
    if (c.want == stores::vaultfile::KeyLookup::Status::key) {
      EXPECT_EQ(got.key, k);
    }
  }
  // Only a store that cannot answer gives failed, carrying the store's own error text.
  keys.mode = MemoryStore::Mode::locked;
  auto got = stores::vaultfile::vault_key_get(keys);
  EXPECT_EQ(got.status, stores::vaultfile::KeyLookup::Status::failed);
  EXPECT_EQ(got.error, "the system keyring is locked");
}

TEST_F(VaultFileTest, DecryptRefusesBadFiles) {
  const Key k = test_key(1);
  Vault v;
  add(v, "alice@example.com");
  const std::string good = *stores::vaultfile::vault_encrypt(k, *mirq::vault::serialize_vault(v));
  std::string flipped = good;
  // Flipping one bit past the 24-byte head corrupts the ciphertext, so the tag no longer matches.
  flipped[30] ^= 0x04;
  struct Case {
    const char* name;
    std::string file;
    Key key;
    std::string error;
  };
  // 40 bytes is the smallest possible file (24 + 16 with an empty plaintext), so 39 is too short
  // while 40 reaches the tag check. A wrong key and a damaged file fail alike. Text that decrypts
  // but is not UTF-8 is refused before JSON parsing.
  const Case cases[] = {
      {"39 bytes", std::string(39, 'x'), k, "file too short"},
      {"40 bytes, empty plaintext with a wrong tag", std::string(40, 'x'), k,
       "authentication failed"},
      {"a flipped bit", flipped, k, "authentication failed"},
      {"another key", good, test_key(2), "authentication failed"},
      {"not UTF-8", *stores::vaultfile::vault_encrypt(k, "{\"entries\":[\"\xff\"]}"), k,
       "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = stores::vaultfile::vault_decrypt_load(c.key, c.file);
    EXPECT_FALSE(read.vault);
    EXPECT_EQ(read.error, c.error);
  }
  auto bad_json = stores::vaultfile::vault_decrypt_load(
      k, *stores::vaultfile::vault_encrypt(k, "{\"entries\":"));
  EXPECT_FALSE(bad_json.vault);
  // Only the prefix is checked, since the JSON reader's own wording follows it.
  EXPECT_EQ(bad_json.error.rfind("bad vault JSON: ", 0), 0u) << bad_json.error;

  auto read = stores::vaultfile::vault_decrypt_load(k, good);
  ASSERT_TRUE(read.vault) << read.error;
  EXPECT_EQ(pairs(*read.vault), pairs(v));
}

TEST_F(VaultFileTest, FirstSaveMakesKeyAndFileThenFreshNonceEachSave) {
  LockedVault live;
  add(live.vault, "alice@example.com");
  // With no file and no key, loading gives an empty vault and logs nothing.
  EXPECT_TRUE(stores::vaultfile::vault_load(store).entries.empty());
  EXPECT_TRUE(log().empty());  // a missing file is no news

  // The first save creates a key in the store and seals the file under it.
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  const std::string key_text = keys.values.at({"app.mirq.desktop.dev", "vault-key"});
  EXPECT_EQ(key_text.size(), 44u);
  const std::string first = testing::read_file(path);
  // The file is the serialized vault plus 40 bytes, and it is readable only by its owner.
  EXPECT_EQ(first.size(), 24 + mirq::vault::serialize_vault(live.vault)->size() + 16);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  EXPECT_EQ(keys.values.at({"app.mirq.desktop.dev", "vault-key"}), key_text);
  // The key stays the same but the file bytes differ, because each save seals with a fresh nonce.
  EXPECT_NE(testing::read_file(path), first);
  EXPECT_EQ(pairs(decrypt_file()), pairs(live.vault));
  // No temporary file remains after either save.
  EXPECT_EQ(testing::names_in(data), (std::vector<std::string>{"vault.bin"}));
  EXPECT_EQ(pairs(stores::vaultfile::vault_load(store)), pairs(live.vault));
}

TEST_F(VaultFileTest, UnreadableFilesAreMovedAsideWithNumberedNames) {
  ASSERT_TRUE(folders_ok());
  put_key(test_key(3));
  // Names for the next seconds are taken, so the move must add "-1" whatever the clock says.
  const auto now = static_cast<long long>(std::time(nullptr));
  for (long long t = now; t < now + 5; ++t) {
    testing::write_file(path + ".unreadable-" + std::to_string(t), "older");
  }
  testing::write_file(path, std::string(39, 'v'));
  EXPECT_TRUE(stores::vaultfile::vault_load(store).entries.empty());
  // The unreadable file no longer stands at vault.bin.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto msgs = log_messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string prefix =
      "vault: it could not be decrypted (file too short); kept as " + path + ".unreadable-";
  ASSERT_EQ(msgs[0].rfind(prefix, 0), 0u) << msgs[0];
  // The moved path is taken from the log line itself, after " kept as " (9 characters).
  const std::string moved = msgs[0].substr(msgs[0].find(" kept as ") + 9);
  EXPECT_EQ(moved.substr(moved.size() - 2), "-1");
  EXPECT_EQ(testing::read_file(moved), std::string(39, 'v'));
}

// The cipher cannot tell a wrong key from a damaged file: such a file may be another key's and stays
// where it is, unwritten. A file no key could open, or bad under its own verified key, goes aside.
TEST_F(VaultFileTest, OnlyAFileBadUnderItsOwnKeyIsMovedAside) {
  const Key key = test_key(6);
  Vault v;
  add(v, "kept@example.com");
  const std::string sealed = *stores::vaultfile::vault_encrypt(key, *mirq::vault::serialize_vault(v));
  std::string flipped = sealed;
  flipped[30] ^= 0x01;
  struct Case {
    const char* name;
    std::string file;
    bool moved;
    std::string line;
  };
  const std::string kept_line =
      "vault: it could not be decrypted (authentication failed) with the key in the keyring; "
      "vault.bin left untouched, and nothing is saved this run";
  // Authentication failure cannot tell another key's file from a damaged one, so both stay in
  // place. A file too short for any key, and bad JSON under the verified key, are moved aside.
  const Case cases[] = {
      {"another key's file",
       *stores::vaultfile::vault_encrypt(test_key(7), *mirq::vault::serialize_vault(v)), false,
       kept_line},
      {"a damaged file", flipped, false, kept_line},
      {"too short for any key", std::string(39, 'v'), true,
       "vault: it could not be decrypted (file too short); kept as "},
      {"bad JSON under its own key", *stores::vaultfile::vault_encrypt(key, "{\"entries\":"), true,
       "vault: it could not be decrypted (bad vault JSON: "},
  };
  put_key(key);
  ASSERT_TRUE(folders_ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with an empty data folder, so the log holds only its own line.
    std::filesystem::remove_all(data);
    ASSERT_TRUE(folders_ok());
    testing::write_file(path, c.file);
    // A fresh VaultStore per case, since whether the file was kept unread is state the store keeps
    // after loading.
    stores::vaultfile::VaultStore run(path, keys);
    EXPECT_TRUE(stores::vaultfile::vault_load(run).entries.empty());
    const auto msgs = log_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].substr(0, c.line.size()), c.line);
    // vault_kept_unread is true exactly for the files left in place.
    EXPECT_EQ(stores::vaultfile::vault_kept_unread(run), !c.moved);
    LockedVault live;
    add(live.vault, "new@example.com");
    std::string error;
    if (c.moved) {
      // Once the file is moved aside, a save writes a new vault.bin.
      EXPECT_TRUE(stores::vaultfile::vault_save(run, live, &error)) << error;
      continue;
    }
    // A file left in place blocks every save this run with kKeptUnreadError, so its bytes are
    // never overwritten.
    EXPECT_FALSE(stores::vaultfile::vault_save(run, live, &error));
    EXPECT_EQ(error, stores::vaultfile::kKeptUnreadError);
    EXPECT_EQ(testing::read_file(path), c.file);
    EXPECT_EQ(testing::names_in(data), (std::vector<std::string>{"mirq.log", "vault.bin"}));
    EXPECT_EQ(log_messages().size(), 1u);  // said once, at the start
  }
}

TEST_F(VaultFileTest, KeyGoneFromKeyringMovesFileAsideAndNextSaveUsesNewKey) {
  Vault old;
  add(old, "old@example.com");
  write_vault_file(old, test_key(4));
  // Clearing the store removes the key while the file it sealed remains.
  keys.values.clear();
  EXPECT_TRUE(stores::vaultfile::vault_load(store).entries.empty());
  auto msgs = log_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(
      msgs[0].rfind("vault: its key is gone from the keyring; kept as " + path + ".unreadable-", 0),
      0u)
      << msgs[0];
  LockedVault live;
  add(live.vault, "new@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  // The save made a new key rather than bringing the old one back.
  EXPECT_NE(*stored_key(), test_key(4));
  EXPECT_EQ(pairs(decrypt_file()), (std::vector<std::string>{"EMAIL_1=new@example.com"}));
}

TEST_F(VaultFileTest, UnreachableKeyringLeavesFileAloneThenMergesIntoMemory) {
  Vault file;
  add(file, "a@example.com");
  add(file, "b@example.com");
  write_vault_file(file, test_key(5));
  const std::string before = testing::read_file(path);

  keys.mode = MemoryStore::Mode::unreachable;
  // Unreachable at load: the file is left as it is and the vault starts empty.
  EXPECT_TRUE(stores::vaultfile::vault_load(store).entries.empty());
  keys.mode = MemoryStore::Mode::locked;
  LockedVault live;
  live.vault = Vault{};
  add(live.vault, "c@example.com");
  std::string error;
  // Locked at save: the save fails with the keyring's error, logs it, and keeps the file's bytes.
  EXPECT_FALSE(stores::vaultfile::vault_save(store, live, &error));
  EXPECT_EQ(error, "keyring unreachable: the system keyring is locked");
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{
                "vault: keyring unreachable (the system keyring is not available (no session "
                "bus)); vault.bin left untouched",
                "vault: not saved: keyring unreachable: the system keyring is locked"}));
  EXPECT_EQ(pairs(live.vault), (std::vector<std::string>{"EMAIL_1=c@example.com"}));

  keys.mode = MemoryStore::Mode::open;
  MergeReport merged;
  // Now that the keyring opens, the save reads the file left unread at load and merges it into
  // memory before writing.
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live, nullptr, &merged));
  // The file's keys stand; this run's value moved to the next free number, and the log says so.
  const std::vector<std::string> want = {"EMAIL_1=a@example.com", "EMAIL_2=b@example.com",
                                         "EMAIL_3=c@example.com"};
  EXPECT_EQ(pairs(live.vault), want);
  EXPECT_EQ(pairs(decrypt_file()), want);
  EXPECT_EQ(live.vault.counters.at("EMAIL"), 3u);
  EXPECT_EQ(merged.moved, (std::vector<std::pair<std::string, std::string>>{{"EMAIL_1", "EMAIL_3"}}));
  EXPECT_EQ(log_messages().back(),
            "vault: merged vault.bin, left unread at start: 2 entries taken over, 1 placeholder "
            "renumbered (EMAIL_1 \u2192 EMAIL_3)");

  // Later saves write memory only, and memory now holds all three.
  add(live.vault, "d@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  EXPECT_EQ(sorted_pairs(decrypt_file()).size(), 4u);
  // d was added after the merge, so its number follows the merged counter of 3.
  EXPECT_EQ(mirq::vault::key_for_value(live.vault, "d@example.com"), "EMAIL_4");
}

// The file's keys stand; the live values the file lacks take the next numbers of their kinds
// there, and what moved is reported.
TEST(VaultMerge, FileKeysStandAndLiveValuesTakeTheNextNumbers) {
  using Moves = std::vector<std::pair<std::string, std::string>>;
  struct Value {
    const char* value;
    const char* kind;
  };
  struct Case {
    const char* name;
    std::vector<Value> file;
    std::vector<Value> live;
    std::vector<std::string> merged;
    Moves moved;
    std::size_t taken_over;
  };
  // taken_over counts file entries whose values memory lacked, and moved lists only live keys
  // whose numbers changed. In "two kinds", z keeps EMAIL_2 because the file used only EMAIL_1,
  // while the live API_KEY_1 must yield to the file's. Merged order is the file's entries, then
  // the live extras in their order.
  const std::vector<Case> cases = {
      {"disjoint",
       {{"a@example.com", "EMAIL"}},
       {{"+44 20 7946 0000", "PHONE"}},
       {"EMAIL_1=a@example.com", "PHONE_1=+44 20 7946 0000"},
       {},
       1},
      {"overlapping values",
       {{"a@example.com", "EMAIL"}, {"b@example.com", "EMAIL"}},
       {{"b@example.com", "EMAIL"}, {"c@example.com", "EMAIL"}},
       {"EMAIL_1=a@example.com", "EMAIL_2=b@example.com", "EMAIL_3=c@example.com"},
       {{"EMAIL_1", "EMAIL_2"}, {"EMAIL_2", "EMAIL_3"}},
       1},
      {"colliding keys of one kind",
       {{"jane@example.com", "EMAIL"}, {"bob@example.com", "EMAIL"}},
       {{"carol@example.com", "EMAIL"}, {"dave@example.com", "EMAIL"}},
       {"EMAIL_1=jane@example.com", "EMAIL_2=bob@example.com", "EMAIL_3=carol@example.com",
        "EMAIL_4=dave@example.com"},
       {{"EMAIL_1", "EMAIL_3"}, {"EMAIL_2", "EMAIL_4"}},
       2},
      {"two kinds",
       {{"a@example.com", "EMAIL"}, {"sk-file-0000001", "API_KEY"}},
       {{"sk-live-0000002", "API_KEY"}, {"a@example.com", "EMAIL"}, {"z@example.com", "EMAIL"}},
       {"EMAIL_1=a@example.com", "API_KEY_1=sk-file-0000001", "API_KEY_2=sk-live-0000002",
        "EMAIL_2=z@example.com"},
       {{"API_KEY_1", "API_KEY_2"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault file, live;
    for (const Value& v : c.file) add(file, v.value, v.kind);
    for (const Value& v : c.live) add(live, v.value, v.kind);
    const MergeReport report = stores::vaultfile::merge_file_vault(live, file);
    EXPECT_EQ(pairs(live), c.merged);
    EXPECT_EQ(report.moved, c.moved);
    EXPECT_EQ(report.taken_over, c.taken_over);
    // No case drops an entry.
    EXPECT_EQ(report.dropped, 0u);
    // The index and the counters follow the merged entries.
    for (const auto& e : live.entries) {
      EXPECT_EQ(mirq::vault::key_for_value(live, e.value), e.key);
      const auto parsed = mirq::placeholder::parse_placeholder_key(e.key);
      EXPECT_EQ(e.kind, parsed->kind);
      // Each kind's counter is at least the highest number in use, so later assignments cannot
      // hand out a key already taken.
      EXPECT_GE(live.counters.at(parsed->kind), parsed->number);
    }
  }
}

TEST(VaultMerge, SharedValueAddsItsHitsAndForgottenNumbersStayUsed) {
  Vault file, live;
  add(file, "a@example.com");  // EMAIL_1, 1 hit
  add(live, "x@example.com");  // EMAIL_1
  add(live, "y@example.com");  // EMAIL_2
  add(live, "a@example.com");  // EMAIL_3
  // Assigning the same value again raises its hit count and sets lastUsed to 9.
  ASSERT_TRUE(mirq::vault::assign_placeholder(live, "a@example.com", "EMAIL", "Email",
                                              Category::pii, std::nullopt, "test", 9));
  // EMAIL_2 was handed out and then forgotten.
  live.entries.erase(live.entries.begin() + 1);
  // The entry list was edited directly, so the derived caches are dropped before the merge reads
  // them.
  mirq::vault::discard_caches(live);
  stores::vaultfile::merge_file_vault(live, file);
  EXPECT_EQ(pairs(live), (std::vector<std::string>{"EMAIL_1=a@example.com",
                                                   "EMAIL_2=x@example.com"}));
  // The shared value sums its hits (1 from the file plus 2 from memory) and ends with lastUsed 9.
  EXPECT_EQ(live.entries[0].hits, 3u);
  EXPECT_EQ(live.entries[0].lastUsed, 9u);
  add(live, "n@example.com");
  // The merge gave x EMAIL_2, but the counter keeps memory's 3, so the next new value gets
  // EMAIL_4.
  EXPECT_EQ(mirq::vault::key_for_value(live, "n@example.com"), "EMAIL_4");
}

// The data folder on a small file system of its own: read-only, or full.
class SmallDisk : public VaultFileTest {
 protected:
  bool mounted = false;
  // Mounts a tmpfs of the given size over the data folder, readable by the owner only. This needs
  // privileges the test may not have, so a failed mount makes the test skip.
  bool mount_tmpfs(const char* size) {
    std::filesystem::create_directories(data);
    std::string opts = std::string("size=") + size + ",mode=0700";
    mounted = mount("tmpfs", data.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    return mounted;
  }
  void TearDown() override {
    // MNT_DETACH unmounts lazily, so teardown succeeds even while the mount is still in use.
    if (mounted) umount2(data.c_str(), MNT_DETACH);
  }
};

TEST_F(SmallDisk, ReadOnlyOrFullFolderKeepsOldFileAndLeavesNoTemporary) {
  if (!mount_tmpfs("32k")) GTEST_SKIP() << "cannot mount a tmpfs here";
  LockedVault live;
  add(live.vault, "first@example.com");
  ASSERT_TRUE(stores::vaultfile::vault_save(store, live));
  const std::string before = testing::read_file(path);

  // Full: a value far larger than the file system.
  add(live.vault, std::string(200'000, 'q'), "NOTE");
  EXPECT_FALSE(stores::vaultfile::vault_save(store, live));
  // The failed write leaves the old file whole and no temporary beside it.
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(testing::names_in(data), (std::vector<std::string>{"mirq.log", "vault.bin"}));
  EXPECT_NE(log().find("vault: not saved: cannot write " + path + ": No space left on device"),
            std::string::npos)
      << log();

  // Read-only: the log cannot be written either, so only the files tell.
  ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_FALSE(stores::vaultfile::vault_save(store, live));
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(testing::names_in(data), (std::vector<std::string>{"mirq.log", "vault.bin"}));
  // write_file_atomic answers with the system's error text.
  EXPECT_EQ(stores::vaultfile::write_file_atomic(path, "x"), "Read-only file system");
}

TEST(WriteFileAtomic, MakesPrivateFoldersAndReplacesWhole) {
  TempDir tmp;
  const std::string target = tmp.str("x/y/settings.json");
  // Creates x and x/y itself. Folders get 0700 and the file 0600, the second write replaces the
  // whole content, and no temporary is left.
  ASSERT_EQ(stores::vaultfile::write_file_atomic(target, "one"), std::nullopt);
  ASSERT_EQ(stores::vaultfile::write_file_atomic(target, "two"), std::nullopt);
  EXPECT_EQ(testing::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(stat(tmp.str("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::names_in(tmp.path / "x/y"), (std::vector<std::string>{"settings.json"}));

  // A folder standing at the target: the rename fails, the temporary goes, the folder stays.
  std::filesystem::create_directories(tmp.path / "x/y/dir.json/inner");
  // The temporary written before the failed rename is removed.
  EXPECT_TRUE(stores::vaultfile::write_file_atomic(tmp.str("x/y/dir.json"), "z").has_value());
  EXPECT_EQ(testing::names_in(tmp.path / "x/y"),
            (std::vector<std::string>{"dir.json", "settings.json"}));
  // A file where a folder should be.
  EXPECT_TRUE(
      stores::vaultfile::write_file_atomic(tmp.str("x/y/settings.json/sub"), "z").has_value());
}

// --- the writer ---

struct CountingSaver {
  std::mutex m;
  std::condition_variable cv;
  int saves = 0;
  std::string thread_name;
  std::function<void()> during;        // runs inside each save
  std::optional<std::string> failure;  // what each save answers
  // during runs before the lock, so a test can hold a save open while count() and wait_for stay
  // usable. The save is counted under the mutex, and waiters are woken.
  std::optional<std::string> operator()(LockedVault&) {
    char name[32] = {};
    // Linux thread names hold at most 15 characters, which is why the writer's name is cut to
    // "mirq-vault-writ".
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (during) during();
    std::lock_guard lock(m);
    ++saves;
    thread_name = name;
    cv.notify_all();
    return failure;
  }
  int count() {
    std::lock_guard lock(m);
    return saves;
  }
  // Until `n` saves were made, for at most 30 s (room for a loaded machine).
  bool wait_for(int n) {
    std::unique_lock lock(m);
    // Returns false if 30 s pass without reaching n.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return saves >= n; });
  }
};

TEST(VaultWriter, BurstGivesOneSaveOnANamedThread) {
  auto saver = std::make_shared<CountingSaver>();
  // A quiet time far longer than the burst, even when a loaded machine stalls this thread.
  stores::vaultfile::VaultWriter writer(
      std::make_shared<LockedVault>(), [saver](LockedVault& v) { return (*saver)(v); },
      std::chrono::seconds(2));
  // Three notifies 20 ms apart all fall inside the 2 s quiet time, so they merge into one save.
  for (int i = 0; i < 3; ++i) {
    writer.notify();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(saver->wait_for(1));
  EXPECT_EQ(saver->count(), 1);
  EXPECT_EQ(saver->thread_name, "mirq-vault-writ");
  // A flush with nothing pending makes no save.
  writer.flush();  // nothing waiting
  EXPECT_EQ(saver->count(), 1);
}

TEST(VaultWriter, ChangeDuringSaveGivesExactlyOneMore) {
  auto saver = std::make_shared<CountingSaver>();
  std::latch entered(1), release(1);
  std::atomic<int> calls{0};
  // Only the first save blocks: it signals entered and waits for release, so the next notifies
  // arrive while a save is running.
  saver->during = [&] {
    if (calls.fetch_add(1) == 0) {
      entered.count_down();
      release.wait();
    }
  };
  stores::vaultfile::VaultWriter writer(
      std::make_shared<LockedVault>(), [saver](LockedVault& v) { return (*saver)(v); },
      std::chrono::milliseconds(50));
  writer.notify();
  entered.wait();
  // Two notifies during the running save leave one pending change, which gives exactly one more
  // save after it.
  writer.notify();
  writer.notify();
  release.count_down();
  ASSERT_TRUE(saver->wait_for(2));
  writer.flush();  // nothing waiting
  EXPECT_EQ(saver->count(), 2);
}

TEST(VaultWriter, FlushAnswersTheErrorOfTheSaveThatCoveredTheChange) {
  auto saver = std::make_shared<CountingSaver>();
  stores::vaultfile::VaultWriter writer(
      std::make_shared<LockedVault>(), [saver](LockedVault& v) { return (*saver)(v); },
      std::chrono::milliseconds(20));
  // With nothing pending, flush returns no error and makes no save.
  EXPECT_EQ(writer.flush(), std::nullopt);  // nothing changed, nothing saved
  saver->failure = "keyring unreachable: the system keyring is locked";
  writer.notify();
  // flush makes the pending save at once and answers that save's failure.
  EXPECT_EQ(writer.flush(), saver->failure);
  EXPECT_EQ(saver->count(), 1);

  // The writer thread's own save failed: a flush with nothing left to save still tells.
  writer.notify();
  ASSERT_TRUE(saver->wait_for(2));
  EXPECT_EQ(writer.flush(), saver->failure);
  EXPECT_EQ(saver->count(), 2);

  saver->failure.reset();
  writer.notify();
  // A successful save clears the recorded failure, so later flushes answer nullopt.
  EXPECT_EQ(writer.flush(), std::nullopt);
  EXPECT_EQ(writer.flush(), std::nullopt);
}

TEST(VaultWriter, StopFlushesAndNoSaverDoesNothing) {
  auto saver = std::make_shared<CountingSaver>();
  {
    stores::vaultfile::VaultWriter writer(
        std::make_shared<LockedVault>(), [saver](LockedVault& v) { return (*saver)(v); },
        std::chrono::seconds(30));
    writer.notify();
    // stop makes the pending save right away instead of waiting out the quiet time.
    writer.stop();  // does not wait out the 30 s
    EXPECT_EQ(saver->count(), 1);
    // After stop, a notify saves at once on the calling thread.
    writer.notify();  // after stop: saved on this thread
    EXPECT_EQ(saver->count(), 2);
  }
  // With a null saver, notify and flush do nothing.
  stores::vaultfile::VaultWriter idle(std::make_shared<LockedVault>(), nullptr);
  idle.notify();
  EXPECT_EQ(idle.flush(), std::nullopt);
}

// --- crash safety with a real process killed at random points ---

std::uint32_t generation_of(const Vault& v) {
  // A file without a GEN counter counts as generation 0.
  auto it = v.counters.find("GEN");
  return it == v.counters.end() ? 0 : it->second;
}

TEST(VaultCrash, KilledSaverLeavesLastOrNextGeneration) {
  TempDir tmp;
  const Key key = test_key(9);
  const std::string key_env = "MIRQ_TEST_VAULT_KEY=" + b64(key);
  const std::string folder = tmp.str();
  const std::string data_env = "MIRQ_DATA_DIR=" + folder;
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(12345);
  // After the first save of a round, so every round lands somewhere in the next saves.
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::uint32_t on_disk = 0;
  // Every round spawns the helper on the same folder, so each one continues from the generation
  // already on disk.
  for (int round = 0; round < 200; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The helper's stdout goes into the pipe, and the child closes its copy of the reading end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {MIRQ_VAULT_CRASH_HELPER, folder.c_str(), nullptr};
    // Only the key and the data folder are passed in the helper's environment.
    const char* envp[] = {key_env.c_str(), data_env.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end lets read return 0 once the helper is dead.
    close(out[1]);
    std::string printed;
    char buf[4096];
    // Reads until the first full line arrives, so the kill comes after at least one complete save
    // in this round.
    for (ssize_t n;
         printed.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) {
      printed.append(buf, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Collects whatever the helper printed before it died.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, n);
    close(out[0]);
    // The helper ends on its own only when a save fails, so a normal exit fails the test.
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended early in round " << round;
    // A kill during a write leaves its temporary behind; clear it so 200 rounds stay small.
    for (const auto& name : testing::names_in(folder)) {
      if (name.rfind("vault.bin.tmp-", 0) == 0) std::filesystem::remove(folder + "/" + name);
    }

    std::uint32_t last = on_disk;
    // last becomes the final generation printed in this round, or stays at the one known from
    // earlier rounds if nothing new was printed.
    for (const auto& line : testing::lines_of(printed)) last = std::stoul(line);
    const std::string file = testing::read_file(folder + "/vault.bin");
    // A missing or empty file is allowed only if no generation was ever printed.
    if (file.empty()) {
      ASSERT_EQ(last, 0u) << "round " << round;
      continue;
    }
    auto read = stores::vaultfile::vault_decrypt_load(key, file);
    ASSERT_TRUE(read.vault) << "round " << round << ": " << read.error;
    const std::uint32_t gen = generation_of(*read.vault);
    // A printed generation is already on disk, so the file must hold it, or the next one if that
    // save's rename finished before the kill came. Anything older, or a file that fails to
    // decrypt, means a save was not atomic.
    ASSERT_TRUE(gen == last || gen == last + 1)
        << "round " << round << ": file " << gen << ", last printed " << last;
    on_disk = gen;
  }
  // Every round prints at least one new generation, so 200 rounds reach at least generation 200.
  EXPECT_GE(on_disk, 200u);  // every round saved at least once before its kill
}

}  // namespace
}  // namespace mirq::stores::vaultfile
