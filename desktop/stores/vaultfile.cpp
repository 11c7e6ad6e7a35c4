/*
 * Keeps the vault in one encrypted file, with its key kept as base64 text in the credential store.
 * The file is a random nonce followed by XChaCha20-Poly1305 ciphertext of the vault's JSON.
 * vault_load reads the file at start-up. When the file can't be read, it is either left in place
 * and flagged (needs_merge or kept_unread) or renamed aside. vault_save, under save_lock, first
 * merges any flagged file into the live vault under the vault's mutex, then encrypts a snapshot
 * and replaces the file. VaultWriter gathers change notices on a debounced background thread that
 * calls a Saver, and desktop_saver binds that Saver to the process-wide store.
 */
#include "desktop/stores/vaultfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <sodium.h>
#include <sys/stat.h>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/placeholder.hpp"
#include "json_text/utf8.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/credstore.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"

namespace mirq::stores::vaultfile {

namespace {

using mirq::vault::Vault;

// vault_load compares decrypt errors against this text by value to tell a cipher rejection from
// other failures, so no other error here may use the same words.
constexpr std::string_view kAuthFailed = "authentication failed";

// Examples: "a/b/vault.bin" gives "a/b", "/vault.bin" gives "/", and "vault.bin" gives ".".
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct ReadResult {
  enum class Status { ok, missing, failed } status = Status::ok;
  std::string bytes;
  std::string error;
};

// Maps the platform's read status onto the local three-way status and moves the data and error
// text out.
ReadResult read_whole(const std::string& path) {
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path);
  ReadResult out;
  out.status = file.status == Status::ok        ? ReadResult::Status::ok
               : file.status == Status::missing ? ReadResult::Status::missing
                                                : ReadResult::Status::failed;
  out.bytes = std::move(file.data);
  out.error = std::move(file.error);
  return out;
}

// Uses lstat, so a symlink counts as present without being followed, even when its target is gone.
bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Joins up to four pieces into one app-log line; the pieces left out are empty and add nothing.
void log_line(std::string_view a, std::string_view b = {}, std::string_view c = {},
              std::string_view d = {}) {
  std::string line;
  line.append(a).append(b).append(c).append(d);
  stores::applog::append_app_log(line);
}

// Scrubs the wrapped bytes when they go out of scope.
struct Scrubbed {
  std::string bytes;
  ~Scrubbed() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Takes the kind from the key when it parses as a placeholder key, else from entry.kind when that
// is a known placeholder kind, else falls back to "SECRET".
std::string kind_of(const mirq::vault::Entry& entry) {
  if (auto parsed = mirq::placeholder::parse_placeholder_key(entry.key)) return parsed->kind;
  return mirq::placeholder::is_placeholder_kind(entry.kind) ? entry.kind : "SECRET";
}

}  // namespace

// Returns the error text, or nullopt on success. errno is read right after make_private_dirs
// fails, before any other call can change it.
std::optional<std::string> write_file_atomic(const std::string& path, std::string_view bytes) {
  const std::string dir = parent_of(path);
  if (!stores::folders::make_private_dirs(dir)) {
    return "cannot create folder " + dir + ": " + mirq::platform::errno_text(errno);
  }
  if (auto error = mirq::platform::replace_file(path, bytes, {.mode = 0600})) return error->text();
  return std::nullopt;
}

// A missing secret, text that isn't base64, or a decoded length other than kKeyBytes all return
// out unchanged, so they look the same to callers. Only a store failure carries an error.
KeyLookup vault_key_get(stores::credstore::Store& keys) {
  KeyLookup out;
  stores::credstore::Lookup found = stores::credstore::read_vault_key_secret(keys);
  // The secret text is wrapped before the first return, so it is zeroed on every path, the failed
  // one included.
  Scrubbed text{std::move(found.value)};
  if (found.status == stores::credstore::Lookup::Status::failed) {
    out.status = KeyLookup::Status::failed;
    out.error = std::move(found.error);
    return out;
  }
  if (found.status == stores::credstore::Lookup::Status::missing) return out;
  // Trimming first keeps a stray newline or spaces around the stored text from breaking the base64
  // decode.
  auto decoded = mirq::crypto::base64_decode(mirq::ascii::trim(text.bytes));
  if (!decoded) return out;
  Scrubbed raw{std::move(*decoded)};
  if (raw.bytes.size() != kKeyBytes) return out;
  std::memcpy(out.key.data(), raw.bytes.data(), kKeyBytes);
  out.status = KeyLookup::Status::key;
  return out;
}

// The file is read as nonce then ciphertext with tag, with no associated data. Decryption, the
// UTF-8 check and JSON parsing each stop with their own error text, and out.vault is set only when
// all three pass.
Decrypted vault_decrypt_load(const Key& key, std::string_view file) {
  Decrypted out;
  if (file.size() < kMinFileBytes) {
    out.error = "file too short";
    return out;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data());
  const auto* cipher = nonce + kNonceBytes;
  const std::size_t cipher_len = file.size() - kNonceBytes;
  // A file of N bytes gives room for N - kNonceBytes - kTagBytes plaintext bytes. The subtraction
  // relies on the length check above.
  Scrubbed plain{std::string(cipher_len - kTagBytes, '\0')};
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.bytes.data()), &plain_len, nullptr, cipher,
          cipher_len, nullptr, 0, nonce, key.data()) != 0) {
    out.error = kAuthFailed;
    return out;
  }
  // Trims the buffer to the length libsodium actually wrote.
  plain.bytes.resize(static_cast<std::size_t>(plain_len));
  if (!mirq::utf8::is_valid(plain.bytes)) {
    out.error = "not UTF-8";
    return out;
  }
  auto read = mirq::vault::deserialize_vault(plain.bytes);
  if (!read.vault) {
    out.error = "bad vault JSON: " + read.error;
    return out;
  }
  out.vault = std::move(read.vault);
  return out;
}

