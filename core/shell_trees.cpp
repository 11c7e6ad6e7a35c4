// Recursive readers and writers: grep -r, rg, tar, zip, unzip, 7z, cpio, cp -r, rsync and find
// reach every file below the folders they are given, so a protected file there is reached too.
// And the editors that write the files they are given without a redirection.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;
constexpr auto npos = std::string_view::npos;

// True for a dash followed by anything but a second dash, so "-rf" counts while "--recursive", "-"
// and "--" do not.
bool short_cluster(std::string_view a) { return a.size() >= 2 && a[0] == '-' && a[1] != '-'; }

// A short option cluster holds `letter` before any letter that takes a value.
bool cluster_has(std::string_view a, char letter, std::string_view value_letters) {
  // Scanning stops at the first value-taking letter because the rest of the cluster is that
  // option's value; with grep's letters, "-er" gives the pattern "r" and so holds no 'r' option.
  if (!short_cluster(a)) return false;
  for (std::size_t k = 1; k < a.size(); ++k) {
    if (a[k] == letter) return true;
    if (value_letters.find(a[k]) != npos) return false;
  }
  return false;
}

// "name=value" or "name value" of a long option at args[i]; advances i past a separate value.
std::optional<std::string_view> long_value(Args args, std::size_t& i, std::string_view name) {
  std::string_view a = args[i];
  // The separate form moves i onto the value so the caller's loop skips it; when the name is the
  // last word there is no value, i is left alone and nullopt is returned.
  if (a == name) {
    if (i + 1 < args.size()) return std::string_view(args[++i]);
    return std::nullopt;
  }
  // The '=' must follow the name directly, so "--directoryX=a" does not match "--directory".
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string under(std::string_view dir, std::string_view path) {
  // An empty folder, an empty path, or a path that is absolute or starts at the home folder is
  // returned as it is. Otherwise the two are joined with one slash: under("out", "a/b") and
  // under("out/", "a/b") both give "out/a/b", while under("out", "/etc") gives "/etc".
  if (dir.empty() || path.empty() || path[0] == '/' || path[0] == '~' ||
      path.starts_with("$HOME") || path.starts_with("${HOME}")) {
    return std::string(path);
  }
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out.append(path);
  return out;
}

// Records a folder whose whole tree the program reads, after passing it through ctx.located;
// tree_write does the same for a tree that is written.
void tree_read(Context& ctx, std::string_view path) {
  ctx.push(ctx.a.tree_reads, ctx.located(path));
}
void tree_write(Context& ctx, std::string_view path) {
  ctx.push(ctx.a.tree_writes, ctx.located(path));
}

// --- grep and its kin ------------------------------------------------------------------------

constexpr std::string_view kGreps[] = {"grep", "egrep", "fgrep"};
// These search recursively without being asked, so greps receives always=true for them.
constexpr std::string_view kAlwaysRecursive[] = {"rg", "ag", "ack", "ack-grep"};
// Short letters that take a value; a cluster is not read past them.
constexpr std::string_view kGrepValueLetters = "efmABCdDX";
constexpr std::string_view kGrepValueLong[] = {"--regexp",        "--file",           "--max-count",
                                               "--after-context", "--before-context", "--context",
                                               "--type",          "--glob",           "--type-not"};

// Words after "--" are operands, so a later "-r" there is a file name and not a flag. "-ir" is
// recursive; "-er" is not, because its r is the pattern.
bool grep_recursive(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a == "--recursive" || a == "--dereference-recursive" || a == "--directories=recurse") {
      return true;
    }
    if ((a == "-d" || a == "--directories") && i + 1 < args.size() && args[i + 1] == "recurse") {
      return true;
    }
    if (a == "-drecurse") return true;
    if (cluster_has(a, 'r', kGrepValueLetters) || cluster_has(a, 'R', kGrepValueLetters)) {
      return true;
    }
  }
  return false;
}

