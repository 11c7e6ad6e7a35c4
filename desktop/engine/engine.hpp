// The privacy engine: vault, policy, detector and self-protection lists.
//
// Threads: any thread calls the engine: page commands, shortcut threads, relay tasks, blocking
// jobs and the vault writer. The policy and detector locks are held only to copy or swap a shared
// pointer; the project cache mutex only to look up or store one entry; the vault mutex only across
// one masking or restoring call (with its label lookups) or one vault edit. Never hold two of these
// at once, and never wake the vault writer, emit, append a receipt, push activity or request a
// status refresh while holding one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/detect.hpp"
#include "core/mask.hpp"
#include "core/policy.hpp"
#include "core/taint.hpp"
#include "core/vault.hpp"
#include "desktop/engine/localai_job.hpp"
#include "desktop/stores/vaultfile.hpp"

namespace mirq::engine {
class AppHandle;
}
namespace mirq::stores::auditlog {
struct Block;
}
namespace mirq::engine::localai_state {
struct LocalAiState;
}

namespace mirq::engine {

using PolicyPtr = std::shared_ptr<const mirq::Policy>;
using DetectorPtr = std::shared_ptr<const mirq::detect::Detector>;

// One masking or restoring event, as Engine::record_mask_event records it.
struct MaskEvent {
  std::string message;  // masked itself before it is recorded
  std::vector<std::string> keys;
  std::vector<std::string> newKeys;
  std::optional<std::string> sessionId;
  std::string source;  // also the MaskContext source of the message's own masking
  std::string event;
  std::string tool;
  std::string direction;  // "masked", "rehydrated", ...
  std::uint64_t count = 0;
};

// The payload of the event "privacy".
struct PrivacyEvent {
  std::string source;
  std::string direction;
  std::uint64_t count = 0;
  std::vector<std::string> keys;
  std::vector<std::string> labels;  // per key; empty when the vault has no entry
  std::vector<std::string> newKeys;
  std::optional<std::string> sessionId;
  std::optional<std::string> maskedPrompt;
};

// The JSON object of the payload, keys in their fixed order.
boost::json::object privacy_event_json(const PrivacyEvent& e);
// Emits "privacy"; a failed emit is ignored.
void emit_privacy_event(const AppHandle& app, const PrivacyEvent& e);

// "1 value", "0 values", "2 values".
std::string count_with_noun(std::uint64_t n);

std::vector<mirq::vault::Entry> clone_vault_entries(const std::vector<mirq::vault::Entry>& entries);

struct KeyStats {
  std::string key;
  std::string kind;
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const KeyStats&) const = default;
};
// Placeholders of `key` in a and b less those in c and d, at least 1; none when the vault lacks the
// key.
std::optional<KeyStats> placeholder_key_stats(const mirq::vault::Vault& vault, std::string_view a,
                                              std::string_view b, std::string_view c,
                                              std::string_view d, std::string_view key);

// Starts one local-model job as a task of its own and returns at once.
using LocalAiRunner = std::function<void(const AppHandle&, engine::localai_job::LocalAiJob)>;

// A project's merged policy and detector.
struct ProjectPolicy {
  PolicyPtr policy;
  DetectorPtr detector;
};

// What the start-up hands the engine.
struct EngineInit {
  mirq::Policy policy;
  DetectorPtr detector;  // null: compiled from the policy
  mirq::vault::Vault vault;
  std::string home;
  std::vector<std::string> protected_paths;
  std::vector<std::string> protected_names;
  bool paths_ignore_case = false;               // Linux file names are case-sensitive
  stores::vaultfile::VaultWriter::Saver saver;  // empty: the vault is never written (mirq-gateway)
  std::chrono::milliseconds debounce{150};
  // policy.json could not be moved aside at start: its path and the error. Saves retry the move
  // and refuse to write over the file while it stays.
  std::optional<std::pair<std::string, std::string>> stuck_policy_file;
  stores::auditlog::Block* audit = nullptr;  // null: the process-wide block
  // The local model's transport, gate and caches; null: a state whose requests all fail (no HTTP
  // client in this program).
  std::shared_ptr<engine::localai_state::LocalAiState> local_ai;
  // Runs the local-model jobs that hook events and browser messages ask for (the services hand
  // them to their local-model pool). Empty: jobs are dropped (mirq-gateway, tests).
  LocalAiRunner local_ai_runner;
  // Asks for a refresh of the protection status (the services' throttled "mirq-status"); it must
  // return at once. Empty: nothing is refreshed (mirq-gateway).
  std::function<void()> refresh_status;
};

