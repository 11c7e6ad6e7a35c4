#include "core/action.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <utility>

namespace mirq {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_space_char(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::is_white_space(c);
}

std::string_view strip_both(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && ascii::is_alpha(s[0]) && s[1] == ':';
}

std::string forward_slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A folder written as a prefix: "\" as "/", no trailing "/".
std::string folder_prefix(std::string_view folder) {
  std::string out = forward_slashes(folder);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// "~" alone and "~/..." ("~\...") become the home folder.
std::string expand_home(std::string_view p, const PathContext& ctx) {
  if (p == "~") return ctx.home;
  if (p.size() >= 2 && p[0] == '~' && (p[1] == '/' || p[1] == '\\')) {
    std::string out = folder_prefix(ctx.home);
    out += '/';
    out += p.substr(2);
    return out;
  }
  return std::string(p);
}

// Split at "/", dropping empty components (and "." ones when asked).
template <typename F>
void for_each_component(std::string_view s, bool drop_dot, F&& f) {
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view part = s.substr(pos, slash - pos);
    if (!part.empty() && !(drop_dot && part == ".")) f(part);
    pos = slash + 1;
  }
}

std::vector<std::string_view> path_components(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_component(s, true, [&](std::string_view part) { out.push_back(part); });
  return out;
}

std::vector<std::string_view> glob_components(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_component(s, false, [&](std::string_view part) { out.push_back(part); });
  return out;
}

// "**" spans zero or more components. On a mismatch the last "**" takes one more component,
// which finds a match whenever any choice of spans does, in linear passes.
bool match_components(const std::vector<std::string_view>& pat,
                      const std::vector<std::string_view>& path) {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t pi = 0, ti = 0, star = npos, star_ti = 0;
  while (ti < path.size()) {
    if (pi < pat.size() && pat[pi] == "**") {
      star = pi++;
      star_ti = ti;
    } else if (pi < pat.size() && wildcard_match(pat[pi], path[ti])) {
      ++pi;
      ++ti;
    } else if (star != npos) {
      pi = star + 1;
      ti = ++star_ti;
    } else {
      return false;
    }
  }
  while (pi < pat.size() && pat[pi] == "**") ++pi;
  return pi == pat.size();
}

// Surrounding white space removed, every inner run of white space one blank, lower case.
std::string collapse_command(std::string_view s) {
  s = unicode::trim_white_space(s);
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    const auto byte = static_cast<unsigned char>(s[pos]);
    const bool space =
        byte < 0x80 ? (++pos, is_space_char(byte)) : is_space_char(utf8::decode(s, pos));
    if (space) {
      in_space = true;
      continue;
    }
    if (in_space) out += ' ';
    in_space = false;
    out.append(s.substr(start, pos - start));
  }
  return unicode::to_lower(out);
}

// Already in collapsed form: ASCII without capitals, control characters, or blanks at either end
// or two in a row. Policy patterns nearly always are, and then need no copy.
bool is_collapsed(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  char prev = 0;
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F || (c >= 'A' && c <= 'Z')) return false;
    if (c == ' ' && prev == ' ') return false;
    prev = c;
  }
  return true;
}

void push_path(std::vector<std::string>& list, std::string_view raw, const PathContext& ctx) {
  list.push_back(normalize_path(raw, ctx));
}

void parse_shell(ToolAction& action, const boost::json::value& input, shell::ShellFlavor flavor,
                 const PathContext& ctx) {
  std::optional<std::string> command = json_string_field(input, "command");
  if (!command) {
    action.summary = "Run a command";
    return;
  }
  shell::ShellAnalysis analysis = shell::analyze_command(*command, flavor);
  for (const std::string& p : analysis.reads) push_path(action.reads, p, ctx);
  for (const std::string& p : analysis.writes) push_path(action.writes, p, ctx);
  for (const std::string& p : analysis.deletes) push_path(action.deletes, p, ctx);
  action.hosts = analysis.hosts;
  action.urls = analysis.urls;
  // A command that names a host can send what it holds there, so it is scanned for secrets.
  const bool names_host = std::any_of(analysis.hosts.begin(), analysis.hosts.end(),
                                      [](const std::string& h) { return h != kWebSearchHost; });
  if (analysis.network || analysis.pipe_to_shell || names_host) action.texts.push_back(*command);
  action.summary = "Run " + one_line_summary(unicode::trim_white_space(*command), 56);
  action.command = std::move(command);
  action.shell = std::move(analysis);
}

}  // namespace

