// The checks of each line read: redirections, URLs and hosts, long tokens, here-documents
// fed to shells, pipes into shells and substitutions, and the analysis state they fill.
#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/shell.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirq::shell {
namespace {

constexpr std::string_view kUnparseableText = "Mirq could not fully parse this command";
constexpr std::string_view kObfuscatedEscapes = "Uses obfuscated escapes";
constexpr std::size_t kLongToken = 240;

// Programs that fetch or decode text, and programs that run text as code.
// clang-format off
constexpr std::array<std::string_view, 9> kPipeSources = {
    "curl", "wget", "fetch", "xxd", "base64", "openssl", "certutil", "invoke-webrequest",
    "invoke-restmethod"};
// clang-format on
// clang-format off
constexpr std::array<std::string_view, 16> kPipeSinks = {
    "sh",   "bash", "dash",   "zsh",     "ksh",    "fish",    "php",  "node",
    "nodejs", "perl", "ruby", "python", "python2", "python3", "eval", "invoke-expression"};
// clang-format on

// Shells whose script may come from standard input (a here-document or here-string).
// at and batch read the commands they schedule the same way.
constexpr std::array<std::string_view, 7> kStdinShells = {"bash", "dash", "sh", "zsh",
                                                          "ksh",  "at",   "batch"};
constexpr std::array<std::string_view, 2> kSchedulers = {"at", "batch"};

struct Alias {
  std::string_view alias;
  std::string_view command;
};
// clang-format off
constexpr Alias kPowerShellAliases[] = {
    {"rm", "remove-item"},      {"ri", "remove-item"},       {"del", "remove-item"},
    {"erase", "remove-item"},   {"rd", "remove-item"},       {"rmdir", "remove-item"},
    {"gc", "get-content"},      {"cat", "get-content"},      {"type", "get-content"},
    {"sc", "set-content"},      {"ac", "add-content"},       {"cp", "copy-item"},
    {"cpi", "copy-item"},       {"copy", "copy-item"},       {"mi", "move-item"},
    {"mv", "move-item"},        {"move", "move-item"},       {"ls", "get-childitem"},
    {"dir", "get-childitem"},   {"gci", "get-childitem"},    {"ps", "get-process"},
    {"gps", "get-process"},     {"kill", "stop-process"},    {"spps", "stop-process"},
    {"saps", "start-process"},  {"start", "start-process"},  {"echo", "write-output"},
    {"write", "write-output"},  {"sls", "select-string"},    {"iwr", "invoke-webrequest"},
    {"curl", "invoke-webrequest"}, {"wget", "invoke-webrequest"}, {"irm", "invoke-restmethod"},
    {"iex", "invoke-expression"},
};
// clang-format on

constexpr std::array<std::string_view, 4> kProgramSuffixes = {".exe", ".cmd", ".bat", ".ps1"};

// Trimmed, without trailing dots, lower case; empty when nothing is left.
std::string host_text(std::string_view text) {
  std::string_view t = unicode::trim_white_space(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return unicode::to_lower(t);
}

void push_host(detail::Context& ctx, std::string_view text) {
  std::string host = host_text(text);
  if (!host.empty()) ctx.push(ctx.a.hosts, host);
}

void add_urls_and_hosts(detail::Context& ctx, std::string_view word) {
  std::size_t scheme = word.find("://");
  if (scheme != std::string_view::npos) {
    // The URL starts after the last quote or "=" before its scheme (--url=https://...) and
    // keeps its own "=" (?k=v); a quote after the scheme ends it.
    std::size_t cut = word.substr(0, scheme).find_last_of("\"'=");
    std::string_view url = cut == std::string_view::npos ? word : word.substr(cut + 1);
    url = url.substr(0, url.find_first_of("\"'"));
    if (!url.empty()) ctx.push(ctx.a.urls, url);
    std::string_view host = word.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    std::size_t at = host.rfind('@');
    if (at != std::string_view::npos) host = host.substr(at + 1);
    // A bracketed IPv6 literal keeps its colons; the port follows the closing bracket.
    if (std::size_t close = host.find(']');
        host.starts_with('[') && close != std::string_view::npos) {
      host = host.substr(1, close - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    push_host(ctx, host);
    return;
  }
  std::size_t at = word.find('@');
  if (at == std::string_view::npos) return;
  std::string_view rest = word.substr(at + 1);
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) push_host(ctx, rest.substr(0, colon));
}

bool has_path_separator(std::string_view word) {
  return word.find_first_of("/\\") != std::string_view::npos;
}

// The variable a NAME=value (or NAME+=value) word assigns; empty when it assigns none.
std::string_view assigned_name(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view name = word.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (name.empty() || ascii::is_digit(name[0])) return {};
  for (char c : name) {
    if (!ascii::is_alpha(c) && !ascii::is_digit(c) && c != '_') return {};
  }
  return name;
}

// Programs that run a command on the names they read.
constexpr std::array<std::string_view, 3> kFindNameRunners = {"xargs", "parallel", "sem"};

// Builtins that set or export the variables they are given (export NAME=value, export NAME).
constexpr std::array<std::string_view, 5> kVariableSetters = {"export", "declare", "typeset",
                                                              "readonly", "local"};

// The index of the word that names the program the command finally runs; the word count when
// none does (xargs reads it from its input).
std::size_t program_word(const detail::Context& ctx, const detail::SimpleCommand& cmd,
                         std::string_view program, std::string_view effective,
                         ShellFlavor flavor) {
  if (program == effective) return 0;  // no wrapper: the first word
  std::size_t at = 1;
  while (at < cmd.words.size() && ctx.program_of(cmd.words[at], flavor) != effective) ++at;
  return at;
}

// What the command's program is given once the programs that run others are unwrapped: its
// arguments and the variables set for it. Names that export and the like set are recorded for
// the whole line.
void record_started(detail::Context& ctx, const detail::SimpleCommand& cmd,
                    std::string_view effective, std::size_t at) {
  std::vector<std::string> variables;
  for (const std::string& w : cmd.assignments) {
    if (std::string_view name = assigned_name(w); !name.empty()) push_unique(variables, name);
  }
  // env's and sudo's NAME=value words before the program.
  for (std::size_t i = 1; i < at && i < cmd.words.size(); ++i) {
    if (std::string_view name = assigned_name(cmd.words[i]); !name.empty()) {
      push_unique(variables, name);
    }
  }
  if (at >= cmd.words.size()) return;
  if (text::in_list(effective, kVariableSetters)) {
    for (std::size_t i = at + 1; i < cmd.words.size(); ++i) {
      std::string_view w = cmd.words[i];
      std::string_view name = assigned_name(w);
      if (name.empty() && !w.starts_with('-') && !w.starts_with('+')) name = w;
      if (!name.empty()) ctx.push(ctx.a.variables, name);
      if (!name.empty() && w.find('=') != std::string_view::npos) {
        ctx.values.emplace_back(std::string(name), std::string(w.substr(w.find('=') + 1)));
      }
    }
  }
  ctx.a.started.push_back({cmd.words[at], std::string(effective),
                           std::vector<std::string>(cmd.words.begin() + at + 1, cmd.words.end()),
                           std::move(variables)});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context

namespace detail {

namespace {
constexpr std::size_t kLinearLimit = 32;  // below this a list is searched linearly
}

constexpr std::size_t kIndexedLists = 10;

struct SeenIndex {
  std::array<std::unordered_set<std::string>, kIndexedLists> lists;
  std::array<bool, kIndexedLists> built{};
  std::unordered_set<std::string> reasons;
  bool reasons_built = false;
};

std::string Context::program_of(std::string_view word, ShellFlavor flavor) const {
  if (aliases != nullptr) {
    for (const auto& [alias, program] : *aliases) {
      if (alias == word) return program;
    }
  }
  return normalize_program(word, flavor);
}

Context::Context(ShellAnalysis& analysis) : a(analysis) {
  for (const std::string& d : a.deletes) {
    if (is_dangerous_delete_target(d)) dangerous_delete_ = true;
  }
}

Context::~Context() = default;

namespace {

bool relative_path(std::string_view p) {
  if (p.empty() || p[0] == '/' || p[0] == '\\' || p[0] == '~') return false;
  if (p.starts_with("$HOME") || p.starts_with("${HOME}")) return false;
  return !(p.size() >= 2 && ascii::is_alpha(p[0]) && p[1] == ':');
}

}  // namespace

std::string Context::located(std::string_view path) const {
  if (dir.empty() || !relative_path(path)) return std::string(path);
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out.append(path);
  return out;
}

void Context::push(std::vector<std::string>& list, std::string_view text) {
  std::vector<std::string>* all[kIndexedLists] = {
      &a.hosts, &a.urls,     &a.reads,        &a.writes,  &a.deletes,
      &a.kills, &a.operands, &a.kill_lookups, &a.carried, &a.variables};
  std::size_t slot = kIndexedLists;
  for (std::size_t k = 0; k < kIndexedLists; ++k) {
    if (all[k] == &list) slot = k;
  }
  // Paths named after a "cd" are recorded where they are.
  std::string moved;
  if (!dir.empty() && (slot == 2 || slot == 3 || slot == 4 || slot == 6)) {
    moved = located(text);
    text = moved;
  }
  // A variable the line assigned a path earlier stands for that path (F=~/x; cat $F).
  if (slot == 2 || slot == 3 || slot == 4 || slot == 6 || &list == &a.tree_reads ||
      &list == &a.tree_writes) {
    std::optional<std::string> value = expanding_ ? std::nullopt : expanded(text);
    if (value && *value != text) {
      expanding_ = true;  // one level: a value naming another variable is taken as written
      push(list, *value);
      expanding_ = false;
    }
  }
  if (list.size() < kLinearLimit) {
    for (const std::string& s : list) {
      if (s == text) return;
    }
  } else {
    if (slot == kIndexedLists) {  // not a list of this analysis: stay linear
      push_unique(list, text);
      return;
    }
    if (!seen_) seen_ = std::make_unique<SeenIndex>();
    auto& set = seen_->lists[slot];
    if (!seen_->built[slot]) {
      set.insert(list.begin(), list.end());
      seen_->built[slot] = true;
    }
    if (!set.emplace(text).second) return;
  }
  list.emplace_back(text);
  if (&list == &a.deletes && is_dangerous_delete_target(text)) dangerous_delete_ = true;
}

void add_kill_lookups(Context& ctx, std::string_view text) {
  auto name_char = [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || ascii::is_alpha(c) || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !name_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && name_char(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    if (!word.empty() && word[0] != '-') ctx.push(ctx.a.kill_lookups, word);
  }
}

void Context::reason(std::string_view category, std::string_view text) {
  auto& reasons = a.reasons;
  if (reasons.size() < kLinearLimit) {
    for (const ShellReason& r : reasons) {
      if (r.category == category && r.text == text) return;
    }
  } else {
    if (!seen_) seen_ = std::make_unique<SeenIndex>();
    auto key = [](std::string_view c, std::string_view t) {
      std::string k(c);
      k += '\0';  // categories never hold a NUL, so the key is unambiguous
      k.append(t);
      return k;
    };
    if (!seen_->reasons_built) {
      for (const ShellReason& r : reasons) seen_->reasons.insert(key(r.category, r.text));
      seen_->reasons_built = true;
    }
    if (!seen_->reasons.insert(key(category, text)).second) return;
  }
  reasons.push_back({std::string(category), std::string(text)});
}

void Context::unparseable_reason() {
  a.unparseable = true;
  reason("unparseable", kUnparseableText);
}

namespace {

// What hands the kill just read its targets when it runs, read as process lookups: every
// command of its substitutions, or the commands piped into xargs. Anything else (kill $(cat f))
// leaves them unknown.
void read_kill_sources(Context& ctx, const Lexed& lexer, const SimpleCommand& cmd,
                       const std::vector<std::size_t>& parsed_at) {
  bool read = true;
  auto read_all = [&](const std::vector<ParsedCommand>& commands) {
    if (commands.empty()) read = false;
    for (const ParsedCommand& c : commands) {
      if (!read_process_lookup(ctx, c.program, c.args)) read = false;
    }
  };
  if (ctx.kill_from_sub) {
    if (cmd.sub_begin >= cmd.sub_end) read = false;
    for (std::size_t s = cmd.sub_begin; s < cmd.sub_end && s < lexer.subs.size(); ++s) {
      const ShellAnalysis inner = analyze_command(lexer.subs[s], ShellFlavor::Bash, ctx.aliases);
      if (inner.unparseable || inner.obfuscated) read = false;
      read_all(inner.commands);
    }
  }
  if (ctx.kill_from_input) {
    std::vector<ParsedCommand> piped;
    for (std::size_t at : parsed_at) piped.push_back(ctx.a.commands[at]);
    read_all(piped);
  }
  if (!read) ctx.a.kill_unknown = true;
}

}  // namespace

void parse_line(Context& ctx, std::string_view text, ShellFlavor flavor, int depth) {
  ShellAnalysis& a = ctx.a;
  if (depth >= kMaxDepth || text.size() > kMaxCommandBytes) {
    a.unparseable = true;
    return;
  }
  if (text.empty()) return;
  const bool bash = flavor == ShellFlavor::Bash;

  Lexed lexer = lex(text, flavor);
  Grouped grouper = group(lexer.tokens, lexer.heredocs, bash);

  if (lexer.unparseable || grouper.unparseable) ctx.unparseable_reason();
  if (lexer.obfuscated) {
    a.obfuscated = true;
    ctx.reason("obfuscated", kObfuscatedEscapes);
  }

  // A "cd" inside a nested script or substitution moves only that subshell.
  struct DirScope {
    Context& ctx;
    std::string saved;
    ~DirScope() { ctx.dir = std::move(saved); }
  } dir_scope{ctx, ctx.dir};

  std::vector<std::string> first_programs;  // for the eval-after-download check
  std::vector<std::string> programs;
  std::vector<std::string> effective;
  std::vector<std::size_t> parsed_at;          // where each command of the pipeline went
  std::vector<std::string_view> stdin_bodies;  // not yet read by a shell of the pipeline
  std::string echoed;  // what an echo or printf just sent down the pipe
  for (Pipeline& pipeline : grouper.pipelines) {
    Output piped;  // what the command before sent down the pipe
    programs.clear();
    effective.clear();
    parsed_at.clear();
    stdin_bodies.clear();
    echoed.clear();
    for (const SimpleCommand& cmd : pipeline) {
      programs.push_back(cmd.words.empty() ? std::string()
                                           : ctx.program_of(cmd.words[0], flavor));
    }
    for (std::size_t k = 0; k < pipeline.size(); ++k) {
      SimpleCommand& cmd = pipeline[k];
      const std::string& program = programs[k];
      for (const std::string& target : cmd.outputs) {
        ctx.push(a.writes, target);
        ctx.reason("write", "Writes to " + target);
      }
      for (const std::string& target : cmd.inputs) ctx.push(a.reads, target);
      // Assignment values are words too: a URL in U=https://... is contacted by what runs.
      for (const std::string& w : cmd.assignments) add_urls_and_hosts(ctx, w);
      for (const std::string& w : cmd.words) add_urls_and_hosts(ctx, w);
      for (const auto* words : {&cmd.assignments, &cmd.words}) {
        auto long_token = std::find_if(words->begin(), words->end(), [](const std::string& w) {
          return w.size() > kLongToken && !has_path_separator(w);
        });
        if (long_token != words->end()) {
          a.obfuscated = true;
          ctx.reason("obfuscated", "Contains an unusually long token");
          break;
        }
      }
      if (cmd.has_no_command()) {  // FOO=1 alone runs nothing, but FOO may be exported
        for (const std::string& w : cmd.assignments) {
          if (std::string_view name = assigned_name(w); !name.empty()) {
            ctx.values.emplace_back(std::string(name), w.substr(w.find('=') + 1));
            ctx.push(ctx.a.variables, name);
          }
        }
        piped = {};
        continue;
      }
      if (!cmd.words.empty() && program.empty()) a.obfuscated = true;

      for (std::string_view body : cmd.stdin_texts) stdin_bodies.push_back(body);
      std::span<const std::string> args;
      if (!cmd.words.empty()) args = std::span<const std::string>(cmd.words).subspan(1);
      const bool outer_piped = ctx.output_piped;  // a line read inside another command's words
      ctx.output_piped = k + 1 < pipeline.size();
      ctx.kill_from_sub = ctx.kill_from_input = false;
      effective.push_back(classify(ctx, program, args, flavor, depth));
      ctx.output_piped = outer_piped;
      // find's names handed to a program that runs on them (find ~ -name x | xargs cat).
      if (program == "find" && k + 1 < pipeline.size() &&
          text::in_list(programs[k + 1], kFindNameRunners)) {
        classify_trees(ctx, program, args, true);
      }
      const std::size_t at = program_word(ctx, cmd, program, effective.back(), flavor);
      record_started(ctx, cmd, effective.back(), at);
      piped = carry(ctx, cmd, program, effective.back(), at, std::move(piped),
                    k + 1 == pipeline.size());
      first_programs.push_back(program);
      // A kill whose targets are looked up when it runs: kill $(pgrep NAME), or the commands
      // piped into it (pgrep NAME | xargs kill).
      if (is_killer(effective.back())) {
        for (std::size_t s = cmd.sub_begin; s < cmd.sub_end && s < lexer.subs.size(); ++s) {
          add_kill_lookups(ctx, lexer.subs[s]);
        }
        for (std::size_t at : parsed_at) {
          add_kill_lookups(ctx, a.commands[at].program);
          for (const std::string& arg : a.commands[at].args) add_kill_lookups(ctx, arg);
        }
        read_kill_sources(ctx, lexer, cmd, parsed_at);
      }
      ctx.kill_from_sub = ctx.kill_from_input = false;

      // echo "kill -9 1234" | at now + 1 minute: what at and batch read is a script.
      if (!echoed.empty() && text::in_list(effective.back(), kSchedulers)) {
        parse_line(ctx, echoed, ShellFlavor::Bash, depth + 1);
      }
      echoed.clear();
      if ((effective.back() == "echo" || effective.back() == "printf") && !args.empty()) {
        std::size_t from = 0;
        while (from < args.size() && (args[from] == "-n" || args[from] == "-e")) ++from;
        echoed = join(args, from);
      }

      // A shell reading its script from standard input: a here-document or here-string of
      // its own or of an earlier command of the pipeline (cat <<EOF | sh), also behind a
      // wrapper (sudo bash <<EOF).
      if (!stdin_bodies.empty() && text::in_list(effective.back(), kStdinShells)) {
        for (std::string_view body : stdin_bodies) {
          parse_line(ctx, unicode::trim_white_space(body), ShellFlavor::Bash, depth + 1);
        }
        stdin_bodies.clear();
      }
      ParsedCommand parsed{program, {}};
      if (!cmd.words.empty()) {
        parsed.args.assign(std::make_move_iterator(cmd.words.begin() + 1),
                           std::make_move_iterator(cmd.words.end()));
      }
      parsed_at.push_back(a.commands.size());
      a.commands.push_back(std::move(parsed));
    }
    // The programs that finally run, so that a wrapper (curl x | sudo bash) hides no sink.
    bool source_seen = false;
    for (const std::string& p : effective) {
      if (source_seen && text::in_list(p, kPipeSinks)) {
        a.pipe_to_shell = true;
        ctx.reason("pipe_to_shell", "Runs downloaded or decoded text as code");
        break;
      }
      if (text::in_list(p, kPipeSources)) source_seen = true;
    }
  }

  for (const std::string& sub : lexer.subs) {
    std::string_view t = unicode::trim_white_space(sub);
    if (!t.empty()) parse_line(ctx, t, flavor, depth + 1);
  }

  if (a.network) {
    for (const std::string& p : first_programs) {
      if (is_eval(p)) {
        a.pipe_to_shell = true;
        ctx.reason("pipe_to_shell", "Runs text fetched from the network as code");
        break;
      }
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Helpers

ShellAnalysis analyze_command(std::string_view text, ShellFlavor flavor,
                              const ProgramAliases* aliases) {
  ShellAnalysis analysis;
  detail::Context ctx(analysis);
  if (aliases != nullptr && !aliases->empty()) ctx.aliases = aliases;
  detail::parse_line(ctx, text, flavor, 0);
  return analysis;
}

std::string normalize_program(std::string_view word, ShellFlavor flavor) {
  std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  std::string name = unicode::to_lower(word);
  for (std::string_view suffix : kProgramSuffixes) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  if (flavor == ShellFlavor::PowerShell) {
    for (const Alias& alias : kPowerShellAliases) {
      if (alias.alias == name) return std::string(alias.command);
    }
  }
  return name;
}

void add_reason(ShellAnalysis& analysis, std::string_view category, std::string_view text) {
  for (const ShellReason& r : analysis.reasons) {
    if (r.category == category && r.text == text) return;
  }
  analysis.reasons.push_back({std::string(category), std::string(text)});
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
  for (const std::string& s : list) {
    if (s == text) return;
  }
  list.emplace_back(text);
}

void add_host(ShellAnalysis& analysis, std::string_view text) {
  std::string host = host_text(text);
  if (!host.empty()) push_unique(analysis.hosts, host);
}

}  // namespace mirq::shell