// A fresh random nonce is drawn on each call and stored in front of the ciphertext, which is the
// layout vault_decrypt_load expects. Returns nullopt if libsodium won't start or encryption fails.
std::optional<std::string> vault_encrypt(const Key& key, std::string_view plaintext) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long cipher_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          nonce + kNonceBytes, &cipher_len,
          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0,
          nullptr, nonce, key.data()) != 0) {
    return std::nullopt;
  }
  // The buffer was sized for plaintext plus tag; it is trimmed to the length libsodium reports.
  out.resize(kNonceBytes + static_cast<std::size_t>(cipher_len));
  return out;
}

// Copies only entries and counters, so the save can serialise it after the live mutex is released.
Vault snapshot_vault(const Vault& vault) {
  Vault out;
  out.entries = vault.entries;
  out.counters = vault.counters;
  return out;
}

// File entries come first, in file order; a later file entry whose key or value was already seen
// is skipped. A live entry whose value is already held adds its hits to that entry and keeps the
// later lastUsed. Any other live entry gets the next free number of its kind, or is dropped when
// none is left. Example: the file holds K_1 with value a, and the live vault holds K_1 with value
// b. If kind_of gives K and the counter is at 1, the live entry becomes K_2, recorded as (K_1,
// K_2).
MergeReport merge_file_vault(Vault& live, Vault file) {
  MergeReport report;
  Vault merged;
  merged.counters = std::move(file.counters);
  std::unordered_map<std::string, std::size_t> by_value;  // position in merged.entries
  std::unordered_set<std::string> taken;
  by_value.reserve(file.entries.size() + live.entries.size());
  taken.reserve(file.entries.size() + live.entries.size());
  for (auto& entry : file.entries) {
    if (taken.contains(entry.key) || by_value.contains(entry.value)) continue;
    // Keep the counter ahead of every key in use, even of a file whose counters lag.
    if (auto parsed = mirq::placeholder::parse_placeholder_key(entry.key)) {
      auto& last = merged.counters[parsed->kind];
      last = std::max(last, parsed->number);
    }
    taken.insert(entry.key);
    by_value.emplace(entry.value, merged.entries.size());
    merged.entries.push_back(std::move(entry));
  }
  for (auto& entry : live.entries) {
    if (auto same = by_value.find(entry.value); same != by_value.end()) {
      mirq::vault::Entry& kept = merged.entries[same->second];
      kept.hits += entry.hits;
      kept.lastUsed = std::max(kept.lastUsed, entry.lastUsed);
      if (kept.key != entry.key) report.moved.emplace_back(entry.key, kept.key);
      continue;
    }
    const std::string kind = kind_of(entry);
    auto& last = merged.counters[kind];
    std::string key;
    // Stops at UINT32_MAX so the counter never wraps; the key stays empty when every higher number
    // is taken.
    while (last != UINT32_MAX) {
      ++last;
      key = kind + "_" + std::to_string(last);
      if (!taken.contains(key)) break;
      key.clear();
    }
    if (key.empty()) {
      ++report.dropped;
      continue;
    }
    if (key != entry.key) report.moved.emplace_back(entry.key, key);
    taken.insert(key);
    entry.key = std::move(key);
    entry.kind = kind;
    by_value.emplace(entry.value, merged.entries.size());
    merged.entries.push_back(std::move(entry));
  }
  // Every live entry but the dropped is in by_value now, next to the file's own values.
  report.taken_over = by_value.size() - (live.entries.size() - report.dropped);
  // A number handed out live and since forgotten is never handed out again.
  for (const auto& [kind, last] : live.counters) {
    auto& mine = merged.counters[kind];
    mine = std::max(mine, last);
  }
  // The result replaces the live vault in place, and caches are discarded because keys and entries
  // changed under them.
  live.entries = std::move(merged.entries);
  live.counters = std::move(merged.counters);
  mirq::vault::discard_caches(live);
  return report;
}