std::string normalize_path(std::string_view path, const PathContext& ctx) {
  std::string_view p = strip_both(strip_both(unicode::trim_white_space(path), '"'), '\'');
  if (p.empty()) return {};

  std::string work = forward_slashes(expand_home(p, ctx));
  if (!(work.starts_with('/') || starts_with_drive(work)) && !ctx.cwd.empty()) {
    work = folder_prefix(ctx.cwd) + "/" + work;
  }
  const bool rooted = work.starts_with('/');

  std::vector<std::string_view> kept;
  std::string_view drive;
  bool first = true;
  for_each_component(work, true, [&](std::string_view part) {
    if (first && part.size() == 2 && starts_with_drive(part)) {
      drive = part;
      first = false;
      return;
    }
    first = false;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted && drive.empty()) {
        kept.push_back(part);
      }
      return;
    }
    kept.push_back(part);
  });

  std::string out;
  out.reserve(work.size() + 1);
  if (!drive.empty()) {
    out += drive;
    out += '/';
  } else if (rooted) {
    out += '/';
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (starts_with_drive(out)) out[0] = ascii::lower(out[0]);
  if (ctx.case_insensitive) out = unicode::to_lower(out);
  return out;
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::vector<std::string_view> dir = path_components(folder);
  if (dir.empty()) return path.starts_with('/');
  std::vector<std::string_view> parts = path_components(path);
  if (parts.size() < dir.size()) return false;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (parts[i] != dir[i]) return false;
  }
  return true;
}

