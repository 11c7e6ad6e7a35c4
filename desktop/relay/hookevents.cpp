/*
 * Handles the hook events the relay receives and the helpers they share. hook_event_task first
 * answers a session whose gateway port is served by someone else with a stop, then reads the
 * gateway URL only for the events that compare it, and handle_hook_event routes by event name to
 * SessionStart, SessionEnd, PostToolUse, the firewall or the prompt handler. Three pieces of state
 * are shared: the engine's session taints under sessions_mutex, the live vault under its own
 * mutex, and a process-wide set of warned sessions under a third mutex. Each is locked in its own
 * scope, so no two are held together.
 */
#include "desktop/relay/hookevents_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <utility>

#include <unistd.h>

#include <boost/json.hpp>

#include "core/ascii.hpp"
#include "core/audit.hpp"
#include "core/gateway_url.hpp"
#include "core/hookio.hpp"
#include "core/policy_json.hpp"
#include "core/text.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/relay/firewall.hpp"
#include "desktop/relay/prompts.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "json_text/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/signal_targets.hpp"
#include "platform/tool_copies.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/x11_window_owner.hpp"

namespace mirq::relay::hookevents {

namespace json = boost::json;

namespace {

// Multi-byte in UTF-8, so text ending in it can run a few bytes past the limit it was cut to.
constexpr std::string_view kEllipsis = "…";
// At most this many vault keys are named in the SessionStart note, picked most recently used
// first.
constexpr std::size_t kNoteKeyLimit = 50;
// edited_file_path rejects any path longer than this many bytes.
constexpr std::size_t kEditedPathMaxBytes = 1024;

// Ids of sessions already warned. mark_session_warned reports only the first insertion, and
// session_end removes the id so the set does not grow without bound.
struct WarnedSessions {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// A function-local static, built once on first use, so every caller shares the same set and mutex.
WarnedSessions& warned_sessions() {
  static WarnedSessions warned;
  return warned;
}

// Only a leading '/' counts, so "~/x" and relative paths are not absolute here.
bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The SessionStart note: whole when it fits, else whole lines while they fit and a closing "- …".
std::string fit_note_lines(const std::string& note) {
  // A note within the limit passes unchanged. Otherwise lines are added until the next one would
  // bring the text to or past the limit. Example with limit 10 and "abcd\nefgh\nij": "abcd" (4),
  // then "efgh" (4+4=8<10), then "ij" gives 9+2=11>=10, so the result is "abcd\nefgh\n- …".
  if (note.size() <= kAgentTextLimit) return note;
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= note.size()) {
    std::size_t end = note.find('\n', pos);
    if (end == std::string::npos) end = note.size();
    const std::string_view line(note.data() + pos, end - pos);
    // The separating newline is not counted in the test. If the first line alone is too long, the
    // result is just "\n- …".
    if (out.size() + line.size() >= kAgentTextLimit) {
      out.append("\n- ").append(kEllipsis);
      break;
    }
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
    // The last line has been taken. Otherwise step past the newline, so a trailing newline yields
    // one final empty line.
    if (end == note.size()) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

// ---- the job and the dispatcher ----

std::optional<json::object> port_guard_output(const json::value& request) {
  const json::object* event = request.if_object();
  const json::value* env = event ? event->if_contains("mirq_env") : nullptr;
  const json::value* base =
      env && env->is_object() ? env->get_object().if_contains("anthropicBaseUrl") : nullptr;
  const std::string_view base_url =
      base && base->is_string() ? std::string_view(base->get_string()) : std::string_view();
  const std::optional<std::uint16_t> port = mirq::gateway_url::gateway_port(base_url);
  if (!port) return std::nullopt;
  const pid_t self = ::getpid();
  const std::vector<std::string_view> names(mirq::gateway_url::kGatewayPrograms.begin(),
                                            mirq::gateway_url::kGatewayPrograms.end());
  const auto found = mirq::platform::loopback_listeners(*port, {self}, names);
  std::optional<std::vector<mirq::gateway_url::PortListener>> listeners;
  if (found) {
    listeners.emplace();
    for (const mirq::platform::LoopbackListener& l : *found) {
      // The in-app gateway of this process, or a program of Mirq's by its file.
      const bool mirq = l.pid && (*l.pid == self ||
                                  (l.program && mirq::gateway_url::is_gateway_program(*l.program)));
      listeners->push_back({l.uid == ::geteuid(), mirq});
    }
  }
  const mirq::gateway_url::PortVerdict verdict = mirq::gateway_url::judge_port(listeners);
  if (verdict == mirq::gateway_url::PortVerdict::mirq) return std::nullopt;
  return mirq::hookio::stop_session_output(
      mirq::gateway_url::stop_reason(*mirq::gateway_url::gateway_port_text(base_url), verdict));
}

engine::effects::HookOutcome hook_event_task(const engine::AppHandle& app,
                                             const json::value& request) {
  // With no engine there is nothing to judge against, so the event gets an empty outcome.
  const std::shared_ptr<engine::Engine> engine = app.engine();
  if (!engine) return {};
  // Whoever serves the session's gateway port comes first: a session that would send its
  // requests to another user or program gets nothing but the stop. An event that wants no reply
  // is checked by the hook itself.
  const json::object* fields = request.if_object();
  const json::value* wants = fields ? fields->if_contains("mirq_wants_reply") : nullptr;
  // Only a JSON true asks for the check. A missing or non-bool field skips it here.
  const bool answered = wants != nullptr && wants->is_bool() && wants->get_bool();
  if (std::optional<json::object> stop = answered ? port_guard_output(request) : std::nullopt) {
    engine::effects::HookOutcome outcome;
    outcome.hook_output = json::value(std::move(*stop));
    return outcome;
  }
  const std::string event = string_field(request, "hook_event_name");
  // Only the events that compare the session's base URL need the gateway's; reading it may
  // create gateway.json, so the others skip it.
  std::string gateway_url;
  if (event == "PreToolUse" || event == "PostToolUse" || event == "UserPromptSubmit") {
    gateway_url = stores::gateway_config::current_url();
  }
  // False for every event except UserPromptSubmit, the only handler that takes it.
  const bool gateway_configured =
      event == "UserPromptSubmit" &&
      stores::agent_settings::agent_settings_flags(gateway_url).gateway_configured;
  return handle_hook_event(*engine, gateway_url, gateway_configured, request);
}

engine::effects::HookOutcome handle_hook_event(engine::Engine& engine, std::string_view gateway_url,
                                               bool gateway_configured,
                                               const json::value& request) {
  // Names match exactly. An unknown or missing event name gets an empty outcome.
  const std::string event = string_field(request, "hook_event_name");
  if (event == "SessionStart") return session_start(engine, request);
  if (event == "SessionEnd") return session_end(engine, request);
  if (event == "PostToolUse") return post_tool_use(engine, gateway_url, request);
  if (event == "PreToolUse") return firewall::pre_tool_use(engine, gateway_url, request);
  if (event == "UserPromptSubmit") {
    return prompts::user_prompt_submit(engine, gateway_url, gateway_configured, request);
  }
  return {};
}

// ---- SessionStart, SessionEnd, PostToolUse ----

engine::effects::HookOutcome session_start(engine::Engine& engine, const json::value& request) {
  // Creates the session's taint, or keeps the existing one, so later events of this session find
  // it. This happens even when the vault is empty and no note follows.
  const std::string session_id = session_id_of(request);
  {
    std::lock_guard lock(engine.sessions_mutex);
    session_taint(engine.sessions, session_id);
  }
  std::string note;
  {
    std::lock_guard lock(engine.vault->mutex);
    const mirq::vault::Vault& vault = engine.vault->vault;
    // Returning here also releases the vault lock.
    if (vault.entries.empty()) return {};
    std::vector<std::size_t> order(vault.entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t take = std::min(order.size(), kNoteKeyLimit);
    // Only the first `take` positions are ordered: latest lastUsed, then latest created, then
    // higher index. Example: three entries with equal lastUsed and created 5, 7, 7 at indexes 0,
    // 1, 2 come out as 2, 1, 0.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        const auto& x = vault.entries[a];
                        const auto& y = vault.entries[b];
                        if (x.lastUsed != y.lastUsed) return x.lastUsed > y.lastUsed;
                        if (x.created != y.created) return x.created > y.created;
                        return a > b;  // the later entry first
                      });
    std::vector<std::string> keys;
    keys.reserve(take);
    for (std::size_t i = 0; i < take; ++i) keys.push_back(vault.entries[order[i]].key);
    // Built while the lock is still held, because it reads the live vault.
    note = mirq::mask::privacy_note(vault, keys);
  }
  if (note.empty()) return {};
  json::object specific;
  specific.emplace("hookEventName", "SessionStart");
  specific.emplace("additionalContext", fit_note_lines(note));
  json::object output;
  output.emplace("hookSpecificOutput", std::move(specific));
  engine::effects::HookOutcome outcome;
  outcome.hook_output = json::value(std::move(output));
  return outcome;
}

engine::effects::HookOutcome session_end(engine::Engine& engine, const json::value& request) {
  // Drops the session's taint, then its warned mark, each under its own lock. Events without a
  // session id all share "unknown", so this also clears that shared entry.
  const std::string session_id = session_id_of(request);
  {
    std::lock_guard lock(engine.sessions_mutex);
    engine.sessions.erase(session_id);
  }
  forget_session_warned(session_id);
  return {};
}

// Does two things. It records taint from every named tool's response. Then, only for Bash or
// PowerShell output, sessions not using the gateway and policies with maskToolOutput, it replaces
// secrets in stdout and stderr and reports that as a privacy event, an activity entry and a
// receipt.
engine::effects::HookOutcome post_tool_use(engine::Engine& engine, std::string_view gateway_url,
                                           const json::value& request) {
  const json::object* event = request.if_object();
  if (!event) return {};
  const json::value* tool_value = event->if_contains("tool_name");
  if (!tool_value || !tool_value->is_string()) return {};
  const std::string tool(tool_value->get_string());
  const json::value* input_value = event->if_contains("tool_input");
  // A missing tool_input is parsed as an empty object, and a missing tool_response is taken as
  // null.
  const json::value tool_input = input_value ? *input_value : json::value(json::object());
  const json::value* response_value = event->if_contains("tool_response");
  const json::value response = response_value ? *response_value : json::value(nullptr);

  const std::string session_id = session_id_of(request);
  const std::string cwd = string_field(request, "cwd");
  const engine::PolicyPtr policy = engine::policyfile::policy_for_cwd(engine, cwd);
  const engine::DetectorPtr detector = engine::policyfile::detectors_for_cwd(engine, cwd);
  const bool uses_gateway = session_uses_gateway(gateway_url, request);
  const mirq::PathContext ctx = build_path_context(engine, cwd, uses_gateway);
  const mirq::ToolAction action = mirq::parse_tool_input(tool, tool_input, ctx);

  std::string response_text;
  // A string response is scanned as is. Any other shape has all of its strings joined by newlines.
  if (const json::string* s = response.if_string()) {
    response_text.assign(s->data(), s->size());
  } else {
    const std::vector<std::string> strings = collect_strings(response);
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (i > 0) response_text.push_back('\n');
      response_text.append(strings[i]);
    }
  }