// Built once on first call. With no vault path the path is empty, which vault_load treats as an
// empty vault and vault_save as "no data folder".
VaultStore& vault_store() {
  static VaultStore store(stores::folders::vault_path().value_or(std::string()),
                          stores::credstore::system_store());
  return store;
}

// The new name is the path plus ".unreadable-<seconds>", with "-1", "-2", and so on added until
// the name is unused. A failed rename is only logged, and the file stays where it was.
void vault_quarantine(VaultStore& store, std::string_view reason) {
  std::string candidate = store.path + ".unreadable-" + std::to_string(now_secs());
  const std::string base = candidate;
  for (unsigned n = 1; file_exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  if (rename(store.path.c_str(), candidate.c_str()) == 0) {
    log_line("vault: ", reason, "; kept as ", candidate);
  } else {
    log_line("vault: ", reason,
             ", and it could not be moved aside: ", mirq::platform::errno_text(errno));
  }
}

// Holds save_lock so a load and a save never touch the file at once. Every failure returns an
// empty vault. A read or keyring failure leaves the file for the next save to merge. A missing
// key, or decrypt errors other than authentication, move the file aside. An authentication failure
// sets kept_unread.
Vault vault_load(VaultStore& store) {
  std::lock_guard save(store.save_lock);
  if (store.path.empty()) return Vault{};
  auto set_needs_merge = [&] {
    std::lock_guard state(store.state_mutex);
    store.needs_merge = true;
  };
  ReadResult file = read_whole(store.path);
  if (file.status == ReadResult::Status::missing) return Vault{};
  if (file.status == ReadResult::Status::failed) {
    log_line("vault: cannot read ", store.path, ": ", file.error);
    set_needs_merge();
    return Vault{};
  }
  KeyLookup key = vault_key_get(*store.keys);
  if (key.status == KeyLookup::Status::failed) {
    log_line("vault: keyring unreachable (", key.error, "); vault.bin left untouched");
    set_needs_merge();
    return Vault{};
  }
  if (key.status == KeyLookup::Status::none) {
    vault_quarantine(store, "its key is gone from the keyring");
    return Vault{};
  }
  Decrypted read = vault_decrypt_load(key.key, file.bytes);
  // KeyLookup holds raw key bytes outside Scrubbed, so they are zeroed by hand as soon as
  // decryption is done.
  sodium_memzero(key.key.data(), key.key.size());
  if (read.vault) return std::move(*read.vault);
  // A wrong key and a damaged file look the same to the cipher: the file may still open with its
  // own key, so it stays where that key's run will look for it.
  if (read.error == kAuthFailed) {
    log_line("vault: it could not be decrypted (", read.error,
             ") with the key in the keyring; vault.bin left untouched, and nothing is saved this "
             "run");
    std::lock_guard state(store.state_mutex);
    store.kept_unread = true;
    return Vault{};
  }
  vault_quarantine(store, "it could not be decrypted (" + read.error + ")");
  return Vault{};
}

// Read under state_mutex because vault_load writes the flag under that same mutex.
bool vault_kept_unread(VaultStore& store) {
  std::lock_guard state(store.state_mutex);
  return store.kept_unread;
}

namespace {

// Step 1 of a save: the unread file, decrypted (outside the vault mutex). Nothing when there is
// nothing to merge; the error text when the save must stop.
struct PendingMerge {
  std::optional<Vault> file;
  std::optional<std::string> error;
};

// Same steps as vault_load, but run during a save. Only a keyring failure stops the save. A
// missing key or an unreadable file, including an authentication failure, is moved aside, and the
// save then goes on with live data alone.
PendingMerge read_for_merge(VaultStore& store) {
  PendingMerge out;
  if (!file_exists(store.path)) return out;
  KeyLookup key = vault_key_get(*store.keys);
  if (key.status == KeyLookup::Status::failed) {
    out.error = "keyring unreachable: " + key.error;
    return out;
  }
  if (key.status == KeyLookup::Status::none) {
    vault_quarantine(store, "its key is gone from the keyring");
    return out;
  }
  ReadResult file = read_whole(store.path);
  Decrypted read;
  if (file.status == ReadResult::Status::ok) {
    read = vault_decrypt_load(key.key, file.bytes);
  } else {
    read.error = file.error;
  }
  sodium_memzero(key.key.data(), key.key.size());
  if (!read.vault) {
    vault_quarantine(store, "it could not be decrypted (" + read.error + ")");
    return out;
  }
  out.file = std::move(read.vault);
  return out;
}

// One line for what a merge did; the keys that moved by name (values never), the first 20.
void log_merge(const MergeReport& report) {
  constexpr std::size_t kNamed = 20;
  auto counted = [](std::size_t n, std::string_view one, std::string_view more) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : more);
  };
  std::string line = "vault: merged vault.bin, left unread at start: " +
                     counted(report.taken_over, "entry", "entries") + " taken over";
  if (!report.moved.empty()) {
    line += ", " + counted(report.moved.size(), "placeholder", "placeholders") + " renumbered (";
    for (std::size_t i = 0; i < report.moved.size() && i < kNamed; ++i) {
      if (i > 0) line += ", ";
      line += report.moved[i].first + " \u2192 " + report.moved[i].second;
    }
    if (report.moved.size() > kNamed) {
      line += ", and " + std::to_string(report.moved.size() - kNamed) + " more";
    }
    line += ")";
  }
  stores::applog::append_app_log(line);
  if (report.dropped > 0) {
    log_line("vault: ", std::to_string(report.dropped),
             " entries dropped in the merge: no number of their kind is left");
  }
}

