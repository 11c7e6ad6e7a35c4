#include "core/action.hpp"

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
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

bool is_separator(char c) { return c == '/' || c == '\\'; }

// `p`, whose first `n` bytes are followed by a separator, with those bytes replaced by `dir`.
std::string with_folder(std::string_view dir, std::string_view p, std::size_t n) {
  std::string out = folder_prefix(dir);
  out += '/';
  out += p.substr(n + 1);
  return out;
}

bool user_name_char(char c) {
  return ascii::is_alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The shell's expansions at the start of a path: "~", "~+" (the working folder), "~name" (that
// user's home, when the resolver knows it), $HOME and ${HOME}. Anything else is kept.
std::string expand_home(std::string_view p, const PathContext& ctx) {
  std::size_t end = 0;  // length of the expanded prefix
  std::optional<std::string> dir;
  if (p.starts_with('~')) {
    end = 1;
    while (end < p.size() && !is_separator(p[end])) ++end;
    std::string_view name = p.substr(1, end - 1);
    if (name.empty()) {
      dir = ctx.home;
    } else if (name == "+") {
      if (!ctx.cwd.empty()) dir = ctx.cwd;
    } else if (ctx.resolver.user_home && std::all_of(name.begin(), name.end(), user_name_char)) {
      dir = ctx.resolver.user_home(name);
    }
  } else {
    for (std::string_view var : {std::string_view("$HOME"), std::string_view("${HOME}")}) {
      if (p.starts_with(var) && (p.size() == var.size() || is_separator(p[var.size()]))) {
        end = var.size();
        dir = ctx.home;
      }
    }
  }
  if (!dir) return std::string(p);
  if (end == p.size()) return *dir;
  return with_folder(*dir, p, end);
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
template <typename Part>
bool match_components(const std::vector<Part>& pat, const std::vector<std::string_view>& path) {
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

// One element of a wildcard text: a byte, "?" (any byte), "*" (any run) or "[...]" (a set).
struct GlobElement {
  enum class Kind : std::uint8_t { byte, any, star, set } kind;
  char byte = 0;
  std::string_view set;  // between the brackets, "!" or "^" first when negated
};

// With `sets`, "[...]" is a set (the shell's globs); otherwise "[" is a byte (policy patterns).
std::vector<GlobElement> glob_elements(std::string_view s, bool sets) {
  std::vector<GlobElement> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != GlobElement::Kind::star) {
        out.push_back({GlobElement::Kind::star, 0, {}});
      }
    } else if (c == '?') {
      out.push_back({GlobElement::Kind::any, 0, {}});
    } else if (c == '[' && sets) {
      // "]" right after "[" (or "[!") belongs to the set.
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
      if (j < s.size() && s[j] == ']') ++j;
      const std::size_t close = s.find(']', j);
      if (close == std::string_view::npos) {
        out.push_back({GlobElement::Kind::byte, c, {}});
        continue;
      }
      out.push_back({GlobElement::Kind::set, 0, s.substr(i + 1, close - i - 1)});
      i = close;
    } else {
      out.push_back({GlobElement::Kind::byte, c, {}});
    }
  }
  return out;
}

bool set_holds(std::string_view set, char c) {
  const bool negated = !set.empty() && (set[0] == '!' || set[0] == '^');
  if (negated) set.remove_prefix(1);
  bool found = false;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i + 2 < set.size() && set[i + 1] == '-') {
      found = found || (set[i] <= c && c <= set[i + 2]);
      i += 2;
    } else {
      found = found || set[i] == c;
    }
  }
  return found != negated;
}

// Some byte matches both single-byte elements. Two sets are taken to share one.
bool bytes_meet(const GlobElement& a, const GlobElement& b) {
  using Kind = GlobElement::Kind;
  if (a.kind == Kind::any || b.kind == Kind::any) return true;
  if (a.kind == Kind::byte && b.kind == Kind::byte) return a.byte == b.byte;
  if (a.kind == Kind::byte) return set_holds(b.set, a.byte);
  if (b.kind == Kind::byte) return set_holds(a.set, b.byte);
  return true;
}

constexpr std::size_t kMaxMeetCells = 1 << 20;

