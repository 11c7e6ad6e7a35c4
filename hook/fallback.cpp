#include "hook/fallback.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/action.hpp"
#include "core/detect.hpp"
#include "core/gateway_url.hpp"
#include "core/hookio.hpp"
#include "core/policy_json.hpp"
#include "core/taint.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/vault.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "platform/relay_socket.hpp"
#include "platform/signal_targets.hpp"
#include "platform/tool_copies.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_probe.hpp"

namespace mirq::hook {

namespace json = boost::json;

namespace {

constexpr std::string_view kAskNote =
    "checked by mirq-hook's built-in policy because the Mirq app is not running";
constexpr std::string_view kSecretPromptText =
    "Mirq is not running, so this prompt was not sent: it contains {} ({}). Start Mirq to have "
    "secrets masked automatically, or remove them and send again.";
// How long the prompt fallback waits to see whether the session's gateway accepts connections.
constexpr std::chrono::milliseconds kGatewayProbe{100};
constexpr std::string_view kGatewayPromptText =
    "Mirq is not running. This Claude Code session sends its requests through the Mirq gateway, "
    "so it can't reach Claude until Mirq is started. Start Mirq, then send your prompt again.";
constexpr std::string_view kLabelSeparator = ", ";
// The desktop program, its console form and the hook, by their Linux file names (the first two
// share one name here).
constexpr std::array<std::string_view, 3> kProtectedProcesses = {"mirq", "mirq", "mirq-hook"};
constexpr std::string_view kPolicyFileName = "policy.json";

std::string_view string_member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::string_view env_member(const json::object& event, std::string_view key) {
  const json::value* env = event.if_contains("mirq_env");
  if (env == nullptr || !env->is_object()) return {};
  return string_member(env->get_object(), key);
}

// Far above any policy a person writes, and a bound on what a link to a device can make us read.
constexpr std::size_t kPolicyMaxBytes = 4 << 20;

// The policy file's bytes. Only a regular file is read, opened non-blocking so that a FIFO in its
// place never stalls the hook past Claude Code's time-out, and at most kPolicyMaxBytes of it: a
// link to /dev/zero or an endless file is unreadable, which means the built-in policy.
std::optional<std::string> read_policy_file(const std::string& path) {
  platform::FileRead file = platform::read_regular_file(path, kPolicyMaxBytes);
  if (file.status != platform::FileRead::Status::ok) return std::nullopt;
  return std::move(file.data);
}

// The home folder of the event, else this process's, else ".".
std::string fallback_home(const json::object& event) {
  std::string_view home = env_member(event, "home");
  if (!home.empty()) return std::string(home);
  if (auto h = platform::home_dir()) return utf8::lossy(*h);
  return ".";
}

// The folders and files the agent must not touch, in a fixed order.
std::vector<std::string> protected_paths(const std::optional<std::string>& config_dir,
                                         const std::string& home) {
  std::vector<std::string> paths;
  if (config_dir) paths.push_back(utf8::lossy(*config_dir));
  if (auto data = hook_data_dir()) paths.push_back(utf8::lossy(*data));
  paths.push_back(platform::join_path(platform::join_path(home, ".claude"), "settings.json"));
  paths.push_back(platform::join_path(platform::join_path(home, ".claude"), "settings.local.json"));
  if (auto exe = platform::current_exe_path()) paths.push_back(utf8::lossy(*exe));
  // The relay socket lives outside both folders; removing it would cut the desktop off.
  if (auto sock = platform::relay_socket_path(false)) paths.push_back(utf8::lossy(*sock));
  return paths;
}

// The detector for this process's one event. It is left for the end of the process: the program
// ends with _exit once it has answered, which takes it faster than its destructor would.
const detect::Detector& event_detector(const DetectorConfig& config) {
  static std::optional<detect::Detector> kept;
  kept.emplace(detect::build_detector(config));
  return *kept;
}

}  // namespace

std::optional<std::string> hook_config_dir() { return platform::config_dir(); }

std::optional<std::string> hook_data_dir() { return platform::data_dir(); }

Policy hook_load_policy(const std::optional<std::string>& dir) {
  if (!dir) return default_policy();
  auto content = read_policy_file(platform::join_path(*dir, kPolicyFileName));
  if (!content) return default_policy();
  std::string_view text(*content);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!utf8::is_valid(text)) return default_policy();
  PolicyReadResult read = deserialize_policy(text);
  if (!read.policy) return default_policy();
  return std::move(*read.policy);
}