// The words that are not options or their values: the pattern (unless -e or -f gave it) and the
// paths searched.
std::vector<std::string_view> grep_words(Args args, bool& pattern_given) {
  std::vector<std::string_view> out;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "-" names standard input and is kept as an operand like any plain word.
    if (ended || a.empty() || a[0] != '-' || a == "-") {
      out.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    if (a.starts_with("--")) {
      // A long option not in the list, such as --color=auto, is skipped without taking the next
      // word.
      for (std::string_view name : kGrepValueLong) {
        if (a == name) {
          ++i;
          if (name == "--regexp" || name == "--file") pattern_given = true;
          break;
        }
        if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
          if (name == "--regexp" || name == "--file") pattern_given = true;
          break;
        }
      }
      continue;
    }
    // The first value letter ends the cluster. When it is the cluster's last character the next
    // word is its value ("-nA" "3"); otherwise the value is the rest of the cluster ("-A3").
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (kGrepValueLetters.find(a[k]) == npos) continue;
      if (a[k] == 'e' || a[k] == 'f') pattern_given = true;
      if (k + 1 == a.size()) ++i;  // the value is the next word
      break;
    }
  }
  return out;
}

void greps(Context& ctx, Args args, bool always) {
  if (!always && !grep_recursive(args)) return;
  bool pattern_given = false;
  std::vector<std::string_view> words = grep_words(args, pattern_given);
  // Without -e or -f the first word is the pattern and not a path. "grep -r foo src lib" gives the
  // words foo, src and lib, and reads src and lib.
  const std::size_t first = pattern_given ? 0 : 1;
  // No path given means the search starts in the working folder: "rg foo" has one word, which is
  // the pattern, so "." is read.
  if (words.size() <= first) {
    tree_read(ctx, ".");  // the working folder is searched
    return;
  }
  for (std::size_t i = first; i < words.size(); ++i) tree_read(ctx, words[i]);
}

// --- tar and bsdtar ----------------------------------------------------------------------------

constexpr std::string_view kTars[] = {"tar", "bsdtar", "gtar"};
constexpr std::string_view kTarValueLetters = "fCTXbKNgVHIL";