// Whether (n, m) can be reached from (0, 0) by the steps `next` offers from each pair: a search
// over the pairs of positions of two patterns that visits only the pairs it reaches, so that a
// mismatch at the start costs one step. Past kMaxMeetCells pairs the answer is yes: a path that
// long names nothing real, and guarded files are not worth the work of proving it.
template <typename Next>
bool reaches_end(std::size_t n, std::size_t m, Next&& next) {
  if ((n + 1) * (m + 1) > kMaxMeetCells) return true;
  std::vector<char> seen((n + 1) * (m + 1), 0);
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}};
  seen[0] = 1;
  auto push = [&](std::size_t i, std::size_t j) {
    char& s = seen[i * (m + 1) + j];
    if (!s) {
      s = 1;
      todo.emplace_back(i, j);
    }
  };
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (i == n && j == m) return true;
    next(i, j, push);
  }
  return false;
}

// Some name matches both the policy's wildcard component `pattern` and the shell glob `glob`.
// Like the shell, a glob that does not start with "." names no file whose name does.
bool wildcards_meet(std::string_view pattern, std::string_view glob) {
  using Kind = GlobElement::Kind;
  if ((pattern.size() + 1) * (glob.size() + 1) > kMaxMeetCells) return true;
  const std::vector<GlobElement> a = glob_elements(pattern, false);
  const std::vector<GlobElement> b = glob_elements(glob, true);
  if (!a.empty() && a[0].kind == Kind::byte && a[0].byte == '.' && !glob.starts_with('.')) {
    return false;
  }
  const std::size_t n = a.size(), m = b.size();
  return reaches_end(n, m, [&](std::size_t i, std::size_t j, auto&& push) {
    if (i < n && a[i].kind == Kind::star) {  // the star takes nothing, or one more byte
      push(i + 1, j);
      if (j < m) push(i, j + 1);
    } else if (j < m && b[j].kind == Kind::star) {
      push(i, j + 1);
      if (i < n) push(i + 1, j);
    } else if (i < n && j < m && bytes_meet(a[i], b[j])) {
      push(i + 1, j + 1);
    }
  });
}

// The policy's components against a path whose components are shell globs: a "**" on either
// side spans any number of components.
template <typename Part>
bool globs_meet(const std::vector<Part>& pat, const std::vector<std::string_view>& path) {
  const std::size_t n = pat.size(), m = path.size();
  return reaches_end(n, m, [&](std::size_t i, std::size_t j, auto&& push) {
    if (i < n && pat[i] == "**") {
      push(i + 1, j);
      if (j < m) push(i, j + 1);
    } else if (j < m && path[j] == "**") {
      push(i, j + 1);
      if (i < n) push(i + 1, j);
    } else if (i < n && j < m && wildcards_meet(pat[i], path[j])) {
      push(i + 1, j + 1);
    }
  });
}

// The leftmost "{...}" of `t` that holds a "," at its own level, with those commas; found in one
// pass, so that a text of many unmatched braces costs no more than its length.
struct BraceList {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> commas;
};
std::optional<BraceList> first_brace_list(std::string_view t) {
  std::vector<BraceList> open;
  std::optional<BraceList> best;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      open.push_back({i, 0, {}});
    } else if (t[i] == ',' && !open.empty()) {
      open.back().commas.push_back(i);
    } else if (t[i] == '}' && !open.empty()) {
      BraceList b = std::move(open.back());
      open.pop_back();
      b.close = i;
      if (!b.commas.empty() && (!best || b.open < best->open)) best = std::move(b);
    }
  }
  return best;
}

