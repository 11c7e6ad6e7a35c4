// The system keyring (Secret Service through libsecret): one text value per service and account.
// Calls never prompt: a prompt would block the caller (the vault writer among them) until someone
// answers it, so a locked item or collection is reported as an error instead.
// Any thread may call; no lock of ours is held (the service serialises access itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirq::platform {

inline constexpr std::string_view kKeyringLocked = "the system keyring is locked";

struct KeyringLookup {
  enum class Status { found, missing, failed };
  Status status = Status::missing;
  std::string value;  // when found
  std::string error;  // when failed: "the system keyring is locked" or "... is not available (...)"
};

// "missing" only when an unlocked search found nothing.
KeyringLookup keyring_get(std::string_view service, std::string_view account);
// Stores or replaces the value in the default collection; the error text on failure.
std::optional<std::string> keyring_set(std::string_view service, std::string_view account,
                                       std::string_view value);
// Removes every matching item; nothing to remove is no error.
std::optional<std::string> keyring_delete(std::string_view service, std::string_view account);

// For tests and tools: locks the default collection (unlocking needs the user's password, which
// only the keyring daemon asks for).
std::optional<std::string> keyring_lock_default();

}  // namespace mirq::platform