// When no key exists, a random key is made and stored first, and a failure to store it ends the
// save. That way no file is ever sealed with a key the keyring lacks. The key bytes are zeroed on
// each path after they are filled.
std::optional<std::string> save_snapshot(VaultStore& store, const Vault& snapshot) {
  KeyLookup key = vault_key_get(*store.keys);
  if (key.status == KeyLookup::Status::failed) return "keyring unreachable: " + key.error;
  if (key.status == KeyLookup::Status::none) {
    if (sodium_init() < 0) return std::string("no random source: libsodium did not start");
    randombytes_buf(key.key.data(), key.key.size());
    Scrubbed text{mirq::crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key.key.data()), key.key.size()))};
    if (auto err = stores::credstore::write_vault_key_secret(*store.keys, text.bytes)) {
      sodium_memzero(key.key.data(), key.key.size());
      return err;
    }
  }
  std::optional<std::string> json = mirq::vault::serialize_vault(snapshot);
  if (!json) {
    sodium_memzero(key.key.data(), key.key.size());
    return std::string("the vault could not be serialised");
  }
  Scrubbed plain{std::move(*json)};
  std::optional<std::string> sealed = vault_encrypt(key.key, plain.bytes);
  sodium_memzero(key.key.data(), key.key.size());
  if (!sealed) return std::string("encryption failed");
  if (auto err = write_file_atomic(store.path, *sealed)) {
    return "cannot write " + store.path + ": " + *err;
  }
  return std::nullopt;
}

}  // namespace