  {
    // The copy lets the scan run without holding any lock. Only the sessions lock is taken
    // afterwards.
    const mirq::vault::Vault vault = vault_copy(engine);
    std::vector<mirq::detect::Finding> findings;
    std::vector<mirq::VaultSpan> spans;
    if (!response_text.empty()) {
      findings = mirq::detect::scan_text(*detector, response_text);
      spans = mirq::vault_spans_in_text(vault, response_text);
    }
    std::lock_guard lock(engine.sessions_mutex);
    mirq::SessionTaint& taint = session_taint(engine.sessions, session_id);
    // Index of the session's latest taint event, 0 when it has none, stamped on each secret and
    // outside input recorded here. With 3 events n is 2.
    const std::uint64_t n = taint.events.empty() ? 0 : taint.events.size() - 1;
    for (const auto& f : findings) {
      mirq::taint::remember_session_secret(taint, f.value, f.label, vault, n);
    }
    for (const auto& span : spans) {
      // A placeholder found in the output is remembered by the real value its vault entry holds.
      if (const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(vault, span.key)) {
        mirq::taint::remember_session_secret(taint, entry->value, entry->label, vault, n);
      }
    }
    // Build_path_context sets project_root to the cwd, so reads or searches outside the cwd are
    // recorded. If the root normalizes to an empty string, nothing is recorded.
    if (action.kind == mirq::ToolKind::Read || action.kind == mirq::ToolKind::Search) {
      const std::string root =
          mirq::normalize_path(ctx.project_root.empty() ? ctx.cwd : ctx.project_root, ctx);
      if (!root.empty()) {
        for (const std::string& path : action.reads) {
          if (!mirq::path_within(path, root)) taint.outside_inputs.push_back({path, n});
        }
      }
    } else if (action.kind == mirq::ToolKind::WebFetch) {
      // A fetch is always recorded: its first URL, else its first host, else empty text.
      std::string text;
      if (!action.urls.empty()) {
        text = action.urls.front();
      } else if (!action.hosts.empty()) {
        text = action.hosts.front();
      }
      taint.outside_inputs.push_back({std::move(text), n});
    }
  }

