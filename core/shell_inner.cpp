// Programs that run a command of their own: find -exec, xargs, parallel and sem, busybox and
// toybox, and interpreters whose inline code shells out. The inner command is read with the
// same rules as any other.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;
constexpr std::size_t npos = std::string_view::npos;

// The description given to operands read at run time when no named file supplies them.
constexpr std::string_view kStandardInput = "files listed on standard input";
// The placeholder that stands for operands known only at run time; quoted_words leaves it
// unquoted.
constexpr std::string_view kRuntimeMarker = "{}";

// A lone "-" is an operand, not an option.
bool is_option(std::string_view s) { return s.size() > 1 && s[0] == '-'; }
bool has(std::string_view letters, char c) { return letters.find(c) != npos; }

// A "--name" or "--name=value" option at args[i]. A name of `value_names` without "=" takes the
// next word as its value, and `i` moves past it.
struct LongOption {
  std::string_view name;
  std::optional<std::string_view> value;
};
// "--arg-file=x" yields name "--arg-file" and value "x". "--arg-file x", when that name is in
// value_names, takes "x" and advances i to it. A name outside the list without "=" gets no value.
// The returned views point into args.
LongOption read_long_option(Args args, std::size_t& i,
                            std::span<const std::string_view> value_names) {
  const std::string_view a = args[i];
  const std::size_t eq = a.find('=');
  LongOption o{a.substr(0, eq), std::nullopt};
  if (eq != npos) o.value = a.substr(eq + 1);
  if (!o.value && text::in_list(o.name, value_names) && i + 1 < args.size()) o.value = args[++i];
  return o;
}

// Words joined so that a shell reads them back as the same words.
std::string quoted_words(Args words) {
  // Words made only of letters, digits and the listed punctuation are copied as they are. Any
  // other word, including the empty one, goes inside single quotes, with each quote written as
  // '\''; for example it's becomes 'it'\''s'. Braces count as plain, so a {} marker stays
  // unquoted.
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    bool plain = !w.empty();
    for (char c : w) {
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || has("-_./=:,+@%^{}", c));
    }
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

// Joins with single spaces and no quoting, so a shell splits the result again at any spaces inside
// words.
std::string joined(Args words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Points ctx.runtime at the given operands for as long as the scope lives and restores the
// previous pointer on every exit path. Copying is disabled so the restore happens once.
class RuntimeScope {
 public:
  RuntimeScope(Context& ctx, const RuntimeOperands* r) : ctx_(ctx), saved_(ctx.runtime) {
    ctx.runtime = r;
  }
  ~RuntimeScope() { ctx_.runtime = saved_; }
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Context& ctx_;
  const RuntimeOperands* saved_;
};

// Classifies the words as a command of its own at depth + 1, with the first word taken as the
// program through ctx.program_of. An empty list classifies nothing and yields an empty string.
std::string run_inner(Context& ctx, Args words, ShellFlavor flavor, int depth,
                      const RuntimeOperands* r) {
  if (words.empty()) return {};
  RuntimeScope scope(ctx, r);
  return classify(ctx, ctx.program_of(words[0], flavor), words.subspan(1), flavor, depth + 1);
}

// --- find -exec ----------------------------------------------------------------------------

constexpr std::string_view kFindExec[] = {"-exec", "-execdir", "-ok", "-okdir"};

// Each -exec, -execdir, -ok or -okdir starts an inner command that is classified with the found
// files as its runtime operands. "find . -exec rm {} +" gives "rm {}", while in "-exec echo + ;"
// the "+" does not follow "{}" and stays in the command. Without a terminator the command runs to
// the end, and i moves past the terminator before the next search.
void find_exec(Context& ctx, Args args, ShellFlavor flavor, int depth) {
  // Built once and shared by every call.
  static const RuntimeOperands found{std::string(kRuntimeMarker), std::string(kFilesFoundByFind),
                                     true};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!text::in_list(args[i], kFindExec)) continue;
    std::size_t start = i + 1;
    std::size_t end = start;
    // ";" ends the command; "+" only right after "{}".
    while (end < args.size() && args[end] != ";" &&
           !(args[end] == "+" && end > start && args[end - 1] == kRuntimeMarker)) {
      ++end;
    }
    run_inner(ctx, args.subspan(start, end - start), flavor, depth, &found);
    i = end;
  }
}