std::optional<json::object> fallback_pre_tool_use(const json::object& event) {
  const auto config_dir = hook_config_dir();
  const Policy policy = hook_load_policy(config_dir);
  const std::string home = fallback_home(event);

  PathContext ctx;
  ctx.cwd = std::string(string_member(event, "cwd"));
  ctx.home = home;
  ctx.project_root = ctx.cwd;
  ctx.protected_paths = protected_paths(config_dir, home);
  ctx.protected_processes.assign(kProtectedProcesses.begin(), kProtectedProcesses.end());
  if (auto data = hook_data_dir()) ctx.mirq_data_dir = utf8::lossy(*data);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  ctx.now = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  ctx.case_insensitive = false;  // Linux file names are case-sensitive
  ctx.uses_gateway = gateway_url::is_gateway_url(env_member(event, "anthropicBaseUrl"));
  // Paths are also judged where their links lead, and "~name" is that user's home.
  ctx.resolver.links = platform::resolve_links;
  ctx.resolver.user_home = platform::user_home_dir;
  // A copy of a desktop tool or a shell under another name is judged as that program.
  ctx.resolver.copied_tool = platform::copied_tool;
  // Kills by number are judged by what the numbers reach now; windows stay unresolved here.
  ctx.processes.signalled = platform::signalled_programs;
  ctx.processes.on_port = platform::programs_on_port;
  ctx.processes.running = [] {
    std::vector<RunningProcess> out;
    for (platform::ProcessEntry& e : platform::signallable_processes()) {
      out.push_back({std::move(e.name), std::move(e.command_line), std::move(e.program)});
    }
    return out;
  };

  const json::value* tool_name = event.if_contains("tool_name");
  if (tool_name == nullptr || !tool_name->is_string()) return std::nullopt;
  const json::value* input = event.if_contains("tool_input");
  const json::value tool_input = input != nullptr ? *input : json::value(json::object());
  const std::string_view tool(tool_name->get_string());

  // Compile the policy's detector only when the call has a text to scan.
  ToolAction action = parse_tool_input(tool, tool_input, ctx);
  DetectorConfig detector_config = policy.privacy.detector;
  if (action.texts.empty()) {
    detector_config = default_detector_config();
    detector_config.secrets = false;
    detector_config.pii = false;
    detector_config.customTerms.clear();
  }
  const detect::Detector& detector = event_detector(detector_config);

  const SessionTaint session = taint::new_session_taint("");
  const vault::Vault vault{};
  Decision decision = taint::evaluate_tool_call(policy, ctx, detector, &session, vault, tool,
                                                tool_input, std::move(action));
  if (decision.kind == DecisionKind::defer) return std::nullopt;
  if (decision.kind == DecisionKind::ask) {
    decision.reason_user = text::format("{} ({})", {decision.reason_user, kAskNote});
  }
  return hookio::pre_tool_use_output(decision);
}

std::optional<json::object> fallback_user_prompt(const json::object& event) {
  const Policy policy = hook_load_policy(hook_config_dir());
  const std::string_view prompt = string_member(event, "prompt");
  const std::string_view base_url = env_member(event, "anthropicBaseUrl");

  if (policy.mode == PolicyMode::enforce && policy.privacy.blockSecretPromptsWithoutGateway &&
      !prompt.empty()) {
    const detect::Detector& detector = event_detector(policy.privacy.detector);
    std::vector<std::string> labels;
    // Only secrets and custom terms block a prompt, so no personal-data finding is built.
    for (const auto& finding : detect::scan_text(detector, prompt, detect::ScanScope::not_pii)) {
      bool known = false;
      for (const auto& l : labels) known = known || l == finding.label;
      if (!known) labels.push_back(finding.label);
    }
    if (!labels.empty()) {
      const std::string count =
          labels.size() == 1 ? std::string("a secret") : std::to_string(labels.size()) + " secrets";
      std::string joined;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) joined += kLabelSeparator;
        joined += labels[i];
      }
      return hookio::prompt_block_output(text::format(kSecretPromptText, {count, joined}), true);
    }
  }
  // A gateway that serves (mirq-gateway without the desktop) masks and forwards the prompt: only
  // a gateway URL that nothing answers on leaves the session unable to reach Claude.
  if (const std::optional<std::uint16_t> port = gateway_url::gateway_port(base_url)) {
    if (!platform::loopback_accepts(*port, kGatewayProbe)) {
      return hookio::prompt_block_output(kGatewayPromptText, false);
    }
  }
  return std::nullopt;
}

std::optional<json::object> port_guard_output(std::string_view event_name,
                                              const json::object& event, pid_t relay_server) {
  const std::string_view base_url = env_member(event, "anthropicBaseUrl");
  const std::optional<std::uint16_t> port = gateway_url::gateway_port(base_url);
  if (!port) return std::nullopt;
  const std::vector<std::string_view> names(gateway_url::kGatewayPrograms.begin(),
                                            gateway_url::kGatewayPrograms.end());
  std::vector<pid_t> first;
  if (relay_server > 0) first.push_back(relay_server);
  const auto found = platform::loopback_listeners(*port, first, names);
  std::optional<std::vector<gateway_url::PortListener>> listeners;
  if (found) {
    listeners.emplace();
    for (const platform::LoopbackListener& l : *found) {
      // The desktop that answers on the relay socket, or a program of Mirq's by its file.
      const bool mirq = l.pid && ((relay_server > 0 && *l.pid == relay_server) ||
                                  (l.program && gateway_url::is_gateway_program(*l.program)));
      listeners->push_back({l.uid == ::geteuid(), mirq});
    }
  }
  const gateway_url::PortVerdict verdict = gateway_url::judge_port(listeners);
  if (verdict == gateway_url::PortVerdict::mirq) return std::nullopt;
  if (verdict == gateway_url::PortVerdict::nothing && event_name == "UserPromptSubmit") {
    return std::nullopt;
  }
  return hookio::stop_session_output(
      gateway_url::stop_reason(*gateway_url::gateway_port_text(base_url), verdict));
}

std::optional<json::object> fallback_output(std::string_view event_name,
                                            const json::object& event) {
  if (event_name == "PreToolUse") return fallback_pre_tool_use(event);
  if (event_name == "UserPromptSubmit") return fallback_user_prompt(event);
  return std::nullopt;
}

}  // namespace mirq::hook