  // A session going through the gateway, or a policy without maskToolOutput, gets the response
  // unchanged.
  if (uses_gateway || !policy->privacy.maskToolOutput) return {};
  if (tool != "Bash" && tool != "PowerShell") return {};
  const json::object* response_object = response.if_object();
  if (!response_object) return {};
  // Image results are left as they are.
  if (const json::value* image = response_object->if_contains("isImage");
      image && image->is_bool() && image->get_bool()) {
    return {};
  }

  // Both streams and the note under one hold of the vault.
  json::object masked = *response_object;
  mirq::mask::MaskSummary summary;
  std::string note;
  {
    const mirq::mask::MaskContext context{"hook", stores::activity::now_secs()};
    std::lock_guard lock(engine.vault->mutex);
    mirq::vault::Vault& vault = engine.vault->vault;
    // redact_text works on the live vault and can add entries for new values. Those come back as
    // newKeys. A stream with no matches keeps its original text.
    for (const std::string_view key : {std::string_view("stdout"), std::string_view("stderr")}) {
      json::value* value = masked.if_contains(key);
      if (!value || !value->is_string()) continue;
      const json::string& s = value->get_string();
      mirq::mask::MaskResult result =
          mirq::mask::redact_text(*detector, vault, std::string_view(s.data(), s.size()), context);
      if (result.count == 0) continue;
      *value = json::string(result.text);
      mirq::mask::merge_summary(summary, std::move(result));
    }
    // Built in the same hold as the replacements, so the note describes the vault state they used.
    note = mirq::mask::privacy_note(vault, summary.keys);
  }
  // Nothing was masked, so no output and no records; the agent sees the original response.
  if (summary.count == 0) return {};