// --- xargs (GNU and BSD options) ---------------------------------------------------------------

constexpr std::string_view kXargsValueLetters = "adEIJLnPRSs";  // value in the cluster or next
constexpr std::string_view kXargsOptionalLetters = "eil";       // value only in the cluster
constexpr std::string_view kXargsValueLong[] = {"--arg-file",  "--delimiter", "--max-args",
                                                "--max-procs", "--max-chars", "--process-slot-var"};

// Reads options up to "--" or the first operand, then classifies the rest as the command. -I, -J,
// -i and --replace set the marker, and -a or --arg-file names the input file. Without a marker the
// names are appended, so "xargs rm" becomes "rm {}". With "xargs -I % rm %" the marker is "%" and
// nothing is appended. Returns the inner classification's result.
std::string xargs(Context& ctx, Args args, ShellFlavor flavor, int depth) {
  std::string marker;
  std::string input;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!is_option(a)) break;
    if (a.starts_with("--")) {
      const LongOption o = read_long_option(args, i, kXargsValueLong);
      if (o.name == "--arg-file" && o.value) input = *o.value;
      if (o.name == "--replace") marker = o.value ? *o.value : kRuntimeMarker;
      continue;
    }
    // A cluster stops at the first value letter, whose value is the rest of the cluster or else
    // the next word. "-n1" gives 1 to n, and "-0I {}" reads past 0, then gives "{}" to I. A bare
    // "-i" sets the marker to {}.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      std::string_view rest = a.substr(k + 1);
      if (has(kXargsValueLetters, c)) {
        std::string_view value = rest;
        if (rest.empty() && i + 1 < args.size()) value = args[++i];
        if (c == 'I' || c == 'J') marker = value;
        if (c == 'a') input = value;
        break;
      }
      if (has(kXargsOptionalLetters, c)) {
        if (c == 'i') marker = rest.empty() ? kRuntimeMarker : rest;
        break;
      }
    }
  }
  if (i >= args.size()) return "xargs";  // runs echo
  RuntimeOperands r;
  r.description =
      input.empty() || input == "-" ? std::string(kStandardInput) : "files listed in " + input;
  std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (marker.empty()) {  // the names read are appended
    r.marker = kRuntimeMarker;
    words.emplace_back(kRuntimeMarker);
  } else {
    r.marker = marker;
  }
  return run_inner(ctx, words, flavor, depth, &r);
}

// --- GNU parallel and sem ------------------------------------------------------------------------

constexpr std::string_view kParallelValueLetters = "aCdEIjJLnNPsS";
constexpr std::string_view kParallelOptionalLetters = "eil";
// clang-format off
constexpr std::string_view kParallelValueLong[] = {
    "--arg-file", "--arg-file-sep", "--arg-sep", "--basefile", "--bf", "--block",
    "--block-size", "--blocktimeout", "--bt", "--colsep", "--compress-program", "--ctagstring",
    "--decompress-program", "--delay", "--delimiter", "--env", "--filter", "--group-by",
    "--halt", "--halt-on-error", "--header", "--id", "--joblog", "--jobs", "--limit", "--load",
    "--match", "--max-args", "--max-chars", "--max-replace-args", "--memfree", "--memsuspend",
    "--nice", "--profile", "--recend", "--recstart", "--res", "--results", "--retries",
    "--return", "--rpl", "--semaphorename", "--semaphoretimeout", "--seqreplace", "--slf",
    "--ssh", "--sshdelay", "--sshlogin", "--sshloginfile", "--st", "--tagstring", "--template",
    "--termseq", "--tf", "--timeout", "--tmpdir", "--transferfile", "--trc", "--trim", "--wd",
    "--workdir", "--extensionreplace", "--basenamereplace", "--dirnamereplace",
    "--basenameextensionreplace", "--slotreplace", "--er", "--bnr", "--dnr", "--bner"};