void tars(Context& ctx, Args args) {
  bool create = false;
  bool extract = false;
  // A relative -C is taken from the previous one, so "-C a -C b" leaves "a/b"; an absolute one
  // replaces it.
  std::string dir;  // the latest -C
  std::vector<std::string> reads;
  auto mode_letter = [&](char c) {
    if (c == 'c' || c == 'r' || c == 'u') create = true;
    if (c == 'x') extract = true;
  };
  // Old style ("cf FILE"): the values follow the cluster in order. With a dash, a value letter
  // takes the rest of the cluster or the next word.
  auto cluster = [&](std::string_view letters, std::size_t& i, bool old_style) {
    // In old style each value letter takes the next unused word in order. For "cfC out.tar dir", f
    // takes out.tar and C takes dir, then i moves past both.
    std::size_t pending = 0;
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const char c = letters[k];
      mode_letter(c);
      if (kTarValueLetters.find(c) == npos) continue;
      std::string_view value;
      if (old_style) {
        ++pending;
        if (i + pending < args.size()) value = args[i + pending];
        if (c == 'C') dir = under(dir, value);
        continue;
      }
      // With a dash, "-Cdir" takes "dir" from the cluster and "-C dir" takes the next word; either
      // way the cluster ends there.
      if (k + 1 < letters.size()) {
        value = letters.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (c == 'C') dir = under(dir, value);
      break;
    }
    i += pending;
  };
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Only the first word may be a cluster without a dash ("tar cf x.tar src").
    if (i == 0 && !a.empty() && a[0] != '-') {
      cluster(a, i, true);
      continue;
    }
    // An operand is placed under the -C in force when it is read, so argument order decides its
    // folder.
    if (ended || a.empty() || a[0] != '-') {
      reads.push_back(under(dir, a));
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    if (a.starts_with("--")) {
      if (a == "--create" || a == "--append" || a == "--update") create = true;
      if (a == "--extract" || a == "--get") extract = true;
      if (std::optional<std::string_view> d = long_value(args, i, "--directory")) {
        dir = under(dir, *d);
      } else {
        // These options take a separate word that must not be counted as an operand; their "="
        // forms are a single word and need nothing.
        for (std::string_view name : {"--file", "--files-from", "--exclude-from"}) {
          if (a == name) {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    cluster(a.substr(1), i, false);
  }
  // Only create, append and update read their operands. Extraction writes the target folder as a
  // whole because the archive's contents are unknown here: "tar -xf a.tar -C out" writes "out".
  if (create) {
    for (const std::string& r : reads) tree_read(ctx, r);
  }
  if (extract) tree_write(ctx, dir.empty() ? std::string_view(".") : std::string_view(dir));
}

// --- zip, unzip, 7z, cpio
// -------------------------------------------------------------------------

void zip(Context& ctx, Args args) {
  bool recursive = false;
  std::vector<std::string_view> words;
  for (std::string_view a : args) {
    // The letters b, n, t, x and i take values, so an r after them in a cluster is part of a
    // value.
    if (a == "--recurse-paths" || cluster_has(a, 'r', "bntxi") || cluster_has(a, 'R', "bntxi")) {
      recursive = true;
    }
    if (!a.empty() && a[0] != '-') words.push_back(a);
  }
  if (!recursive) return;
  // The first plain word is the archive: "zip -r out.zip src docs" reads src and docs.
  for (std::size_t i = 1; i < words.size(); ++i) tree_read(ctx, words[i]);  // after the archive
}

void unzip(Context& ctx, Args args) {
  std::string_view dest = ".";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d" && i + 1 < args.size()) dest = args[++i];
    // Listing, testing, piping and info modes extract nothing, so nothing is recorded.
    if (args[i] == "-l" || args[i] == "-t" || args[i] == "-p" || args[i] == "-Z")
      return;  // no files
  }
  tree_write(ctx, dest);
}

void seven_zip(Context& ctx, Args args) {
  std::string_view command;
  std::string_view out = ".";
  std::vector<std::string_view> words;
  for (std::string_view a : args) {
    // 7z takes its output folder attached to -o ("-oout"); otherwise extraction goes to the
    // working folder.
    if (a.starts_with("-o") && a.size() > 2) out = a.substr(2);
    if (a.empty() || a[0] == '-') continue;
    if (command.empty()) {
      command = a;
    } else {
      words.push_back(a);
    }
  }
  // The first plain word is the command. x and e write the output folder; a and u read every word
  // after the archive, so "7z a b.7z src" reads src.
  if (command == "x" || command == "e") tree_write(ctx, out);
  if (command == "a" || command == "u") {
    for (std::size_t i = 1; i < words.size(); ++i) tree_read(ctx, words[i]);
  }
}

void cpio(Context& ctx, Args args) {
  std::vector<std::string_view> words;
  bool in = false;
  bool pass = false;
  for (std::string_view a : args) {
    // With no value letters the whole cluster is scanned, so "-idv" counts as extract and "-pdm"
    // as pass-through.
    if (a == "--extract" || cluster_has(a, 'i', "")) in = true;
    if (a == "--pass-through" || cluster_has(a, 'p', "")) pass = true;
    if (!a.empty() && a[0] != '-') words.push_back(a);
  }
  if (in) tree_write(ctx, ".");
  if (pass) {
    // In pass-through mode every plain word is taken as a destination folder that receives files.
    for (std::string_view w : words) tree_write(ctx, w);
  }
}

// --- cp -r and rsync
// -------------------------------------------------------------------------------

void recursive_copies(Context& ctx, std::string_view program, Args args) {
  const bool rsync = program == "rsync";
  // cp recurses with r, R or a; rsync with r or a. Their value letters (t and S for cp; e, B, f
  // and T for rsync) end a cluster.
  const std::string_view letters = rsync ? "ra" : "rRa";
  bool recursive = false;
  std::optional<std::string_view> target;
  std::vector<std::string_view> operands;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (ended || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    if (a == "--recursive" || a == "--archive") recursive = true;
    if (!rsync) {
      // cp's destination may be given with --target-directory, "-t DIR" or "-tDIR"; -S takes a
      // suffix word, which is skipped.
      if (std::optional<std::string_view> t = long_value(args, i, "--target-directory")) {
        target = t;
      } else if ((a == "-t" || a == "-S") && i + 1 < args.size()) {
        if (a == "-t") target = args[i + 1];
        ++i;
      } else if (a.starts_with("-t") && a.size() > 2 && short_cluster(a)) {
        target = a.substr(2);
      }
    }
    if (short_cluster(a)) {
      for (char c : letters) {
        if (cluster_has(a, c, rsync ? "eBfT" : "tS")) recursive = true;
      }
    }
  }
  if (!recursive) return;
  // Without -t the last operand is the destination: "cp -r a b dest" reads a and b and writes
  // dest. With fewer than two operands there is no destination, and nothing is recorded.
  if (!target) {
    if (operands.size() < 2) return;
    target = operands.back();
    operands.pop_back();
  }
  for (std::string_view s : operands) tree_read(ctx, s);
  tree_write(ctx, *target);
}

// --- find
// ------------------------------------------------------------------------------------------

constexpr std::string_view kFindActions[] = {"-exec", "-execdir", "-ok", "-okdir"};

void find(Context& ctx, Args args, bool piped_to_runner) {
  std::vector<std::string_view> roots;
  bool runs = false;
  bool deletes = false;
  std::size_t i = 0;
  // -H, -L, -P and -D/-O come before the roots.
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-H" || a == "-L" || a == "-P") continue;
    // -D takes the next word; -O carries its level attached ("-O3"), hence the length limit of
    // three.
    if ((a == "-D" || a.starts_with("-O")) && a.size() <= 3) {
      if (a == "-D") ++i;
      continue;
    }
    break;
  }
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The roots end at the first word of the expression: an option, "(", "!" or ",".
    if (a.empty() || a[0] == '-' || a == "(" || a == "!" || a == ",") break;
    roots.push_back(a);
  }
  for (; i < args.size(); ++i) {
    if (text::in_list(args[i], kFindActions)) runs = true;
    if (args[i] == "-delete") deletes = true;
  }
  // A find that only prints names reaches no file contents and records nothing.
  if (!runs && !deletes && !piped_to_runner) return;
  if (roots.empty()) roots.push_back(".");
  for (std::string_view r : roots) {
    // "find src -exec ..." reads and writes src; "find . -delete" only writes; output piped to a
    // runner only reads the roots.
    if (runs || piped_to_runner) tree_read(ctx, r);
    if (runs || deletes) tree_write(ctx, r);
  }
}

// --- Editors
// ---------------------------------------------------------------------------------------

constexpr std::string_view kVims[] = {"ex", "vi", "vim", "nvim", "vim.basic", "vim.tiny"};
constexpr std::string_view kVimValueLetters = "cSuiTwWUtq";
constexpr std::string_view kAwks[] = {"awk", "gawk"};
constexpr std::string_view kAwkValueLetters = "fvFiEeWl";
constexpr std::string_view kPatchValueLetters = "ioBdDFpVYzrg";

// Unlike tree_write, the path is pushed onto writes as given, without ctx.located.
void write(Context& ctx, std::string_view path) { ctx.push(ctx.a.writes, path); }

// vim -es, ex: every file named is opened for editing and may be saved.
void vims(Context& ctx, Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A "+" word is an editor command, not a file.
    if (a.starts_with('+')) continue;
    if (short_cluster(a)) {
      // Only the cluster's last letter can take the next word: "-c" "cmd" skips cmd, while in
      // "-cS" only the S is checked.
      if (kVimValueLetters.find(a.back()) != npos && i + 1 < args.size()) ++i;
      continue;
    }
    if (a.starts_with("--") || a == "-") continue;
    // Every remaining word is counted as written, whether or not the editor is in batch mode.
    write(ctx, a);
  }
}

