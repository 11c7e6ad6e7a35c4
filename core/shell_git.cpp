// What git's subcommands do: reach a remote, or discard commits, changes, branches and stashes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;

// Global options before the subcommand that take the next argument as their value.
constexpr std::string_view kGitValueOptions[] = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};

// Returns the index of the first word that starts_with_dash rejects, taken as the subcommand; a
// global option listed in kGitValueOptions also skips the word after it. For "-C repo -c a=b push"
// the loop skips indexes 0 to 3 and returns 4. When every word is an option, or a value option
// comes last, npos comes back and callers treat the line as having no subcommand.
std::size_t git_subcommand(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!starts_with_dash(a)) return i;
    if (text::in_list(a, kGitValueOptions)) ++i;
  }
  return std::string_view::npos;
}

// git branch -D, -d, --delete, and clusters holding either letter (-Dv); -u takes a value.
bool branch_deletes(Args args) {
  // Reads the arguments after "branch" up to a "--". Long options other than --delete are passed
  // over. A short cluster is read letter by letter until d or D, which is a deletion, or u, whose
  // value fills the rest of the cluster. So "-ud" names an upstream and is no deletion, while
  // "-vD" is one.
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--delete") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (char c : arg.substr(1)) {
      if (c == 'd' || c == 'D') return true;
      if (c == 'u') break;
    }
  }
  return false;
}

// git checkout REV PATH..., or paths from a file, or a path no branch can be named (".").
bool checkout_paths(Args args) {
  // Counts the operands that are not options. With two or more, the first is a revision and the
  // rest are paths, so "checkout main a.txt" gives 2 and true while "checkout main" gives 1 and
  // false. A pathspec file, or an operand that can only be a path (".", "./x", ":/x"), decides at
  // once.
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.starts_with("--pathspec-from-file")) return true;
    if (arg == "-b" || arg == "-B" || arg == "--orphan" || arg == "--conflict") {
      ++i;  // a branch name or style, not a path
      continue;
    }
    if (starts_with_dash(arg)) continue;
    if (arg == "." || arg.starts_with("./") || arg.starts_with(":/")) return true;
    ++operands;
  }
  return operands >= 2;
}

// git restore rewrites the working tree unless only the index is restored (--staged alone).
bool restore_discards(Args args) {
  // The result needs a path (an operand or a pathspec file) and a target that includes the working
  // tree. "restore a.txt" and "restore --staged --worktree a.txt" give true; "restore --staged
  // a.txt" and a bare "restore --worktree" give false.
  bool staged = false;
  bool worktree = false;
  bool paths = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-s" || arg == "--source") {
      ++i;
      continue;
    }
    if (arg == "--staged") {
      staged = true;
    } else if (arg == "--worktree") {
      worktree = true;
    } else if (arg.starts_with("--pathspec-from-file")) {
      paths = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // Short clusters such as -SW set both flags; a letter after s belongs to the source name,
      // not to the options.
      for (char c : arg.substr(1)) {
        if (c == 's') break;  // -s takes the rest as the source
        staged = staged || c == 'S';
        worktree = worktree || c == 'W';
      }
    } else if (!starts_with_dash(arg)) {
      paths = true;
    }
  }
  return paths && (worktree || !staged);
}

}  // namespace