// clang-format on

// A replacement string of parallel: {}, {.}, {/}, {//}, {/.}, {#}, {%}, {2}, {2.}, {= perl =}.
std::size_t replacement_end(std::string_view s, std::size_t open) {
  // Returns the index just past the closing brace in two cases: the text between the braces is a
  // perl expression written {= ... =}, or it is optional digits followed only by . / # %.
  // Otherwise returns npos. "{}", "{2.}" and "{/.}" qualify; "{abc}" and "{=}" do not.
  std::size_t close = s.find('}', open + 1);
  if (close == npos) return npos;
  std::string_view inner = s.substr(open + 1, close - open - 1);
  if (inner.size() >= 2 && inner.front() == '=' && inner.back() == '=') return close + 1;
  std::size_t k = 0;
  while (k < inner.size() && inner[k] >= '0' && inner[k] <= '9') ++k;
  for (; k < inner.size(); ++k) {
    if (!has("./#%", inner[k])) return npos;
  }
  return close + 1;
}

// Every replacement string (and the -I one) replaced by `by`; false when there was none.
bool replace_tokens(std::string& script, std::string_view marker, std::string_view by) {
  // At each position the marker is tried before the brace forms, and a brace that starts no
  // replacement string is copied as text. With an empty marker, script "echo {} {.}" and by "a b"
  // become "echo a b a b", and true comes back.
  std::string out;
  bool found = false;
  for (std::size_t i = 0; i < script.size();) {
    if (!marker.empty() && std::string_view(script).substr(i).starts_with(marker)) {
      out += by;
      i += marker.size();
      found = true;
      continue;
    }
    if (script[i] == '{') {
      std::size_t end = replacement_end(script, i);
      if (end != npos) {
        out += by;
        i = end;
        found = true;
        continue;
      }
    }
    out += script[i++];
  }
  script = std::move(out);
  return found;
}

bool is_list_separator(std::string_view s) {
  return s == ":::" || s == ":::+" || s == "::::" || s == "::::+";
}

// parallel runs its command words, joined, through a shell, once per input; the ::: lists
// are those inputs, :::: files, -a files and standard input supply inputs unknown here.
void parallel(Context& ctx, Args args, bool sem, int depth) {
  // Reads options as xargs does, with -q and --quote adding quoting, then takes command words up
  // to the first ::: or :::: separator and the input lists after it. A call without a command runs
  // each listed input as a command line, and sem parses its command as it is. Fully listed inputs
  // are substituted into the command; otherwise the runtime marker stands for the inputs.
  std::string marker;
  std::string input;
  bool quote = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!is_option(a) || is_list_separator(a)) break;
    if (a.starts_with("--")) {
      const LongOption o = read_long_option(args, i, kParallelValueLong);
      if (o.name == "--arg-file" && o.value) input = *o.value;
      if (o.name == "--replace") marker = o.value ? *o.value : kRuntimeMarker;
      if (o.name == "--quote") quote = true;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      std::string_view rest = a.substr(k + 1);
      if (has(kParallelValueLetters, c)) {
        std::string_view value = rest;
        if (rest.empty() && i + 1 < args.size()) value = args[++i];
        if (c == 'I') marker = value;
        if (c == 'a') input = value;
        break;
      }
      if (has(kParallelOptionalLetters, c)) {
        if (c == 'i') marker = rest.empty() ? kRuntimeMarker : rest;
        break;
      }
      quote = quote || c == 'q';
    }
  }
  std::size_t sep = i;
  while (sep < args.size() && !is_list_separator(args[sep])) ++sep;
  Args command = args.subspan(i, sep - i);
  std::vector<std::string> operands;
  // ":::" and ":::+" lists give literal inputs; "::::" and "::::+" lists name input files, of
  // which only the first is kept. In "parallel rm ::: a b :::: list" the operands are a and b and
  // the input is list, so the inputs are not all known.
  for (std::size_t k = sep; k < args.size();) {
    const bool files = args[k].starts_with("::::");
    for (++k; k < args.size() && !is_list_separator(args[k]); ++k) {
      if (files) {
        if (input.empty()) input = args[k];
      } else {
        operands.push_back(args[k]);
      }
    }
  }
  const bool listed = sep < args.size();
  if (command.empty()) {
    // Without a command each input is a command line of its own.
    if (!sem) {
      for (const std::string& line : operands) parse_line(ctx, line, ShellFlavor::Bash, depth + 1);
    }
    return;
  }
  // With quoting, each command word stays one word when the shell reads the script; without it,
  // the words are joined and split again.
  std::string script = quote ? quoted_words(command) : joined(command);
  if (sem) {
    parse_line(ctx, script, ShellFlavor::Bash, depth + 1);
    return;
  }
  // For "parallel echo {} ::: a 'b c'" the values are "a 'b c'" and the script becomes "echo a 'b
  // c'", parsed once for all inputs together.
  if (listed && input.empty()) {  // every input is known
    std::string values = quoted_words(operands);
    if (!replace_tokens(script, marker, values)) script += ' ' + values;
    parse_line(ctx, script, ShellFlavor::Bash, depth + 1);
    return;
  }
  RuntimeOperands r;
  r.marker = kRuntimeMarker;
  r.description =
      input.empty() || input == "-" ? std::string(kStandardInput) : "files listed in " + input;
  if (!replace_tokens(script, marker, kRuntimeMarker)) script += ' ' + std::string(kRuntimeMarker);
  // The scope lasts to the end of the function, so the parse below sees r as the runtime operands.
  RuntimeScope scope(ctx, &r);
  parse_line(ctx, script, ShellFlavor::Bash, depth + 1);
}