// gawk's in-place extension rewrites every file it reads.
void awks(Context& ctx, Args args) {
  bool in_place = false;
  bool program_given = false;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-iinplace" || a == "--include=inplace") in_place = true;
    if ((a == "-i" || a == "--include") && i + 1 < args.size() && args[i + 1] == "inplace") {
      in_place = true;
    }
    if (short_cluster(a)) {
      // Only the cluster's first letter is checked. It takes the next word only when it stands
      // alone ("-f" "prog.awk"), since "-fprog.awk" carries its value.
      const char c = a[1];
      if (c == 'f' || c == 'e') program_given = true;
      if (kAwkValueLetters.find(c) != npos && a.size() == 2) ++i;
      continue;
    }
    if (a.starts_with("--")) {
      if (a.starts_with("--file") || a.starts_with("--source")) program_given = true;
      continue;
    }
    words.push_back(a);
  }
  if (!in_place) return;
  // Without -f or -e the first word is the program text. "gawk -i inplace '{...}' a.txt b=1 c.txt"
  // writes a.txt and c.txt.
  for (std::size_t i = program_given ? 0 : 1; i < words.size(); ++i) {
    if (words[i].find('=') == npos) write(ctx, words[i]);  // not a var=value operand
  }
}

// patch FILE changes FILE; without one it changes the files its patch names, below -d's folder.
void patches(Context& ctx, Args args) {
  std::optional<std::string_view> dir;
  bool named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (short_cluster(a)) {
      const char c = a[1];
      // The value is the rest of the cluster ("-dsrc") or else the next word ("-d" "src").
      if (kPatchValueLetters.find(c) == npos) continue;
      std::string_view value = a.substr(2);
      if (value.empty() && i + 1 < args.size()) value = args[++i];
      if (c == 'o') write(ctx, value);
      if (c == 'd') dir = value;
      continue;
    }
    if (std::optional<std::string_view> o = long_value(args, i, "--output")) {
      write(ctx, *o);
    } else if (std::optional<std::string_view> d = long_value(args, i, "--directory")) {
      dir = d;
    } else if (!a.starts_with('-') && !named) {
      named = true;  // the file to change; a second operand is the patch
      write(ctx, under(dir ? *dir : std::string_view(), a));
    }
  }
  // The files named inside the patch are unknown here, so the whole -d folder, or the working
  // folder, counts as written.
  if (!named) tree_write(ctx, dir ? *dir : std::string_view("."));
}

}  // namespace

