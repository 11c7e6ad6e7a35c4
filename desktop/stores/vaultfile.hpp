// vault.bin: the vault encrypted under a key kept in the system keyring, its start-up load and its
// save, and the debounced writer that saves on a thread of its own ("mirq-vault-writer").
// Threads: notify from any thread; saves run on the writer thread or on a caller of flush().
// Locks, always in this order: the writer's write lock, then the store's save lock, then its state
// mutex or the vault mutex (never both). The vault mutex is held only to merge and copy the
// vault, never across the keyring, the cipher or a file; nothing here emits events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/vault.hpp"

namespace mirq::stores::credstore {
class Store;
}

namespace mirq::stores::vaultfile {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMinFileBytes = kNonceBytes + kTagBytes;

// Replaces `path` through the sibling "{path}.tmp-{pid}-{n}": created new (0600), written, flushed
// to the disk and renamed over the target; missing folders are made 0700. On failure the target
// is untouched, no temporary file is left, and the error text is returned.
std::optional<std::string> write_file_atomic(const std::string& path, std::string_view bytes);

// The engine's vault and the mutex that guards it.
struct LockedVault {
  std::mutex mutex;
  mirq::vault::Vault vault;
};

using Key = std::array<unsigned char, kKeyBytes>;

struct KeyLookup {
  enum class Status { key, none, failed };
  Status status = Status::none;
  Key key{};
  std::string error;  // the keyring's text when failed
};
// The stored text, white space trimmed, must be standard Base64 of exactly 32 bytes; otherwise
// there is no usable key.
KeyLookup vault_key_get(stores::credstore::Store& keys);

struct Decrypted {
  std::optional<mirq::vault::Vault> vault;
  std::string error;  // "file too short", "authentication failed", "not UTF-8", "bad vault JSON: …"
};
Decrypted vault_decrypt_load(const Key& key, std::string_view file);
// Nonce, ciphertext, tag; none when the random source or the cipher failed.
std::optional<std::string> vault_encrypt(const Key& key, std::string_view plaintext);

// Copies the entries and counters (without the lookup caches).
mirq::vault::Vault snapshot_vault(const mirq::vault::Vault& vault);

// What merging a vault read from the file into the live one changed.
struct MergeReport {
  // Live keys that now have another number: (the key handed out, its key now), in live order.
  std::vector<std::pair<std::string, std::string>> moved;
  std::size_t taken_over = 0;  // entries of the file whose values the live vault lacked
  std::size_t dropped = 0;     // live entries for which no number of their kind was left
};
// Makes the live vault the file's with the live entries added: a value the file holds keeps the
// file's key (the live hits are added to it); any other value gets the next number of its kind
// there. Counters keep the higher of the two. Does no I/O (it runs under the vault mutex).
MergeReport merge_file_vault(mirq::vault::Vault& live, mirq::vault::Vault file);

// Where vault.bin lives and which keyring holds its key, with the locks of the load and the saves.
struct VaultStore {
  VaultStore(std::string path, stores::credstore::Store& keys)
      : path(std::move(path)), keys(&keys) {}
  std::string path;  // empty: no data folder; nothing is read or written
  stores::credstore::Store* keys;
  std::mutex save_lock;
  std::mutex state_mutex;
  bool needs_merge = false;  // vault.bin exists but was left unread at start-up
  // vault.bin failed authentication with the keyring's key at start-up: it stays as it is and
  // nothing is saved over it this run (under state_mutex).
  bool kept_unread = false;
};

// What a save answers while vault.bin is kept unread.
inline constexpr std::string_view kKeptUnreadError =
    "vault.bin could not be opened with the key in the system keyring and is kept as it is";
// What the user is told when the run starts so.
inline constexpr std::string_view kKeptUnreadNotice =
    "Mirq could not open its saved vault with the key in the system keyring (another key may "
    "have replaced it). vault.bin is kept as it is; values masked now are kept in memory only "
    "until Mirq quits.";
bool vault_kept_unread(VaultStore& store);

// The process-wide store: vault.bin in the data folder, the system keyring.
VaultStore& vault_store();

// The start-up load. Never fails: every problem gives an empty vault and a diagnostic log line.
// A file that fails authentication may be another key's (a keyring entry replaced, another
// service's key): it is kept unread, never moved aside. One that is no vault file with any key
// (too short) or whose content is bad under its verified key is moved aside.
mirq::vault::Vault vault_load(VaultStore& store);
// Moves vault.bin aside to "{path}.unreadable-{secs}" (then "-1", "-2", ...) and logs why.
void vault_quarantine(VaultStore& store, std::string_view reason);
// Saves the live vault; an unread file is first merged into it. Failures are logged and, with
// `error`, handed back. True when vault.bin was written.
// `merged`, when given, learns what a merge changed (nothing when there was none).
bool vault_save(VaultStore& store, LockedVault& vault, std::string* error = nullptr,
                MergeReport* merged = nullptr);

// Debounced saves of one vault. The saver takes its own copy of the vault under the vault mutex
// and answers the save's error text, or nothing when the vault was saved.
class VaultWriter {
 public:
  using Saver = std::function<std::optional<std::string>(LockedVault&)>;
  VaultWriter(std::shared_ptr<LockedVault> vault, Saver saver,
              std::chrono::milliseconds debounce = std::chrono::milliseconds(150));
  ~VaultWriter();  // stop()
  VaultWriter(const VaultWriter&) = delete;
  VaultWriter& operator=(const VaultWriter&) = delete;

  // After every change; returns at once. Without a saver it does nothing.
  void notify();
  // Saves now on the calling thread when a change is waiting. The error of the save that covered
  // every change made before the call (this one, or the writer thread's last one), so that a
  // caller learns when its change is not on disk; nothing when it is.
  std::optional<std::string> flush();
  // Ends the writer thread, then flushes; later notifies save on the caller's thread.
  void stop();

 private:
  void run();

  std::shared_ptr<LockedVault> vault_;
  Saver saver_;
  std::chrono::milliseconds debounce_;
  std::mutex write_lock_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::optional<std::string> last_error_;  // under write_lock_
  std::mutex thread_mutex_;                // guards thread_ and the wake-up below
  std::condition_variable wake_;
  std::thread thread_;
};

// Told, after the save, when a merge gave live keys other numbers: whoever still holds text with
// the old placeholders rewrites it. Runs on the saving thread, no vault lock held.
using MergeNotice = std::function<void(const MergeReport&)>;
// vault_save over vault_store(), the saver of the desktop application.
VaultWriter::Saver desktop_saver(MergeNotice on_renumbered = {});

}  // namespace mirq::stores::vaultfile