bool glob_match_path(std::string_view pattern, std::string_view path, const PathContext& ctx) {
  std::string pat = forward_slashes(expand_home(unicode::trim_white_space(pattern), ctx));
  std::string target(path);
  if (ctx.case_insensitive) {
    pat = unicode::to_lower(pat);
    target = unicode::to_lower(target);
  }
  if (pat.ends_with('/')) pat += "**";
  if (!(pat.starts_with('/') || starts_with_drive(pat) || pat.starts_with("**/"))) {
    pat.insert(0, "**/");
  }
  return match_components(glob_components(pat), glob_components(target));
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t pi = 0, ti = 0, star = npos, star_ti = 0;
  while (ti < text.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      star_ti = ti;
    } else if (pi < pattern.size() && (pattern[pi] == '?' || pattern[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (star != npos) {
      pi = star + 1;
      ti = ++star_ti;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

bool host_matches(std::string_view pattern, std::string_view host) {
  std::string pat = unicode::to_lower(unicode::trim_white_space(pattern));
  std::string_view h0 = unicode::trim_white_space(host);
  while (!h0.empty() && h0.back() == '.') h0.remove_suffix(1);
  std::string h = unicode::to_lower(h0);
  if (pat.empty() || h.empty()) return false;

  auto is_subdomain_of = [&](std::string_view domain) {
    return h.size() > domain.size() && h.ends_with(domain) &&
           h[h.size() - domain.size() - 1] == '.';
  };
  if (pat.starts_with("*.")) return is_subdomain_of(std::string_view(pat).substr(2));
  return h == pat || is_subdomain_of(pat);
}

std::vector<std::string> unmatched_hosts(const std::vector<std::string>& hosts,
                                         const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& host : hosts) {
    bool matched = false;
    for (const std::string& pattern : patterns) {
      if (host_matches(pattern, host)) {
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(host);
  }
  return out;
}

bool tool_pattern_matches(std::string_view pattern, std::string_view tool) {
  std::string_view pat = unicode::trim_white_space(pattern);
  if (pat == tool) return true;
  return pat.find('*') != std::string_view::npos && wildcard_match(pat, tool);
}

bool command_pattern_matches(std::string_view pattern, std::string_view command) {
  return command_pattern_matches(pattern, prepare_command(command));
}

PreparedCommand prepare_command(std::string_view command) {
  PreparedCommand prepared;
  prepared.collapsed = collapse_command(command);
  const std::string_view cmd = prepared.collapsed;
  if (cmd.find_first_of("|;&") == std::string_view::npos) return prepared;
  // "&&" and "||" split like two single separators; the empty segment between them is dropped.
  std::size_t pos = 0;
  while (pos < cmd.size()) {
    std::size_t cut = cmd.find_first_of("|;&", pos);
    if (cut == std::string_view::npos) cut = cmd.size();
    std::string_view segment = ascii::trim_spaces(cmd.substr(pos, cut - pos));
    if (!segment.empty()) {
      prepared.segments.emplace_back(static_cast<std::size_t>(segment.data() - cmd.data()),
                                     segment.size());
    }
    pos = cut + 1;
  }
  return prepared;
}

bool command_pattern_matches(std::string_view pattern, const PreparedCommand& command) {
  std::string copy;
  std::string_view pat = pattern;
  if (!is_collapsed(pattern)) {
    copy = collapse_command(pattern);
    pat = copy;
  }
  if (pat.empty()) return false;
  const std::string_view cmd = command.collapsed;
  if (wildcard_match(pat, cmd)) return true;
  for (const auto& [offset, length] : command.segments) {
    if (wildcard_match(pat, cmd.substr(offset, length))) return true;
  }
  return false;
}

std::optional<std::string> json_string_field(const boost::json::value& value,
                                             std::string_view key) {
  const boost::json::object* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || !it->value().is_string()) return std::nullopt;
  const boost::json::string& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

void collect_json_strings(const boost::json::value& value, std::vector<std::string>& out) {
  // An explicit stack: a deeply nested input must not exhaust the call stack.
  struct Frame {
    const boost::json::value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const boost::json::value& v) {
    if (const boost::json::string* s = v.if_string()) {
      out.emplace_back(s->data(), s->size());
    } else if (v.is_array() || v.is_object()) {
      stack.push_back({&v, 0});
    }
  };
  visit(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const boost::json::value* child = nullptr;
    if (const boost::json::array* arr = top.container->if_array()) {
      if (top.next < arr->size()) child = &(*arr)[top.next];
    } else {
      const boost::json::object& obj = top.container->get_object();
      if (top.next < obj.size()) child = &(obj.begin() + top.next)->value();
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    ++top.next;
    visit(*child);
  }
}

std::string one_line_summary(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t keep = 0;  // byte length of the first limit-1 characters
  std::size_t pos = 0;
  bool too_long = false;
  while (pos < text.size()) {
    if (limit > 0 && count == limit - 1) keep = pos;
    if (count == limit) {
      too_long = true;
      break;
    }
    utf8::decode(text, pos);
    ++count;
  }
  std::string out(too_long ? text.substr(0, keep) : text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  if (too_long) out += kEllipsis;
  return out;
}

std::optional<std::string> host_from_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal keeps its colons; the port follows the closing bracket.
  if (rest.starts_with('[')) {
    if (std::size_t close = rest.find(']'); close != std::string_view::npos) {
      rest = rest.substr(1, close - 1);
      if (rest.empty()) return std::nullopt;
      return unicode::to_lower(rest);
    }
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return unicode::to_lower(rest);
}

std::string fetch_label(const std::optional<std::string>& host, std::string_view url) {
  return host ? *host : std::string(url);
}

std::string project_dir(const PathContext& ctx) {
  return normalize_path(ctx.project_root.empty() ? ctx.cwd : ctx.project_root, ctx);
}

std::string display_path(std::string_view path, const PathContext& ctx) {
  std::string dir = project_dir(ctx);
  if (dir.empty() || !path_within(path, dir)) return std::string(path);
  std::vector<std::string_view> parts = path_components(path);
  std::size_t skip = path_components(dir).size();
  if (parts.size() <= skip) return ".";
  std::string out;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (i > skip) out += '/';
    out += parts[i];
  }
  return out;
}

ToolAction parse_tool_input(std::string_view tool, const boost::json::value& tool_input,
                            const PathContext& ctx) {
  ToolAction action;
  action.tool = std::string(tool);

  // A file tool: the path into one list and "<verb> <shown path>" as the summary.
  auto file_tool = [&](ToolKind kind, std::optional<std::string> raw,
                       std::vector<std::string>& list, std::string_view verb) {
    action.kind = kind;
    if (!raw) return std::optional<std::string>();
    std::string path = normalize_path(*raw, ctx);
    action.summary = std::string(verb) + " " + display_path(path, ctx);
    list.push_back(path);
    return std::optional<std::string>(std::move(path));
  };

  if (tool.starts_with("mcp__")) {
    action.kind = ToolKind::Mcp;
    std::string_view rest = tool.substr(5);
    action.mcp_server = std::string(rest.substr(0, rest.find("__")));
    collect_json_strings(tool_input, action.texts);
    action.summary = "Call MCP tool " + action.tool;
  } else if (tool == "Read") {
    file_tool(ToolKind::Read, json_string_field(tool_input, "file_path"), action.reads, "Read");
  } else if (tool == "Edit" || tool == "MultiEdit") {
    file_tool(ToolKind::FileEdit, json_string_field(tool_input, "file_path"), action.writes,
              "Edit");
  } else if (tool == "NotebookEdit") {
    std::optional<std::string> raw = json_string_field(tool_input, "notebook_path");
    if (!raw) raw = json_string_field(tool_input, "file_path");
    file_tool(ToolKind::FileEdit, std::move(raw), action.writes, "Edit");
  } else if (tool == "Write") {
    std::optional<std::string> path = file_tool(
        ToolKind::FileEdit, json_string_field(tool_input, "file_path"), action.writes, "Write");
    if (path && !path_within(*path, project_dir(ctx))) {
      if (std::optional<std::string> content = json_string_field(tool_input, "content")) {
        action.texts.push_back(std::move(*content));
      }
    }
  } else if (tool == "Glob" || tool == "Grep" || tool == "LS") {
    std::optional<std::string> raw = json_string_field(tool_input, "path");
    if (!raw) raw = ctx.cwd;
    file_tool(ToolKind::Search, std::move(raw), action.reads, "Search");
  } else if (tool == "WebFetch") {
    action.kind = ToolKind::WebFetch;
    std::optional<std::string> url = json_string_field(tool_input, "url");
    if (url) {
      if (std::optional<std::string> host = host_from_url(*url)) action.hosts.push_back(*host);
      action.urls.push_back(*url);
      action.texts.push_back(*url);
    }
    if (std::optional<std::string> prompt = json_string_field(tool_input, "prompt")) {
      action.texts.push_back(std::move(*prompt));
    }
    std::optional<std::string> first_host;
    if (!action.hosts.empty()) first_host = action.hosts.front();
    action.summary = "Fetch " + fetch_label(first_host, url ? *url : std::string());
  } else if (tool == "WebSearch") {
    action.kind = ToolKind::WebSearch;
    action.hosts.emplace_back(kWebSearchHost);
    if (std::optional<std::string> query = json_string_field(tool_input, "query")) {
      action.summary = "Web search: " + one_line_summary(*query, 48);
      action.texts.push_back(std::move(*query));
    } else {
      action.summary = "Web search";
    }
  } else if (tool == "Bash") {
    action.kind = ToolKind::Shell;
    parse_shell(action, tool_input, shell::ShellFlavor::Bash, ctx);
  } else if (tool == "PowerShell") {
    action.kind = ToolKind::Shell;
    parse_shell(action, tool_input, shell::ShellFlavor::PowerShell, ctx);
  } else {
    action.kind = ToolKind::Other;
    action.summary = action.tool;
  }
  return action;
}

}  // namespace mirq
