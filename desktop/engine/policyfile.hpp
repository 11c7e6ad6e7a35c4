// Called from the start-up (load_policy), the main thread (saves) and any thread (the project
// lookups). Nothing here holds a lock of its own; the engine's locks are taken as engine.hpp says.
// The global policy.json (read, moved aside when unusable, written) and the project policies in
// {cwd}/.mirq/policy.json merged with it, the stricter side winning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"

namespace mirq::engine::policyfile {

// A project file larger than this is ignored.
inline constexpr std::uint64_t kProjectPolicyMaxBytes = 262'144;
// The project cache is emptied when it holds this many entries.
inline constexpr std::size_t kProjectCacheMax = 64;

struct LoadedPolicy {
  mirq::Policy policy;
  // The unusable policy.json that could not be moved aside: its path and the error.
  std::optional<std::pair<std::string, std::string>> stuck;
};
// The global policy. Never fails: a missing file gives the defaults silently; an unusable one
// (unreadable, not UTF-8, unparsable) gives the defaults, a log line and the file moved to
// "{path}.invalid-{secs}".
LoadedPolicy load_policy_file();
mirq::Policy load_policy();

// The file's text (pretty, keys in their order, final line feed), or the serialiser's error.
struct SerializedPolicy {
  std::optional<std::string> text;
  std::string error;
};
SerializedPolicy serialize_policy_file(const mirq::Policy& policy);

// G tightened by P: unions of what is blocked or asked, intersections of what is allowed, the
// stricter of each setting; G's local-model section; P may narrow secret hosts G names, never add.
mirq::Policy merge_policies(const mirq::Policy& global, const mirq::Policy& project);

// The project's policy (or detector) for the working folder, else the engine's global one.
engine::PolicyPtr policy_for_cwd(engine::Engine& engine, std::string_view cwd);
engine::DetectorPtr detectors_for_cwd(engine::Engine& engine, std::string_view cwd);

}  // namespace mirq::engine::policyfile