// The desktop's lists: the configuration and data folders, Claude Code's two settings files, the
// running program and the relay socket; the program names "mirq", "mirq", "mirq-hook".
std::vector<std::string> desktop_protected_paths(const std::string& home);
std::vector<std::string> desktop_protected_names();

class Engine {
 public:
  explicit Engine(EngineInit init);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  PolicyPtr policy() const;
  DetectorPtr detectors() const;
  std::uint64_t policy_generation() const { return policy_generation_.load(); }

  // Masks the text into the vault and, when anything was masked, records the event with the
  // message template's "{n}" filled.
  mirq::mask::MaskResult mask_and_record(const AppHandle& app, std::string_view text,
                                         std::string_view entry_source,
                                         std::string_view event_source, std::string_view event,
                                         std::string_view message_template);
  // Privacy event, audit receipt, activity entry and one status refresh, in that order.
  void record_mask_event(const AppHandle& app, MaskEvent ev);

  struct Rehydrated {
    std::string text;
    std::vector<std::string> keys;  // distinct, in order of first occurrence
  };
  Rehydrated rehydrate_text(const AppHandle& app, std::string_view text,
                            std::string_view event_source, std::string_view event);

  // The merged policy and detector of the project in `cwd`, or none when the global ones apply
  // (desktop/policyfile.cpp).
  std::optional<ProjectPolicy> load_project_policy(std::string_view cwd);
  // Writes policy.json, then swaps in the new detector and policy; the error text on failure.
  std::optional<std::string> save_policy(const mirq::Policy& policy);
  // save_policy with the file's text already made, or the serialiser's error.
  std::optional<std::string> save_policy_text(const mirq::Policy& policy,
                                              std::optional<std::string> text,
                                              std::string_view serialize_error);

  stores::auditlog::Block& audit_block() const;
  // The detector's lock, for tests of what waits for it.
  std::shared_mutex& detector_mutex_for_tests() const { return detector_lock_; }

  // Asks for a refresh of the protection status through the notifier the start-up handed in.
  void request_status_refresh() const;
  // Hands the job to the runner the start-up handed in and returns at once.
  void spawn_local_ai_job(const AppHandle& app, engine::localai_job::LocalAiJob job) const;

  // The vault and its writer; the vault only under its mutex.
  std::shared_ptr<stores::vaultfile::LockedVault> vault;
  std::shared_ptr<stores::vaultfile::VaultWriter> vault_writer;

  std::mutex sessions_mutex;
  std::unordered_map<std::string, mirq::SessionTaint> sessions;

  const std::string home;
  const std::vector<std::string> protected_paths;
  const std::vector<std::string> protected_names;
  const bool paths_ignore_case;

  // The local model's client state (desktop/localai_state.hpp); never null.
  const std::shared_ptr<engine::localai_state::LocalAiState> local_ai;

  // Unix seconds of the browser extension's last message; 0 = never.
  std::atomic<std::uint64_t> extension_seen{0};

 private:
  struct CacheEntry {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t generation = 0;
    std::optional<ProjectPolicy> result;
  };

  mutable std::shared_mutex policy_lock_;
  PolicyPtr policy_;
  mutable std::shared_mutex detector_lock_;
  DetectorPtr detector_;
  std::atomic<std::uint64_t> policy_generation_{0};

  std::mutex project_mutex_;
  std::unordered_map<std::string, CacheEntry> project_policies_;

  // Serialises saves (only saves take it; they swap the pointers while holding it).
  std::mutex save_mutex_;
  std::optional<std::pair<std::string, std::string>> stuck_policy_file_;  // under save_mutex_

  stores::auditlog::Block* audit_;
  const std::function<void()> refresh_status_;
  const LocalAiRunner local_ai_runner_;
};

}  // namespace mirq::engine