// --- Interpreters with inline code -------------------------------------------------------------

enum class Lang : std::uint8_t { Python, Node, Perl, Ruby, Php };

struct Interpreter {
  std::string_view program;
  Lang lang;
  std::string_view code_letters;   // -c CODE, -e CODE, ...
  std::string_view value_letters;  // options whose value follows (in the cluster or next)
  std::string_view rest_letters;   // options whose value is only the rest of the cluster
  std::string_view digit_letters;  // options followed by optional digits (perl -0777, -l)
};
// clang-format off
constexpr Interpreter kInterpreters[] = {
    {"python", Lang::Python, "c", "WXm", "", ""},  {"python2", Lang::Python, "c", "WXm", "", ""},
    {"python3", Lang::Python, "c", "WXm", "", ""}, {"node", Lang::Node, "ep", "rC", "", ""},
    {"nodejs", Lang::Node, "ep", "rC", "", ""},
    {"perl", Lang::Perl, "eE", "I", "iMmxCdDF", "0l"},
    {"ruby", Lang::Ruby, "e", "ICrE", "FxKTWi", "0l"},
    {"php", Lang::Php, "rBRE", "cdfzSt", "", ""},
};
// clang-format on
constexpr std::string_view kNodeCodeLong[] = {"--eval", "--print"};

