/*
 * Reads the global policy.json, serialises policies, merges a project's .mirq/policy.json into the
 * global policy, and implements the engine's project cache and policy saving. A global file that
 * cannot be read, decoded or parsed is logged, replaced by the defaults and renamed aside. If that
 * rename fails, the path is reported as stuck, and save_policy_text retries the move before
 * writing anything. Project results are cached per path, keyed by size, modification time and
 * policy generation, so a save, which bumps the generation, makes every cached entry stale.
 */
#include "desktop/engine/policyfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/detect.hpp"
#include "core/policy_json.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace mirq::engine::policyfile {

using mirq::Policy;
using mirq::string_list_intersection;
using mirq::string_list_union;
using mirq::StringList;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Example: ".../policy.json" becomes ".../policy.json.invalid-" followed by the current Unix
// seconds.
std::string aside_path(const std::string& path) {
  return path + ".invalid-" + std::to_string(stores::activity::now_secs());
}

// A read text, or why it could not be read; `missing` when there was no file at all.
struct FileText {
  std::optional<std::string> text;
  std::string error;
  bool missing = false;
};

// Reads at most `limit` + 1 bytes of a regular file; opened non-blocking, so a FIFO put in its
// place never stalls the caller, and checked on the open descriptor, so a swap after a stat is
// seen.
FileText read_regular_file(const std::string& path, std::uint64_t limit) {
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file =
      mirq::platform::read_regular_file(path, static_cast<std::size_t>(limit));
  FileText out;
  // A file over the limit still hands back its limit + 1 bytes, so the caller can tell that it was
  // too large by its length.
  if (file.status == Status::ok || file.status == Status::too_large) {
    out.text = std::move(file.data);  // at most limit + 1 bytes: the caller tells the size
    return out;
  }
  // `missing` separates "no file", which callers treat as normal, from a file that exists but
  // failed to read.
  out.missing = file.status == Status::missing;
  out.error = "cannot be read: " + file.error;
  return out;
}

// The text without a byte-order mark, or the reason it is not a policy text.
std::optional<std::string> utf8_error(std::string_view& text) {
  // The view is taken by reference and trimmed in place, so the caller parses it without the
  // byte-order mark.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!mirq::utf8::is_valid(text)) return std::string("not valid UTF-8");
  return std::nullopt;
}

StringList narrow_hosts(const StringList& g, const StringList& p) {
  return string_list_intersection(g, p);
}

}  // namespace

LoadedPolicy load_policy_file() {
  LoadedPolicy out{mirq::default_policy(), std::nullopt};
  const std::optional<std::string> path = stores::folders::policy_path();
  if (!path) return out;
  // No size limit applies to the global file.
  FileText file = read_regular_file(*path, std::numeric_limits<std::uint64_t>::max());
  // No file is the ordinary case: the defaults, with nothing logged and nothing stuck.
  if (file.missing) return out;
  std::string problem;
  if (!file.text) {
    problem = std::move(file.error);
  } else {
    std::string_view text(*file.text);
    if (auto bad = utf8_error(text)) {
      problem = std::move(*bad);
    } else {
      mirq::PolicyReadResult read = mirq::deserialize_policy(text);
      if (read.policy) {
        out.policy = std::move(*read.policy);
        return out;
      }
      problem = std::move(read.error);
    }
  }
  stores::applog::append_app_log("policy.json is invalid (" + problem + "); using defaults");
  // Moved aside, so that the next save does not destroy what the user wrote.
  if (rename(path->c_str(), aside_path(*path).c_str()) != 0) {
    const std::string err = mirq::platform::errno_text(errno);
    stores::applog::append_app_log("policy.json could not be moved aside (" + err +
                                   "); it stays and will not be overwritten");
    // Recording the stuck path is what makes save_policy_text refuse to write over it.
    out.stuck.emplace(*path, err);
  }
  return out;
}

Policy load_policy() { return load_policy_file().policy; }