// The shell's brace expansion of a path ("a/{b,c}/d" is "a/b/d" and "a/c/d"), at most
// kMaxAlternatives of them; a text without a list in braces is its own only alternative.
constexpr std::size_t kMaxAlternatives = 64;
std::vector<std::string> expand_braces(std::string_view text) {
  std::vector<std::string> done;
  std::vector<std::string> todo{std::string(text)};
  while (!todo.empty() && done.size() < kMaxAlternatives) {
    std::string t = std::move(todo.back());
    todo.pop_back();
    std::optional<BraceList> list = first_brace_list(t);
    if (!list) {
      done.push_back(std::move(t));
      continue;
    }
    std::size_t from = list->open + 1;
    list->commas.push_back(list->close);
    for (std::size_t cut : list->commas) {
      if (todo.size() + done.size() >= kMaxAlternatives) break;
      todo.push_back(t.substr(0, list->open) + t.substr(from, cut - from) +
                     t.substr(list->close + 1));
      from = cut + 1;
    }
  }
  return done;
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

// Paths beyond this many operands of one command are matched as written only: each resolution
// asks the file system.
constexpr std::size_t kMaxResolvedOperands = 1024;

// The path normalised and, where links lead elsewhere, where they lead; returns the normalised
// form.
std::string push_path(std::vector<std::string>& list, std::string_view raw, const PathContext& ctx,
                      bool resolve = true) {
  std::string path = normalize_path(raw, ctx);
  list.push_back(path);
  if (resolve) {
    if (std::optional<std::string> real = resolved_path(path, ctx)) {
      if (std::find(list.begin(), list.end(), *real) == list.end()) list.push_back(*real);
    }
  }
  return path;
}

// Program words looked up for copies of known tools, at most: each asks the file system.
constexpr std::size_t kMaxCopyLookups = 16;

// Adds the words of the command that start a copy of a tool judged by its name, and that tool;
// `asked` holds the words looked up before. Whether any was added.
bool add_copied_tools(const shell::ShellAnalysis& analysis, const PathContext& ctx,
                      std::vector<std::string>& asked, shell::ProgramAliases& aliases) {
  const std::span<const std::string_view> tools = shell::tools_judged_by_name();
  bool added = false;
  for (const shell::StartedProgram& started : analysis.started) {
    const std::string_view word = started.word;
    if (word.empty() || text::in_list(started.program, tools)) continue;
    if (word.find_first_of("$`*?[") != std::string_view::npos) continue;  // known when it runs
    if (std::find(asked.begin(), asked.end(), word) != asked.end()) continue;
    if (asked.size() >= kMaxCopyLookups) break;
    asked.emplace_back(word);
    const bool path = word.find('/') != std::string_view::npos;
    const std::string where = path ? normalize_path(word, ctx) : std::string(word);
    if (where.empty()) continue;
    if (std::optional<std::string> tool = ctx.resolver.copied_tool(where, tools)) {
      aliases.emplace_back(std::string(word), std::move(*tool));
      added = true;
    }
  }
  return added;
}

void parse_shell(ToolAction& action, const boost::json::value& input, shell::ShellFlavor flavor,
                 const PathContext& ctx) {
  std::optional<std::string> command = json_string_field(input, "command");
  if (!command) {
    action.summary = "Run a command";
    action.bad_input = true;
    return;
  }
  shell::ShellAnalysis analysis = shell::analyze_command(*command, flavor);
  // A known tool copied or linked under another name is read again as that tool; what the
  // copy then runs (a copied shell's -c text) may start more copies.
  if (ctx.resolver.copied_tool) {
    std::vector<std::string> asked;
    shell::ProgramAliases aliases;
    for (int round = 0; round < 4 && add_copied_tools(analysis, ctx, asked, aliases); ++round) {
      analysis = shell::analyze_command(*command, flavor, &aliases);
    }
  }
  for (const std::string& p : analysis.reads) push_path(action.reads, p, ctx);
  for (const std::string& p : analysis.writes) push_path(action.writes, p, ctx);
  for (const std::string& p : analysis.deletes) push_path(action.deletes, p, ctx);
  for (const std::string& p : analysis.tree_reads) push_path(action.tree_reads, p, ctx);
  for (const std::string& p : analysis.tree_writes) push_path(action.tree_writes, p, ctx);
  for (std::size_t i = 0; i < analysis.code_literals.size(); ++i) {
    if (analysis.code_literals[i].empty()) continue;
    push_path(action.code_paths, analysis.code_literals[i], ctx, i < kMaxResolvedOperands);
  }
  for (std::size_t i = 0; i < analysis.operands.size(); ++i) {
    if (analysis.operands[i].empty()) continue;
    push_path(action.operands, analysis.operands[i], ctx, i < kMaxResolvedOperands);
  }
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

namespace {

// Steps 1 to 7 of normalisation: expansions, the working folder, "." and "..", the drive letter.
std::string normalize_lexically(std::string_view path, const PathContext& ctx) {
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
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// /proc/self/root/x (also of thread-self or a process id) is /x; /proc/self/cwd/x is x in the
// working folder. Returns the length of such a prefix and whether it is a root.
std::size_t proc_prefix(std::string_view path, bool& root) {
  if (!path.starts_with("/proc/")) return 0;
  std::string_view rest = path.substr(6);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view who = rest.substr(0, slash);
  const bool self = who == "self" || who == "thread-self";
  if (!self && !all_digits(who)) return 0;
  std::string_view link = rest.substr(slash + 1);
  link = link.substr(0, link.find('/'));
  root = link == "root";
  if (!root && !(self && link == "cwd")) return 0;
  return 6 + slash + 1 + link.size();
}

}  // namespace

std::string normalize_path(std::string_view path, const PathContext& ctx) {
  std::string out = normalize_lexically(path, ctx);
  // A few rounds: /proc/self/root/proc/self/root/x is still /x, and a working folder given as
  // /proc/self/cwd cannot send this round in circles.
  for (int round = 0; round < 8; ++round) {
    bool root = false;
    const std::size_t n = proc_prefix(out, root);
    if (n == 0) break;
    std::string_view rest = std::string_view(out).substr(n);
    if (root) {
      out = rest.empty() ? std::string("/") : std::string(rest);
    } else {
      if (!ctx.cwd.starts_with('/')) break;
      out = normalize_lexically(folder_prefix(ctx.cwd) + std::string(rest), ctx);
    }
  }
  if (ctx.case_insensitive) out = unicode::to_lower(out);
  return out;
}

std::optional<std::string> resolved_path(std::string_view normalised, const PathContext& ctx) {
  if (!ctx.resolver.links || !normalised.starts_with('/')) return std::nullopt;
  std::optional<std::string> real = ctx.resolver.links(normalised);
  if (!real || real->empty()) return std::nullopt;
  std::string out = normalize_path(*real, ctx);
  if (out == normalised) return std::nullopt;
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

PathGlob::PathGlob(std::string_view pattern, const PathContext& ctx)
    : fold_case_(ctx.case_insensitive) {
  text_ = expand_home(unicode::trim_white_space(pattern), ctx);
  for (char& c : text_) {
    if (c == '\\') c = '/';
  }
  if (fold_case_) text_ = unicode::to_lower(text_);
  if (text_.ends_with('/')) text_ += "**";
  if (!(text_.starts_with('/') || starts_with_drive(text_) || text_.starts_with("**/"))) {
    text_.insert(0, "**/");
  }
  const std::string_view t = text_;
  for_each_component(t, false, [&](std::string_view part) {
    spans_.emplace_back(static_cast<std::uint32_t>(part.data() - t.data()),
                        static_cast<std::uint32_t>(part.size()));
  });
  // The literal head: the text up to the first component with a wildcard.
  std::size_t head_end = 0;
  for (const auto& [at, size] : spans_) {
    if (t.substr(at, size).find_first_of("*?") != std::string_view::npos) break;
    head_end = at + size;
  }
  head_ = t.substr(0, head_end);
  if (!spans_.empty()) {
    std::string_view last = t.substr(spans_.back().first, spans_.back().second);
    if (last.find_first_of("*?") == std::string_view::npos) tail_ = last;
  }
}

// The views point into text_, whose buffer a move may change: they are taken again as offsets.
PathGlob::PathGlob(PathGlob&& other) noexcept
    : text_(std::move(other.text_)), spans_(std::move(other.spans_)), fold_case_(other.fold_case_) {
  const std::string_view t = text_;
  const std::size_t head = other.head_.size();
  head_ = t.substr(0, head);
  if (!other.tail_.empty()) tail_ = t.substr(t.size() - other.tail_.size());
}

std::vector<std::string_view> PathGlob::parts() const {
  std::vector<std::string_view> out;
  out.reserve(spans_.size());
  const std::string_view t = text_;
  for (const auto& [at, size] : spans_) out.push_back(t.substr(at, size));
  return out;
}

bool PathGlob::may_fit(std::string_view path) const {
  if (!path.starts_with(head_)) return false;
  if (tail_.empty()) return true;
  const std::size_t slash = path.rfind('/');
  return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == tail_;
}

bool PathGlob::matches(std::string_view path) const {
  if (!fold_case_) return may_fit(path) && match_components(parts(), glob_components(path));
  const std::string folded = unicode::to_lower(path);
  return may_fit(folded) && match_components(parts(), glob_components(folded));
}

bool PathGlob::may_match(std::string_view path) const {
  const std::string target = fold_case_ ? unicode::to_lower(path) : std::string(path);
  if (may_fit(target) && match_components(parts(), glob_components(target))) return true;
  if (target.find_first_of("*?[{") == std::string::npos) return false;
  const std::vector<std::string_view> own = parts();
  for (const std::string& alternative : expand_braces(target)) {
    if (globs_meet(own, glob_components(alternative))) return true;
  }
  return false;
}

bool glob_match_path(std::string_view pattern, std::string_view path, const PathContext& ctx) {
  return PathGlob(pattern, ctx).matches(path);
}

bool glob_may_match_path(std::string_view pattern, std::string_view path, const PathContext& ctx) {
  return PathGlob(pattern, ctx).may_match(path);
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

namespace {

// Claude Code's tools that the table below has no row of its own for: known, and harmless to the
// firewall. Any other name is an unknown tool.
constexpr std::string_view kKnownOtherTools[] = {
    "Task",
    "Agent",
    "TodoWrite",
    "ExitPlanMode",
    "EnterPlanMode",
    "BashOutput",
    "KillShell",
    "KillBash",
    "SlashCommand",
    "Skill",
    "AskUserQuestion",
    "NotebookRead",
    "TaskOutput",
    "TaskStop",
    "ListMcpResourcesTool",
    "ReadMcpResourceTool",
};

// The member is present with a type other than string.
bool wrong_type(const boost::json::value& input, std::string_view key) {
  const boost::json::object* obj = input.if_object();
  if (obj == nullptr) return false;
  const boost::json::value* v = obj->if_contains(key);
  return v != nullptr && !v->is_string();
}

}  // namespace

ToolAction parse_tool_input(std::string_view tool, const boost::json::value& tool_input,
                            const PathContext& ctx) {
  ToolAction action;
  action.tool = std::string(tool);

  // A file tool: the path into one list and "<verb> <shown path>" as the summary.
  auto file_tool = [&](ToolKind kind, std::optional<std::string> raw,
                       std::vector<std::string>& list, std::string_view verb) {
    action.kind = kind;
    if (!raw) {
      action.bad_input = true;
      return std::optional<std::string>();
    }
    std::string path = push_path(list, *raw, ctx);
    action.summary = std::string(verb) + " " + display_path(path, ctx);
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
    // The content leaves the project when the file, or where its links lead, lies outside it.
    const std::string project = project_dir(ctx);
    const bool outside =
        path && std::any_of(action.writes.begin(), action.writes.end(),
                            [&](const std::string& p) { return !path_within(p, project); });
    if (outside) {
      if (std::optional<std::string> content = json_string_field(tool_input, "content")) {
        action.texts.push_back(std::move(*content));
      }
    }
    if (wrong_type(tool_input, "content")) action.bad_input = true;
  } else if (tool == "Glob" || tool == "Grep" || tool == "LS") {
    std::optional<std::string> raw = json_string_field(tool_input, "path");
    if (wrong_type(tool_input, "path")) action.bad_input = true;
    if (!raw) raw = ctx.cwd;
    // Grep and Glob look at everything below their folder.
    if (tool != "LS") push_path(action.tree_reads, *raw, ctx);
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
    if (!url || wrong_type(tool_input, "prompt")) action.bad_input = true;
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
      action.bad_input = true;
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
    action.unknown_tool = std::find(std::begin(kKnownOtherTools), std::end(kKnownOtherTools),
                                    tool) == std::end(kKnownOtherTools);
    return action;
  }
  // Every tool above takes an object.
  if (action.kind != ToolKind::Mcp && !tool_input.is_object()) action.bad_input = true;
  return action;
}

std::optional<std::int64_t> signal_target(std::string_view pid) {
  const bool group = pid.starts_with("-");
  const std::optional<std::uint64_t> n = ascii::parse_decimal(pid.substr(group ? 1 : 0));
  if (!n || *n == 0 || *n > 0x7fffffff) return std::nullopt;
  const auto target = static_cast<std::int64_t>(*n);
  return group ? -target : target;
}

std::optional<std::uint64_t> window_number(std::string_view id) {
  if (id.size() > 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X')) {
    std::uint64_t v = 0;
    const char* end = id.data() + id.size();
    auto [p, ec] = std::from_chars(id.data() + 2, end, v, 16);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
  }
  return ascii::parse_decimal(id);
}

}  // namespace mirq