// The inline code given on the command line, joined by line feeds (perl -e a -e b).
std::optional<std::string> inline_code(const Interpreter& in, Args args) {
  // Returns nullopt when no code option appears among the leading options. Several code options
  // join in order, so "perl -e a -e b" gives a and b on separate lines. Python stops at its first
  // -c, and at -m with whatever came before. Reading also stops at "--" or at the first operand.
  std::optional<std::string> code;
  auto add = [&](std::string_view c) {
    if (code) {
      *code += '\n';
      code->append(c);
    } else {
      code = std::string(c);
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || !is_option(a)) break;
    if (a.starts_with("--")) {
      std::size_t eq = a.find('=');
      if (in.lang == Lang::Node && text::in_list(a.substr(0, eq), kNodeCodeLong)) {
        if (eq != npos) {
          add(a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          add(args[++i]);
        }
      }
      continue;
    }
    // In "node -pe CODE", p is passed over because e follows it, and e then takes the next word.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      std::string_view rest = a.substr(k + 1);
      const bool code_letter = has(in.code_letters, c);
      // node -pe CODE: -p needs no value of its own when -e follows in the cluster.
      if (code_letter && !(in.lang == Lang::Node && !rest.empty() && has("ep", rest[0]))) {
        if (!rest.empty()) {
          add(rest);
        } else if (i + 1 < args.size()) {
          add(args[++i]);
        }
        if (in.lang == Lang::Python) return code;  // what follows is the code's own argv
        break;
      }
      // A value letter ends the cluster; with nothing after it in the cluster, the next word is
      // its value and is skipped.
      if (has(in.value_letters, c)) {
        if (rest.empty()) ++i;
        if (in.lang == Lang::Python && c == 'm') return code;  // a module runs
        break;
      }
      if (has(in.rest_letters, c)) break;
      // Digits after 0 or l are part of that option, so "-0777ne" is read as -0777, n and e; a
      // hexadecimal form after "0x" is skipped as well.
      if (has(in.digit_letters, c)) {
        if (c == '0' && k + 1 < a.size() && a[k + 1] == 'x') {
          for (++k; k + 1 < a.size() && std::isxdigit(static_cast<unsigned char>(a[k + 1]));) ++k;
        }
        while (k + 1 < a.size() && a[k + 1] >= '0' && a[k + 1] <= '9') ++k;
      }
    }
  }
  return code;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads a string literal at `pos`; nullopt when none starts there. `plain` is false when the
// literal interpolates (f-strings, "$x", "#{x}", `${x}`) or does not end.
std::optional<std::string> read_literal(std::string_view s, std::size_t& pos, Lang lang,
                                        bool& plain) {
  // Python prefixes of up to two letters are read first: r turns off escape handling, and f makes
  // a { mark the literal as interpolating. Backticks open a literal only for node, and python also
  // accepts tripled quotes. When no quote follows, nullopt comes back and pos is left unchanged.
  // An unterminated literal returns what was read, with pos at the end.
  std::size_t p = pos;
  bool raw = false;
  bool format = false;
  if (lang == Lang::Python) {
    while (p < s.size() && p - pos < 2 && has("rRbBuUfF", s[p])) {
      raw = raw || s[p] == 'r' || s[p] == 'R';
      format = format || s[p] == 'f' || s[p] == 'F';
      ++p;
    }
  }
  if (p >= s.size()) return std::nullopt;
  const char q = s[p];
  const bool backtick = q == '`' && lang == Lang::Node;
  if (q != '\'' && q != '"' && !backtick) return std::nullopt;
  std::string_view close(&s[p], 1);
  if (lang == Lang::Python && s.substr(p, 3) == std::string(3, q)) close = s.substr(p, 3);
  p += close.size();
  std::string out;
  plain = true;
  for (;;) {
    if (p >= s.size()) {
      plain = false;
      break;
    }
    if (s.substr(p).starts_with(close)) {
      p += close.size();
      break;
    }
    char c = s[p];
    if (c == '\\' && p + 1 < s.size() && !raw) {
      char e = s[p + 1];
      if (q == '\'' && lang != Lang::Python && lang != Lang::Node && e != '\\' && e != '\'') {
        out += c;  // single quotes of perl, ruby and php keep other escapes as written
      } else {
        // \n and \t become a line feed and a tab; any other escaped character stands for itself,
        // so \" yields a quote.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      p += 2;
      continue;
    }
    // Each of these forms marks the literal as interpolating: { in an f-string, ${ in a template,
    // $ in a perl or php double-quoted string, @ in a perl one, and #{ in a ruby one.
    if (format && c == '{') plain = false;
    if (backtick && c == '$' && p + 1 < s.size() && s[p + 1] == '{') plain = false;
    if (q == '"' && c == '$' && (lang == Lang::Perl || lang == Lang::Php)) plain = false;
    if (q == '"' && c == '@' && lang == Lang::Perl) plain = false;
    if (q == '"' && c == '#' && lang == Lang::Ruby && p + 1 < s.size() && s[p + 1] == '{') {
      plain = false;
    }
    out += c;
    ++p;
  }
  pos = p;
  return out;
}

void skip_blanks(std::string_view s, std::size_t& p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
}

// The command handed to a call whose name ends at `p`: a literal, a list of literals, or a
// literal and a list (spawn("rm", ["-rf", x])). Nothing when the name is not called here.
enum class Handed : std::uint8_t { None, Command, Unknown };
// Blanks after the name are skipped. Python, node and php need a "(", while perl and ruby may also
// pass the argument directly when it starts with a quote, bracket, $, @ or identifier character.
// Arguments are read as comma-separated items, each a plain literal or a list of plain literals,
// until an item that is neither. A first item that is not a literal or list gives Unknown, as in
// perl's system $cmd.
Handed handed_command(std::string_view s, std::size_t p, Lang lang, std::string& command) {
  skip_blanks(s, p);
  bool paren = p < s.size() && s[p] == '(';
  if (paren) {
    ++p;
  } else if (lang == Lang::Python || lang == Lang::Node || lang == Lang::Php) {
    return Handed::None;
  } else if (p >= s.size() || !(s[p] == '\'' || s[p] == '"' || s[p] == '[' || s[p] == '$' ||
                                s[p] == '@' || ident_char(s[p]))) {
    return Handed::None;  // perl and ruby call without parentheses: system "ls"
  }
  std::vector<std::string> words;
  bool single_text = false;
  for (std::size_t item = 0;; ++item) {
    skip_blanks(s, p);
    bool plain = true;
    if (p < s.size() && s[p] == '[') {
      ++p;
      for (;;) {
        skip_blanks(s, p);
        if (p < s.size() && s[p] == ']') {
          ++p;
          break;
        }
        std::optional<std::string> w = read_literal(s, p, lang, plain);
        if (!w || !plain) return item == 0 ? Handed::Unknown : Handed::Command;
        words.push_back(std::move(*w));
        skip_blanks(s, p);
        if (p < s.size() && s[p] == ',') ++p;
      }
      single_text = false;
    } else if (std::optional<std::string> w = read_literal(s, p, lang, plain); w && plain) {
      single_text = item == 0;
      words.push_back(std::move(*w));
    } else {
      if (item == 0) return Handed::Unknown;
      break;  // options after the command (shell=True, a callback)
    }
    skip_blanks(s, p);
    if (p >= s.size() || s[p] != ',') break;
    ++p;
  }
  // Only a single literal with nothing more is taken as a whole command line, so
  // subprocess.run("ls -l", shell=True) gives "ls -l". By contrast, spawn("rm", ["-rf", "x"])
  // gives the three words quoted and joined.
  if (single_text && words.size() == 1) {
    command = std::move(words[0]);
  } else {
    command = quoted_words(words);
  }
  return Handed::Command;
}

struct CallName {
  std::string_view name;
  bool prefix;  // more identifier characters may follow (os.execvp, subprocess.check_output)
};
// A leading dot lets the name follow a module name such as os; with prefix set, os.execvp and
// subprocess.check_output match too.
constexpr CallName kPythonCalls[] = {{".system", false},
                                     {".popen", false},
                                     {".exec", true},
                                     {".spawn", true},
                                     {"subprocess.", true}};
constexpr CallName kNodeCalls[] = {{"exec", false},     {"execSync", false},
                                   {"execFile", false}, {"execFileSync", false},
                                   {"spawn", false},    {"spawnSync", false}};
constexpr CallName kPerlCalls[] = {{"system", false}, {"exec", false}};
constexpr CallName kRubyCalls[] = {{"system", false},   {"exec", false},      {"spawn", false},
                                   {"popen", false},    {"popen2", false},    {"popen3", false},
                                   {"capture2", false}, {"capture2e", false}, {"capture3", false}};
constexpr CallName kPhpCalls[] = {{"system", false},    {"exec", false},  {"shell_exec", false},
                                  {"passthru", false},  {"popen", false}, {"proc_open", false},
                                  {"pcntl_exec", false}};
// Python names that hide which function is called.
constexpr std::string_view kPythonAliases[] = {"from subprocess", "import subprocess as",
                                               "from os import", "import os as"};

// Shell-out forms without a call: `cmd` (perl, ruby, php), %x(cmd) (ruby), qx(cmd) (perl).
void quoted_commands(Context& ctx, std::string_view code, Lang lang, int depth) {
  // Backtick bodies are taken in every language this is called for. %x (ruby) and qx (perl, not
  // after an identifier character) take a delimiter: an opening bracket closes with its pair, and
  // any other character closes with itself. A body that interpolates, or one without a closing
  // delimiter, only records an unparseable reason, and an unterminated body also ends the scan. A
  // body delimited by ' is never treated as interpolating.
  auto run = [&](std::string_view body, bool interpolates) {
    if (interpolates) {
      ctx.unparseable_reason();
    } else {
      parse_line(ctx, body, ShellFlavor::Bash, depth + 1);
    }
  };
  auto interpolates = [&](std::string_view body) {
    // Ruby interpolates with #{; perl and php with $ or @.
    return lang == Lang::Ruby ? body.find("#{") != npos : body.find_first_of("$@") != npos;
  };
  for (std::size_t p = 0; p < code.size(); ++p) {
    const char c = code[p];
    if (c == '`') {
      std::size_t end = code.find('`', p + 1);
      if (end == npos) {
        ctx.unparseable_reason();
        return;
      }
      std::string_view body = code.substr(p + 1, end - p - 1);
      run(body, interpolates(body));
      p = end;
      continue;
    }
    const bool ruby_x = lang == Lang::Ruby && c == '%' && p + 1 < code.size() && code[p + 1] == 'x';
    const bool perl_qx = lang == Lang::Perl && c == 'q' && p + 1 < code.size() &&
                         code[p + 1] == 'x' && (p == 0 || !ident_char(code[p - 1]));
    if (!ruby_x && !perl_qx) continue;
    std::size_t open = p + 2;
    if (perl_qx) skip_blanks(code, open);
    // An identifier character or a space after %x or qx means no quoted command starts here.
    if (open >= code.size() || ident_char(code[open]) || code[open] == ' ') continue;
    const char o = code[open];
    const char close = o == '(' ? ')' : o == '{' ? '}' : o == '[' ? ']' : o == '<' ? '>' : o;
    std::size_t end = code.find(close, open + 1);
    if (end == npos) {
      ctx.unparseable_reason();
      return;
    }
    std::string_view body = code.substr(open + 1, end - open - 1);
    run(body, o != '\'' && interpolates(body));
    p = end;
  }
}

// Python code naming one of kPythonAliases records an unparseable reason but is still scanned,
// while node code is scanned only when it mentions child_process. Every occurrence of every call
// name is then tried as a call.
void shell_outs(Context& ctx, std::string_view code, Lang lang, int depth) {
  std::span<const CallName> calls;
  switch (lang) {
    case Lang::Python:
      calls = kPythonCalls;
      for (std::string_view alias : kPythonAliases) {
        if (code.find(alias) != npos) ctx.unparseable_reason();
      }
      break;
    case Lang::Node:
      // exec and spawn are child_process's only where it is loaded (RegExp has an exec too).
      if (code.find("child_process") == npos) return;
      calls = kNodeCalls;
      break;
    case Lang::Perl: calls = kPerlCalls; break;
    case Lang::Ruby: calls = kRubyCalls; break;
    case Lang::Php: calls = kPhpCalls; break;
  }
  if (lang == Lang::Perl || lang == Lang::Ruby || lang == Lang::Php) {
    quoted_commands(ctx, code, lang, depth);
  }
  for (const CallName& call : calls) {
    for (std::size_t at = code.find(call.name); at != npos; at = code.find(call.name, at + 1)) {
      const bool dotted = call.name[0] == '.';
      // A plain name must not continue an identifier or a $ variable, so mysystem and $system are
      // skipped in perl or php.
      if (!dotted && at > 0 && (ident_char(code[at - 1]) || code[at - 1] == '$')) continue;
      std::size_t end = at + call.name.size();
      if (call.prefix) {
        while (end < code.size() && ident_char(code[end])) ++end;
      } else if (end < code.size() && ident_char(code[end])) {
        continue;  // a longer name (execSync when looking for exec)
      }
      std::string command;
      switch (handed_command(code, end, lang, command)) {
        case Handed::None: break;
        case Handed::Unknown: ctx.unparseable_reason(); break;
        case Handed::Command: parse_line(ctx, command, ShellFlavor::Bash, depth + 1); break;
      }
    }
  }
}

// The string literals of inline code, which may name the files it opens. Where the code also
// names the home folder (process.env.HOME + '/.ssh/id_rsa', Path.home() / '.aws'), each one is
// taken inside the home folder as well.
constexpr std::size_t kMaxCodeLiterals = 256;
constexpr std::size_t kMaxLiteralBytes = 4096;
// Collects every quoted literal in the code, up to kMaxCodeLiterals of them, as operands and as
// located code literals. Empty ones and ones over kMaxLiteralBytes still count toward the limit
// but are not recorded. Literals are kept even when they interpolate. When ascii::icontains finds
// home in the code, each literal not starting with ~ is also recorded under the home folder with
// its leading slashes removed, so '/.ssh/id_rsa' also gives "~/.ssh/id_rsa".
void code_operands(Context& ctx, std::string_view code, Lang lang) {
  const bool names_home = ascii::icontains(code, "home");
  std::size_t count = 0;
  for (std::size_t p = 0; p < code.size() && count < kMaxCodeLiterals;) {
    const char c = code[p];
    if (c != '\'' && c != '"' && !(c == '`' && lang == Lang::Node)) {
      ++p;
      continue;
    }
    bool plain = true;
    std::size_t end = p;
    std::optional<std::string> literal = read_literal(code, end, lang, plain);
    if (!literal) {
      ++p;
      continue;
    }
    p = end;
    ++count;
    if (literal->empty() || literal->size() > kMaxLiteralBytes) continue;
    std::string_view rest = *literal;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (names_home && !rest.empty() && !literal->starts_with('~')) {
      ctx.push(ctx.a.operands, "~/" + std::string(rest));
      ctx.push(ctx.a.code_literals, ctx.located("~/" + std::string(rest)));
    }
    ctx.push(ctx.a.operands, *literal);
    ctx.push(ctx.a.code_literals, ctx.located(*literal));
  }
}

// Only exact program names from kInterpreters match, so python3.12 is not found.
const Interpreter* interpreter(std::string_view program) {
  for (const Interpreter& in : kInterpreters) {
    if (in.program == program) return &in;
  }
  return nullptr;
}

}  // namespace

// True for a listed interpreter with a code option, even when the code is empty.
bool has_inline_code(std::string_view program, Args args) {
  const Interpreter* in = interpreter(program);
  return in && inline_code(*in, args).has_value();
}

// Returns true when the program is handled here, even when no inner command or code is found, and
// false for any other program. effective is set only by xargs and by busybox or toybox with an
// applet.
bool classify_runner(Context& ctx, std::string_view program, Args args, ShellFlavor flavor,
                     int depth, std::string& effective) {
  if (program == "find") {
    find_exec(ctx, args, flavor, depth);
    return true;
  }
  if (program == "xargs") {
    effective = xargs(ctx, args, flavor, depth);
    return true;
  }
  if (program == "parallel" || program == "sem") {
    parallel(ctx, args, program == "sem", depth);
    return true;
  }
  if (program == "busybox" || program == "toybox") {
    if (!args.empty() && !is_option(args[0])) {
      // The applet runs with the current runtime operands, so busybox under xargs still sees the
      // names xargs supplies. An option in first place, as in busybox --list, runs nothing.
      effective = run_inner(ctx, args, flavor, depth, ctx.runtime);
    }
    return true;
  }
  if (const Interpreter* in = interpreter(program)) {
    if (std::optional<std::string> code = inline_code(*in, args)) {
      shell_outs(ctx, *code, in->lang, depth);
      code_operands(ctx, *code, in->lang);
    }
    return true;
  }
  return false;
}

}  // namespace mirq::shell::detail