// A throwing serialiser becomes an error text, so save_policy_text reports it instead of
// propagating the exception.
SerializedPolicy serialize_policy_file(const Policy& policy) {
  try {
    return {mirq::serialize_policy(policy), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

// Lists that block or ask are unioned, lists that allow are intersected, and detector switches are
// OR-ed.
Policy merge_policies(const Policy& g, const Policy& p) {
  Policy m = g;
  m.version = std::max(g.version, p.version);
  // Monitor mode only when both sides say monitor; for example, global monitor with project
  // enforce gives enforce.
  m.mode = g.mode == mirq::PolicyMode::monitor && p.mode == mirq::PolicyMode::monitor
               ? mirq::PolicyMode::monitor
               : mirq::PolicyMode::enforce;

  m.network.blocked = string_list_union(g.network.blocked, p.network.blocked);
  m.network.allowed = string_list_intersection(g.network.allowed, p.network.allowed);
  m.network.unknown = std::max(g.network.unknown, p.network.unknown);  // allow < ask < deny

  m.filesystem.blockedRead = string_list_union(g.filesystem.blockedRead, p.filesystem.blockedRead);
  m.filesystem.blockedWrite =
      string_list_union(g.filesystem.blockedWrite, p.filesystem.blockedWrite);
  m.filesystem.sensitive = string_list_union(g.filesystem.sensitive, p.filesystem.sensitive);

  m.commands.blocked = string_list_union(g.commands.blocked, p.commands.blocked);
  m.commands.ask = string_list_union(g.commands.ask, p.commands.ask);
  m.commands.allowed = string_list_intersection(g.commands.allowed, p.commands.allowed);

  m.tools.blocked = string_list_union(g.tools.blocked, p.tools.blocked);
  m.tools.ask = string_list_union(g.tools.ask, p.tools.ask);
  m.tools.allowedMcp = string_list_intersection(g.tools.allowedMcp, p.tools.allowedMcp);

  // Auto-allow needs both sides; both thresholds take the lower value, and the hold takes the
  // longer time.
  m.approvals.autoAllowLowRisk = g.approvals.autoAllowLowRisk && p.approvals.autoAllowLowRisk;
  m.approvals.holdToApproveFrom =
      std::min(g.approvals.holdToApproveFrom, p.approvals.holdToApproveFrom);
  m.approvals.blockFrom = std::min(g.approvals.blockFrom, p.approvals.blockFrom);
  m.approvals.holdMs = std::max(g.approvals.holdMs, p.approvals.holdMs);

  const mirq::DetectorConfig& gd = g.privacy.detector;
  const mirq::DetectorConfig& pd = p.privacy.detector;
  mirq::DetectorConfig& md = m.privacy.detector;
  md.secrets = gd.secrets || pd.secrets;
  md.pii = gd.pii || pd.pii;
  md.emails = gd.emails || pd.emails;
  md.phones = gd.phones || pd.phones;
  md.cards = gd.cards || pd.cards;
  md.ibans = gd.ibans || pd.ibans;
  md.ips = gd.ips || pd.ips;
  md.nationalIds = gd.nationalIds || pd.nationalIds;
  md.genericEntropy = gd.genericEntropy || pd.genericEntropy;
  // NaN means unset. An unset project value keeps the global one; an unset global value takes the
  // project's; otherwise the lower wins. Example: global 3.5 and project 4.0 give 3.5.
  if (!std::isnan(pd.minEntropy)) {
    md.minEntropy =
        std::isnan(gd.minEntropy) ? pd.minEntropy : std::min(gd.minEntropy, pd.minEntropy);
  }
  md.customTerms = string_list_union(gd.customTerms, pd.customTerms);
  md.allowlist = string_list_intersection(gd.allowlist, pd.allowlist);

  m.privacy.blockSecretPromptsWithoutGateway =
      g.privacy.blockSecretPromptsWithoutGateway || p.privacy.blockSecretPromptsWithoutGateway;
  m.privacy.maskToolOutput = g.privacy.maskToolOutput || p.privacy.maskToolOutput;
  // A secret without a global entry may go nowhere; a project may narrow a list, never add one.
  for (const auto& [name, hosts] : p.privacy.secretHosts) {
    auto it = m.privacy.secretHosts.find(name);
    if (it != m.privacy.secretHosts.end()) it->second = narrow_hosts(it->second, hosts);
  }
  // m.localAi stays G's.
  return m;
}

// Each call runs load_project_policy(), which stats the file; the cache avoids parsing it again.
engine::PolicyPtr policy_for_cwd(engine::Engine& engine, std::string_view cwd) {
  if (auto project = engine.load_project_policy(cwd)) return std::move(project->policy);
  return engine.policy();
}

engine::DetectorPtr detectors_for_cwd(engine::Engine& engine, std::string_view cwd) {
  if (auto project = engine.load_project_policy(cwd)) return std::move(project->detector);
  return engine.detectors();
}

}  // namespace mirq::engine::policyfile

namespace mirq::engine {

std::optional<ProjectPolicy> Engine::load_project_policy(std::string_view cwd) {
  // A blank cwd means the global policy applies.
  if (mirq::unicode::trim_white_space(cwd).empty()) return std::nullopt;
  const std::string path =
      mirq::platform::join_path(mirq::platform::join_path(cwd, ".mirq"), "policy.json");

  struct stat st {};
  // A file that is missing, not regular, or too large also drops any cached entry, so a later
  // valid file is read anew.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > engine::policyfile::kProjectPolicyMaxBytes) {
    std::lock_guard lock(project_mutex_);
    project_policies_.erase(path);
    return std::nullopt;
  }
  // The generation is read before the file, so a save that lands during this load leaves an entry
  // with the old generation, and the next call treats it as stale.
  const std::uint64_t generation = policy_generation_.load();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtime_sec = st.st_mtim.tv_sec;
  const std::int64_t mtime_nsec = st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(project_mutex_);
    auto it = project_policies_.find(path);
    if (it != project_policies_.end() && it->second.size == size &&
        it->second.mtime_sec == mtime_sec && it->second.mtime_nsec == mtime_nsec &&
        it->second.generation == generation) {
      return it->second.result;
    }
  }

  std::optional<ProjectPolicy> result;
  engine::policyfile::FileText file =
      engine::policyfile::read_regular_file(path, engine::policyfile::kProjectPolicyMaxBytes);
  std::string problem;
  // Such a result is returned without being cached, so the next call looks at the file again.
  if (file.text && file.text->size() > engine::policyfile::kProjectPolicyMaxBytes) {
    // Grown past the limit since the stat: ignored as the stat would have.
    return std::nullopt;
  }
  if (!file.text) {
    problem = std::move(file.error);
  } else {
    std::string_view text(*file.text);
    if (auto bad = engine::policyfile::utf8_error(text)) {
      problem = std::move(*bad);
    } else {
      mirq::PolicyReadResult read = mirq::deserialize_policy(text);
      if (read.policy) {
        const PolicyPtr global = policy();
        auto merged = std::make_shared<const mirq::Policy>(
            engine::policyfile::merge_policies(*global, *read.policy));
        // The global detector is reused when the merged detector settings match the global ones,
        // which avoids building a new detector.
        DetectorPtr detector = merged->privacy.detector == global->privacy.detector
                                   ? detectors()
                                   : std::make_shared<const mirq::detect::Detector>(
                                         mirq::detect::build_detector(merged->privacy.detector));
        result = ProjectPolicy{std::move(merged), std::move(detector)};
      } else {
        problem = std::move(read.error);
      }
    }
  }
  // Failures are cached as none, so a broken file is logged once until its size, modification time
  // or the generation changes.
  if (!result) stores::applog::append_app_log("ignoring " + path + ": " + problem);

  std::lock_guard lock(project_mutex_);
  // When the cache is full it is emptied entirely, which keeps it bounded at kProjectCacheMax
  // entries.
  if (project_policies_.size() >= engine::policyfile::kProjectCacheMax) project_policies_.clear();
  project_policies_[path] = CacheEntry{size, mtime_sec, mtime_nsec, generation, result};
  return result;
}

std::optional<std::string> Engine::save_policy(const mirq::Policy& policy) {
  engine::policyfile::SerializedPolicy s = engine::policyfile::serialize_policy_file(policy);
  return save_policy_text(policy, std::move(s.text), s.error);
}

std::optional<std::string> Engine::save_policy_text(const mirq::Policy& policy,
                                                    std::optional<std::string> text,
                                                    std::string_view serialize_error) {
  std::lock_guard save(save_mutex_);
  // The stuck file is moved aside first, so a failing serialiser still clears the stuck state once
  // the move succeeds.
  if (stuck_policy_file_) {
    const auto& [stuck, _] = *stuck_policy_file_;
    const int err =
        rename(stuck.c_str(), engine::policyfile::aside_path(stuck).c_str()) == 0 ? 0 : errno;
    // A file gone since is fine: nothing of the user's is left to lose.
    if (err != 0 && err != ENOENT) {
      return "could not save the policy: " + stuck + " could not be moved aside (" +
             mirq::platform::errno_text(err) + "); fix or move it, then try again";
    }
    stuck_policy_file_.reset();
  }
  if (!text) return "could not save the policy: " + std::string(serialize_error);
  const std::optional<std::string> path = stores::folders::policy_path();
  if (!path) return std::string("could not save the policy: no home folder");
  // The file is written before any swap, so a failed write leaves the in-memory policy and
  // detector unchanged.
  if (auto err = stores::vaultfile::write_file_atomic(*path, *text)) {
    return "could not save the policy: " + *err;
  }
  // The detector is built outside both locks; each lock is then held only for its own swap, never
  // together.
  auto detector = std::make_shared<const mirq::detect::Detector>(
      mirq::detect::build_detector(policy.privacy.detector));
  auto fresh = std::make_shared<const mirq::Policy>(policy);
  {
    std::unique_lock lock(detector_lock_);
    detector_ = std::move(detector);
  }
  {
    std::unique_lock lock(policy_lock_);
    policy_ = std::move(fresh);
  }
  // Bumping the generation makes every cached project result stale, since each result was merged
  // against the old global policy.
  policy_generation_.fetch_add(1);
  return std::nullopt;
}

}  // namespace mirq::engine