// Order: read the flags under state_mutex, read and decrypt the file with no lock on the vault,
// then merge and snapshot under live.mutex, then encrypt and write after that mutex is released.
// *merged gets the report even when nothing was merged.
bool vault_save(VaultStore& store, LockedVault& live, std::string* error, MergeReport* merged) {
  std::lock_guard save(store.save_lock);
  auto failed = [&](const std::string& why) {
    log_line("vault: not saved: ", why);
    if (error != nullptr) *error = why;
    return false;
  };
  if (store.path.empty()) return failed("no data folder");
  bool merge = false;
  {
    std::lock_guard state(store.state_mutex);
    // Said once at start-up; each change of the run would say it again.
    if (store.kept_unread) {
      if (error != nullptr) *error = kKeptUnreadError;
      return false;
    }
    merge = store.needs_merge;
  }
  PendingMerge pending;
  if (merge) {
    pending = read_for_merge(store);
    if (pending.error) return failed(*pending.error);
  }
  Vault snapshot;
  MergeReport report;
  {
    std::lock_guard lock(live.mutex);
    if (pending.file) report = merge_file_vault(live.vault, std::move(*pending.file));
    snapshot = snapshot_vault(live.vault);
  }
  if (pending.file) log_merge(report);
  if (merged != nullptr) *merged = report;
  if (merge) {
    // The file's entries now live in memory (or the file was moved aside): merging again would
    // renumber them a second time.
    std::lock_guard state(store.state_mutex);
    store.needs_merge = false;
  }
  if (auto err = save_snapshot(store, snapshot)) return failed(*err);
  return true;
}

// Holds the shared vault, the Saver that writes it, and how long a change waits before its save.
VaultWriter::VaultWriter(std::shared_ptr<LockedVault> vault, Saver saver,
                         std::chrono::milliseconds debounce)
    : vault_(std::move(vault)), saver_(std::move(saver)), debounce_(debounce) {}

VaultWriter::~VaultWriter() { stop(); }

// Marks the vault dirty. running_.exchange lets only one caller start a writer thread. stopping_
// is checked again under thread_mutex_, because stop sets it under that mutex. After stop, or when
// the thread can't be created, the save runs at once on the caller's thread.
void VaultWriter::notify() {
  if (!saver_) return;
  dirty_.store(true);
  if (stopping_.load()) {
    flush();
    return;
  }
  if (running_.exchange(true)) return;
  std::unique_lock lock(thread_mutex_);
  if (stopping_.load()) {
    running_.store(false);
    lock.unlock();
    flush();
    return;
  }
  // An earlier thread gave up `running` and is on its way out; wait for it to end.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_.store(false);
    lock.unlock();
    flush();
  }
}

// Waits out the debounce, or less if stop wakes it, then saves. A change that came in during the
// save finds running_ still set and returns. The thread picks that change up by claiming running_
// again and looping.
void VaultWriter::run() {
  mirq::platform::set_current_thread_name("mirq-vault-writer");
  for (;;) {
    {
      std::unique_lock lock(thread_mutex_);
      wake_.wait_for(lock, debounce_, [this] { return stopping_.load(); });
    }
    flush();
    running_.store(false);
    if (stopping_.load() || !dirty_.load() || running_.exchange(true)) return;
  }
}

// write_lock_ keeps saves one at a time. dirty_ is cleared before the save, so a change made
// during the save sets it again and is written by the next flush.
std::optional<std::string> VaultWriter::flush() {
  if (!saver_) return std::nullopt;
  std::lock_guard lock(write_lock_);
  // Not dirty: the last save took its snapshot after every change so far, so its outcome is
  // this call's too.
  if (dirty_.exchange(false)) last_error_ = saver_(*vault_);
  return last_error_;
}

// stopping_ is set under thread_mutex_ so a run() between its predicate check and its wait can't
// miss the wake. The thread is joined with the mutex released, since run() needs it to return from
// the wait. The final flush writes whatever is still dirty.
void VaultWriter::stop() {
  {
    std::lock_guard lock(thread_mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  std::thread ending;
  {
    std::lock_guard lock(thread_mutex_);
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
  flush();
}

// Each call saves into the process-wide vault_store(). on_renumbered runs whenever a merge renamed
// keys, even when the write after it failed.
VaultWriter::Saver desktop_saver(MergeNotice on_renumbered) {
  return [on_renumbered = std::move(on_renumbered)](LockedVault& vault)
             -> std::optional<std::string> {
    std::string error;
    MergeReport merged;
    const bool saved = vault_save(vault_store(), vault, &error, &merged);
    if (!merged.moved.empty() && on_renumbered) on_renumbered(merged);
    if (saved) return std::nullopt;
    return error;
  };
}

}  // namespace mirq::stores::vaultfile