std::optional<std::string> Context::expanded(std::string_view path) const {
  // Returns nullopt when nothing was substituted, including when there are no values or no '$', so
  // callers can keep the path as it was.
  if (values.empty() || path.find('$') == npos) return std::nullopt;
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    // A name runs over letters, digits and underscores; the braced form needs a closing '}' right
    // after the name.
    const bool braced = i + 1 < path.size() && path[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < path.size() &&
           (std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_')) {
      ++end;
    }
    const std::string_view name = path.substr(start, end - start);
    const bool closed = !braced || (end < path.size() && path[end] == '}');
    const std::pair<std::string, std::string>* found = nullptr;
    // The loop does not stop at the first match, so the last pair with the name wins and a later
    // assignment overrides an earlier one.
    for (const auto& v : values) {
      if (v.first == name) found = &v;
    }
    // An unknown, empty or unclosed reference keeps its '$' and scanning resumes at the next
    // character, so "$X/a" stays "$X/a" when X has no value.
    if (name.empty() || !closed || !found) {
      out += path[i++];
      continue;
    }
    out += found->second;
    changed = true;
    // With HOME=/h, "${HOME}/x" becomes "/h/x": i moves past the name and its '}'.
    i = end + (braced ? 1 : 0);
  }
  if (!changed) return std::nullopt;
  return out;
}

// Each program name is checked on its own; piped_to_runner matters only to find.
void classify_trees(Context& ctx, std::string_view program, Args args, bool piped_to_runner) {
  if (text::in_list(program, kGreps)) greps(ctx, args, false);
  if (text::in_list(program, kAlwaysRecursive)) greps(ctx, args, true);
  if (text::in_list(program, kTars)) tars(ctx, args);
  if (program == "zip") zip(ctx, args);
  if (program == "unzip") unzip(ctx, args);
  if (program == "7z" || program == "7za" || program == "7zz") seven_zip(ctx, args);
  if (program == "cpio") cpio(ctx, args);
  if (program == "cp" || program == "rsync") recursive_copies(ctx, program, args);
  if (program == "find") find(ctx, args, piped_to_runner);
}

void classify_editors(Context& ctx, std::string_view program, Args args) {
  if (text::in_list(program, kVims)) vims(ctx, args);
  if (text::in_list(program, kAwks)) awks(ctx, args);
  if (program == "patch") patches(ctx, args);
  // sponge writes each file it names (words not starting with '-') with what it collects from
  // standard input.
  if (program == "sponge") {
    for (std::string_view a : args) {
      if (!a.starts_with('-')) write(ctx, a);
    }
  }
}

}  // namespace mirq::shell::detail