// Marks the analysis as network or destructive and records a reason for each mark. Verbs are
// compared in lower case, and the lowered words are sliced at the subcommand index found in args,
// so all_lowered must hold the same words as args in the same order.
void classify_git(Context& ctx, Args args, const std::vector<std::string>& all_lowered) {
  ShellAnalysis& a = ctx.a;
  auto discards = [&](const std::string& reason) {
    a.destructive = true;
    ctx.reason("destructive", reason);
  };
  std::size_t sub = git_subcommand(args);
  if (sub == std::string_view::npos) return;
  // Only the subcommand and its own arguments are tested, so "git -C foo clean -n" is no clean -f.
  std::vector<std::string> lowered(all_lowered.begin() + static_cast<std::ptrdiff_t>(sub),
                                   all_lowered.end());
  std::string joined = join(lowered);
  const std::string& verb = lowered[0];
  if (verb == "push") {
    a.network = true;
    ctx.reason("network", "Pushes commits to a remote");
    // The joined-text test also matches longer forms such as --force-if-includes; -f counts only
    // as a whole word.
    if (text::contains(joined, "--force") || any_equals(lowered, "-f") ||
        text::contains(joined, "--force-with-lease")) {
      a.destructive = true;
      ctx.reason("destructive", "Force-pushes, which can overwrite remote history");
    }
  } else if (verb == "pull" || verb == "clone" || verb == "fetch" || verb == "remote") {
    a.network = true;
    ctx.reason("network", "Contacts a git remote");
  } else if (verb == "reset") {
    if (text::contains(joined, "--hard")) {
      a.destructive = true;
      ctx.reason("destructive", "Discards uncommitted changes (git reset --hard)");
    }
  } else if (verb == "clean") {
    bool force = false;
    for (const std::string& l : lowered) {
      // Every word from "clean" on is tested, and any word containing an f counts, so -df, -xdf
      // and --force all set it.
      force = force || l.starts_with("-f") || l == "-fd" || l == "-fdx" || text::contains(l, "f");
    }
    if (force) {
      a.destructive = true;
      ctx.reason("destructive", "Deletes untracked files (git clean)");
    }
  } else if (verb == "branch") {
    if (branch_deletes(args.subspan(sub + 1))) discards("Force-deletes a branch");
  } else if (verb == "checkout") {
    if (any_equals(lowered, "--")) {
      discards("Discards changes to files (git checkout --)");
    } else if (any_equals(lowered, "-f") || any_equals(lowered, "--force")) {
      discards("Discards uncommitted changes (git checkout --force)");
    } else if (checkout_paths(args.subspan(sub + 1))) {
      discards("Discards changes to files (git checkout)");
    }
  } else if (verb == "restore") {
    if (restore_discards(args.subspan(sub + 1)))
      discards("Discards changes to files (git restore)");
  } else if (verb == "switch") {
    if (any_equals(lowered, "-f") || any_equals(lowered, "--force") ||
        any_equals(lowered, "--discard-changes")) {
      discards("Discards uncommitted changes (git switch --discard-changes)");
    }
  } else if (verb == "stash") {
    if (lowered.size() > 1 && (lowered[1] == "drop" || lowered[1] == "clear")) {
      discards("Discards stashed changes (git stash " + lowered[1] + ")");
    }
  } else if (verb == "worktree") {
    if (lowered.size() > 1 && lowered[1] == "remove" &&
        (any_equals(lowered, "-f") || any_equals(lowered, "--force"))) {
      discards("Discards uncommitted changes (git worktree remove --force)");
    }
  }
  // This is checked apart from the chain above, so "reset --hard --merge" records both reasons.
  if (verb == "reset" && any_equals(lowered, "--merge")) {
    discards("Discards uncommitted changes (git reset --merge)");
  }
}

// Returns true for add, rm, check-ignore and ls-files unless the names come from a pathspec file.
// Option parsing stops at "--", and the verb is compared as typed, not lowered. Only an rm that
// touches the working tree (no --cached, -n or --dry-run) records its paths as deletions.
bool git_index_paths(Context& ctx, Args args) {
  const std::size_t sub = git_subcommand(args);
  if (sub == std::string_view::npos) return false;
  const std::string_view verb = args[sub];
  if (verb != "add" && verb != "rm" && verb != "check-ignore" && verb != "ls-files") return false;
  std::vector<std::string_view> paths;
  bool cached = false;
  bool dry_run = false;
  bool options = true;
  for (std::size_t i = sub + 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && starts_with_dash(arg)) {
      if (arg.starts_with("--pathspec-from-file")) return false;  // names read from a file
      cached = cached || arg == "--cached";
      dry_run = dry_run || arg == "-n" || arg == "--dry-run";
    } else {
      paths.push_back(arg);
    }
  }
  if (verb == "rm" && !cached && !dry_run) {
    // git -C DIR reads its paths from DIR.
    std::string dir;
    // Each -C before the subcommand builds on the previous one unless it is absolute or
    // home-relative, so "-C a -C b rm x" records "a/b/x". A path starting with /, ~ or $ is
    // recorded unchanged.
    for (std::size_t i = 0; i + 1 < sub; ++i) {
      if (args[i] != "-C") continue;
      const std::string& d = args[++i];
      dir = d.starts_with('/') || d.starts_with('~') || dir.empty() ? d : dir + "/" + d;
    }
    for (std::string_view p : paths) {
      const bool relative = !p.starts_with('/') && !p.starts_with('~') && !p.starts_with('$');
      ctx.push(ctx.a.deletes,
               dir.empty() || !relative ? std::string(p) : dir + "/" + std::string(p));
    }
  }
  return true;
}

}  // namespace mirq::shell::detail