  // The replaced response gets these four fields with default values wherever the original lacked
  // them.
  if (!masked.contains("stdout")) masked.emplace("stdout", "");
  if (!masked.contains("stderr")) masked.emplace("stderr", "");
  if (!masked.contains("interrupted")) masked.emplace("interrupted", false);
  if (!masked.contains("isImage")) masked.emplace("isImage", false);

  engine::effects::HookOutcome outcome;
  outcome.hook_output = json::value(mirq::hookio::post_tool_output(
      json::value(std::move(masked)), cut_text(note, kAgentTextLimit)));

  // Copied after masking, so values added just now are masked in the shown summary and labelled in
  // the event.
  const mirq::vault::Vault fresh = vault_copy(engine);
  const std::string shown =
      cut_text(redact_for_display(action.summary, fresh, *detector), kDisplayLimit);

  engine::PrivacyEvent privacy;
  privacy.source = "hook";
  privacy.direction = "masked";
  privacy.count = summary.count;
  privacy.keys = summary.keys;
  privacy.labels = engine::record::key_labels(summary.keys, fresh);
  privacy.newKeys = summary.newKeys;
  privacy.sessionId = session_id;
  outcome.effects.events.emplace_back(std::move(privacy));

  stores::activity::ActivityEntry entry =
      engine::record::new_activity_entry(session_id, cwd, "PostToolUse");
  entry.tool = tool;
  entry.summary = shown;
  entry.verdict = "masked";
  // A masked output is recorded as low tier with score 0, whatever the tool did.
  entry.tier = "low";
  entry.score = 0;
  entry.headline = mirq::text::format("Masked {} value(s) in the output before Claude saw it",
                                      {std::to_string(summary.count)});
  entry.keys = summary.keys;
  outcome.effects.events.emplace_back(std::move(entry));

  // The receipt hashes the canonical JSON of the tool input as the agent sent it.
  outcome.effects.receipts.push_back(
      engine::record::masking_receipt(*policy, {.session_id = session_id,
                                                .event = "PostToolUse",
                                                .tool = tool,
                                                .summary = shown,
                                                .input_sha256 = json_sha256(tool_input),
                                                .verdict = "masked",
                                                .keys = summary.keys}));

  // Only newly created vault entries mark the vault as needing a save.
  outcome.effects.vault_dirty = !summary.newKeys.empty();
  return outcome;
}

// ---- shared operations ----

std::string string_field(const json::value& event, std::string_view key) {
  // Returns an empty string for a non-object, a missing key or a non-string value. Callers that
  // must tell "absent" from "empty" check the field themselves.
  const json::object* object = event.if_object();
  if (!object) return {};
  const json::value* value = object->if_contains(key);
  if (!value || !value->is_string()) return {};
  const json::string& s = value->get_string();
  return std::string(s.data(), s.size());
}

std::string session_id_of(const json::value& event) {
  // Events without a session id all share the "unknown" session and its taint.
  std::string id = string_field(event, "session_id");
  if (id.empty()) id = "unknown";
  return id;
}

bool session_uses_gateway(std::string_view gateway_url, const json::value& event) {
  // Without this, an empty gateway URL would make every base URL match, since every string starts
  // with "".
  if (gateway_url.empty()) return false;
  const json::object* object = event.if_object();
  if (!object) return false;
  const json::value* env = object->if_contains("mirq_env");
  if (!env || !env->is_object()) return false;
  const json::value* base = env->get_object().if_contains("anthropicBaseUrl");
  if (!base || !base->is_string()) return false;
  const json::string& s = base->get_string();
  // Prefix match, so a base URL that adds a path after the gateway URL still counts.
  return std::string_view(s.data(), s.size()).starts_with(gateway_url);
}

namespace {

// Moves each platform entry's name, command line and program into the shape the resolver returns.
std::vector<mirq::RunningProcess> running_processes() {
  std::vector<mirq::RunningProcess> out;
  for (mirq::platform::ProcessEntry& e : mirq::platform::signallable_processes()) {
    out.push_back({std::move(e.name), std::move(e.command_line), std::move(e.program)});
  }
  return out;
}

}  // namespace

mirq::PathContext build_path_context(const engine::Engine& engine, std::string_view cwd,
                                     bool uses_gateway) {
  // The project root is the cwd itself. The data dir is set, as lossy UTF-8, only when
  // stores::folders finds one.
  mirq::PathContext ctx;
  ctx.cwd = std::string(cwd);
  ctx.project_root = std::string(cwd);
  ctx.home = engine.home;
  ctx.protected_paths = engine.protected_paths;
  ctx.protected_processes = engine.protected_names;
  if (auto data = stores::folders::data_dir()) ctx.mirq_data_dir = mirq::utf8::lossy(*data);
  ctx.now = stores::activity::now_secs();
  ctx.case_insensitive = engine.paths_ignore_case;
  ctx.uses_gateway = uses_gateway;
  // Paths are also judged where their links lead, and "~name" is that user's home.
  ctx.resolver.links = mirq::platform::resolve_links;
  ctx.resolver.user_home = mirq::platform::user_home_dir;
  // A copy of a desktop tool or a shell under another name is judged as that program.
  ctx.resolver.copied_tool = mirq::platform::copied_tool;
  // Kills and window commands by number are judged by what the numbers reach now; this side
  // shares the agent's X display.
  ctx.processes.signalled = mirq::platform::signalled_programs;
  ctx.processes.running = running_processes;
  ctx.processes.on_port = mirq::platform::programs_on_port;
  ctx.processes.window_owner = [](std::uint64_t id) -> std::optional<std::string> {
    const std::optional<std::uint32_t> pid = mirq::platform::x11_window_client_pid(id);
    if (!pid) return std::nullopt;
    return mirq::platform::owning_program(*pid);
  };
  return ctx;
}

void resolve_processes_ahead(mirq::PathContext& ctx, const mirq::ToolAction& action) {
  // Only shell actions name pids, ports or windows. Other actions leave the resolvers as they are.
  if (!action.shell) return;
  const mirq::ProcessResolver live = ctx.processes;
  // Each distinct pid, port and window id the command names is asked of the live system once, now.
  // The resolver is then swapped for one that answers those from the cache and asks live for
  // anything else, so later checks of the same target get the same answer. The caches sit behind
  // shared_ptr, so copies of the resolver share them.
  if (live.signalled && !action.shell->pids.empty()) {
    auto answers = std::make_shared<std::unordered_map<std::int64_t, std::vector<std::string>>>();
    for (const std::string& pid : action.shell->pids) {
      // Pids that signal_target cannot read are skipped and stay live lookups.
      const std::optional<std::int64_t> target = mirq::signal_target(pid);
      if (target && !answers->contains(*target)) answers->emplace(*target, live.signalled(*target));
    }
    ctx.processes.signalled = [answers, ask = live.signalled](std::int64_t target) {
      auto known = answers->find(target);
      return known != answers->end() ? known->second : ask(target);
    };
  }
  if (live.running && !action.shell->process_patterns.empty()) {
    // The process list is taken once here, and every later call returns that same list.
    ctx.processes.running = [snapshot = live.running()] { return snapshot; };
  }
  if (live.on_port) {
    auto answers = std::make_shared<std::unordered_map<int, std::vector<std::string>>>();
    for (const mirq::shell::ProcessPattern& p : action.shell->process_patterns) {
      // Patterns with port 0 name no port and are not looked up.
      if (p.port != 0 && !answers->contains(p.port)) answers->emplace(p.port, live.on_port(p.port));
    }
    // The live on_port stays in place when the command named no port.
    if (!answers->empty()) {
      ctx.processes.on_port = [answers, ask = live.on_port](int port) {
        auto known = answers->find(port);
        return known != answers->end() ? known->second : ask(port);
      };
    }
  }
  if (live.window_owner && !action.shell->window_ids.empty()) {
    auto answers = std::make_shared<std::unordered_map<std::uint64_t, std::optional<std::string>>>();
    for (const std::string& id : action.shell->window_ids) {
      const std::optional<std::uint64_t> n = mirq::window_number(id);
      if (n && !answers->contains(*n)) answers->emplace(*n, live.window_owner(*n));
    }
    ctx.processes.window_owner = [answers, ask = live.window_owner](std::uint64_t id) {
      auto known = answers->find(id);
      return known != answers->end() ? known->second : ask(id);
    };
  }
}

// The caller must hold sessions_mutex. The taint is created on first use. The returned reference
// stays valid until the entry is erased, because unordered_map does not move its elements on
// rehash.
mirq::SessionTaint& session_taint(std::unordered_map<std::string, mirq::SessionTaint>& sessions,
                                  const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    it = sessions.emplace(session_id, mirq::taint::new_session_taint(session_id)).first;
  }
  return it->second;
}

std::string redact_for_display(std::string_view text, const mirq::vault::Vault& vault,
                               const mirq::detect::Detector& detector) {
  // Known vault values are masked first, then the detector scans the already-masked text and each
  // finding becomes "[kind]". Example: "key=abc def" with a finding 4..7 of kind token gives
  // "key=[token] def".
  std::string known = mirq::mask::mask_known_values(vault, text).text;
  const std::vector<mirq::detect::Finding> findings = mirq::detect::scan_text(detector, known);
  if (findings.empty()) return known;
  std::string out;
  out.reserve(known.size());
  std::size_t done = 0;  // end of the last replaced finding
  for (const auto& f : findings) {
    const std::size_t start = static_cast<std::size_t>(f.start);
    const std::size_t end = static_cast<std::size_t>(f.end);
    // A finding that starts before the end of the last replacement, is reversed or runs past the
    // text is skipped. Findings are taken in the order scan_text returns them.
    if (start < done || end < start || end > known.size()) continue;
    // Cuts only at UTF-8 character boundaries, so no multi-byte character is split.
    if (!mirq::utf8::is_boundary(known, start) || !mirq::utf8::is_boundary(known, end)) continue;
    out.append(known, done, start - done);
    out.append("[").append(f.kind).append("]");
    done = end;
  }
  out.append(known, done, std::string::npos);
  return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Cut at the boundary floor_boundary gives for the limit, then the ellipsis is added.
  std::string out(text.substr(0, mirq::utf8::floor_boundary(text, limit)));
  out.append(kEllipsis);
  return out;
}

std::optional<std::string> edited_file_path(std::string_view tool_name,
                                            const json::value& tool_input, std::string_view cwd) {
  // Only these four tools edit files. Any other tool has no edited path.
  if (tool_name != "Edit" && tool_name != "Write" && tool_name != "MultiEdit" &&
      tool_name != "NotebookEdit") {
    return std::nullopt;
  }
  std::string path = string_field(tool_input, "file_path");
  const json::object* input = tool_input.if_object();
  const json::value* file_path = input ? input->if_contains("file_path") : nullptr;
  // A string file_path wins, even an empty one, which is then rejected below rather than falling
  // back to notebook_path.
  if (!file_path || !file_path->is_string()) {
    const json::value* notebook = input ? input->if_contains("notebook_path") : nullptr;
    if (!notebook || !notebook->is_string()) return std::nullopt;
    path = string_field(tool_input, "notebook_path");
  }
  // Empty paths, paths longer than 1024 bytes and paths holding a NUL byte are rejected.
  if (path.empty() || path.size() > kEditedPathMaxBytes || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (is_absolute_path(path)) return mirq::utf8::lossy(path);
  if (!is_absolute_path(cwd)) return std::nullopt;
  // A relative path is joined to an absolute cwd: cwd "/w" and "src/a.c" give "/w/src/a.c". With a
  // relative cwd there is no path.
  return mirq::utf8::lossy((std::filesystem::path(cwd) / path).string());
}

std::optional<std::string> activity_cwd(std::string_view cwd,
                                        const std::optional<std::string>& path) {
  // The cwd is kept only when an edited path was found and the cwd is absolute.
  if (!path || !is_absolute_path(cwd)) return std::nullopt;
  return std::string(cwd);
}

std::vector<std::string> decision_rule_ids(const mirq::Decision& decision) {
  // Ids of rules that asked or denied, then verdict codes, each id once, in the order first seen.
  std::vector<std::string> ids;
  const auto add = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const mirq::RuleHit& hit : decision.rules) {
    if (hit.action == mirq::HostAction::ask || hit.action == mirq::HostAction::deny) add(hit.id);
  }
  for (const mirq::Verdict& verdict : decision.verdicts) add(verdict.code);
  return ids;
}

std::string json_sha256(const json::value& value) {
  std::string text;
  // Hashes the text write_canonical_json produces, as hex SHA-256.
  mirq::audit::write_canonical_json(value, text);
  return mirq::audit::sha256_hex(text);
}

std::vector<std::string> collect_strings(const json::value& value) {
  std::vector<std::string> out;
  mirq::collect_json_strings(value, out);
  return out;
}

mirq::mask::MaskResult mask_prompt(engine::Engine& engine, const mirq::detect::Detector& detector,
                                   std::string_view text, const mirq::mask::MaskContext& context) {
  // Holds the vault lock throughout, because redaction reads and can add to the live vault.
  std::lock_guard lock(engine.vault->mutex);
  return mirq::mask::redact_text(detector, engine.vault->vault, text, context);
}

engine::localai_job::ExplainJob build_explain_job(const mirq::vault::Vault& vault,
                                                  const mirq::detect::Detector& detector,
                                                  std::string_view tool_name,
                                                  const mirq::Decision& decision,
                                                  std::optional<std::string> request_id,
                                                  std::optional<std::string> activity_id) {
  engine::localai_job::ExplainJob job;
  job.tool = std::string(tool_name);
  // Every text that goes into the job passes redact_for_display. Reasons are the risk factors
  // followed by the verdict reasons.
  job.action = redact_for_display(decision.action.summary, vault, detector);
  job.decision = std::string(mirq::to_string(decision.kind));
  job.tier = std::string(mirq::to_string(decision.risk.tier));
  job.headline = redact_for_display(decision.risk.headline, vault, detector);
  for (const mirq::RiskFactor& factor : decision.risk.factors) {
    job.reasons.push_back(redact_for_display(factor.text, vault, detector));
  }
  for (const mirq::Verdict& verdict : decision.verdicts) {
    job.reasons.push_back(redact_for_display(verdict.reason, vault, detector));
  }
  job.request_id = std::move(request_id);
  job.activity_id = std::move(activity_id);
  return job;
}

mirq::vault::Vault vault_copy(engine::Engine& engine) {
  std::lock_guard lock(engine.vault->mutex);
  mirq::vault::Vault& live = engine.vault->vault;
  // The copy shares the live vault's lookup caches. Built here, under the lock, they are never
  // built later by a copy outside it while the live vault checks them.
  (void)mirq::vault::key_for_value(live, {});
  (void)mirq::vault::find_vault_values(live, {});
  // The copy is made while the lock is still held, since the return value is built before
  // lock_guard releases.
  return live;
}

bool mark_session_warned(const std::string& session_id) {
  // True only the first time an id is marked after it was last forgotten, so each session is
  // warned once.
  WarnedSessions& warned = warned_sessions();
  std::lock_guard lock(warned.mutex);
  return warned.ids.insert(session_id).second;
}

void forget_session_warned(const std::string& session_id) {
  WarnedSessions& warned = warned_sessions();
  std::lock_guard lock(warned.mutex);
  warned.ids.erase(session_id);
}

}  // namespace mirq::relay::hookevents
