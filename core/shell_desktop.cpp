// What commands do to the desktop session the agent shares with Mirq: the numeric targets of
// kills, X clients that close windows or send synthetic input, and session-bus clients. Whether
// a number is one of Mirq's processes or windows only the caller can tell; what the words
// themselves show (a title pattern matching Mirq's windows, Mirq's keys, its tray item's object
// path) is decided here.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/regex.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;

// Mirq's windows as the X server shows them: the island's and the settings window's titles, and
// the WM_CLASS GTK gives the program "mirq" (instance "mirq", class "Mirq").
constexpr std::array<std::string_view, 2> kMirqTitles = {"Mirq", "Settings \u2014 Mirq"};
constexpr std::array<std::string_view, 2> kMirqClasses = {"mirq", "Mirq"};
constexpr std::string_view kMirqWmClass = "mirq.Mirq";  // as wmctrl -x shows it
// The tray item's objects on the session bus (the menu is at ".../Menu").
constexpr std::string_view kMirqBusPath = "/org/ayatana/NotificationItem/mirq";
// A StatusNotifierItem's well-known name carries its owner's pid.
constexpr std::string_view kItemNamePrefix = "org.kde.StatusNotifierItem-";

constexpr std::string_view kCloses = "Closes or kills windows on your desktop";
constexpr std::string_view kInput = "Sends synthetic keyboard or mouse input to your desktop";
constexpr std::string_view kChanges = "Moves, hides or raises windows on your desktop";
constexpr std::string_view kCaptures = "Captures what your screen shows";
constexpr std::string_view kBusCall = "Calls a service on your session bus";
constexpr std::string_view kBusWatch = "Watches the messages on your session bus";

// clang-format off
constexpr std::string_view kXdoCloses[] = {"windowkill", "windowclose", "windowquit"};
constexpr std::string_view kXdoInput[] = {
    "key", "keydown", "keyup", "type", "mousemove", "mousemove_relative", "click", "mousedown",
    "mouseup"};
constexpr std::string_view kXdoChanges[] = {
    "windowactivate", "windowfocus", "windowraise", "windowmap", "windowunmap", "windowminimize",
    "windowmove", "windowsize", "windowreparent", "windowstate", "set_window", "set_desktop",
    "set_desktop_for_window", "set_num_desktops", "set_desktop_viewport", "behave", "exec"};
constexpr std::string_view kXdoQueries[] = {
    "search", "getactivewindow", "getwindowfocus", "getwindowname", "getwindowclassname",
    "getwindowpid", "getwindowgeometry", "getmouselocation", "getdisplaygeometry", "get_desktop",
    "get_num_desktops", "get_desktop_viewport", "get_desktop_for_window", "selectwindow", "sleep",
    "version", "help"};
// The window commands whose first operand, when it is a number, is the window they act on.
constexpr std::string_view kXdoWindowFirst[] = {
    "windowkill", "windowclose", "windowquit", "windowactivate", "windowfocus", "windowraise",
    "windowmap", "windowunmap", "windowminimize"};
constexpr std::string_view kXdoSearchValues[] = {"--pid", "--limit", "--desktop", "--screen",
                                                 "--maxdepth"};
constexpr std::string_view kXdoValues[] = {"--window", "--delay", "--repeat", "--repeat-delay",
                                           "--button", "--screen", "--desktop", "--file",
                                           "--terminator", "--args"};
// Screenshot and screen-recording programs: what Mirq shows (a revealed vault value) is on the
// screen they read.
constexpr std::string_view kScreenCapture[] = {
    "xwd", "import", "scrot", "maim", "gnome-screenshot", "xfce4-screenshooter", "spectacle",
    "flameshot", "grim", "shutter", "ksnip", "deepin-screenshot", "simplescreenrecorder",
    "recordmydesktop", "peek", "obs"};
// clang-format on

bool is_number(std::string_view s) { return !s.empty() && all_digits(s); }

bool is_window_id(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (char c : s.substr(2)) {
      if (!ascii::is_hex_digit(c)) return false;
    }
    return true;
  }
  return is_number(s);
}

// A word whose value is known only when the command runs.
bool runtime_word(const Context& ctx, std::string_view s) {
  return s.empty() || text::contains(s, "$") || text::contains(s, "`") || ctx.runtime_operand(s);
}

std::string_view after_equals(std::string_view s) {
  const std::size_t eq = s.find('=');
  return eq == std::string_view::npos ? s : s.substr(eq + 1);
}

// xdotool's search reads its pattern as a case-insensitive regular expression over titles and
// classes; one that does not compile is taken to match (xdotool would refuse it, but "unknown"
// must not pass for "not Mirq").
bool pattern_names_mirq(std::string_view pattern) {
  std::optional<regex::Regex> re = regex::try_compile("(?i)(?:" + std::string(pattern) + ")");
  if (!re) return true;
  for (const auto* names : {&kMirqTitles, &kMirqClasses}) {
    for (std::string_view name : *names) {
      if (re->find_from(name, 0)) return true;
    }
  }
  return false;
}

// wmctrl's window argument: a case-insensitive part of a title, the whole title with -F, the
// WM_CLASS with -x.
bool wmctrl_names_mirq(std::string_view win, bool full, bool wm_class) {
  if (wm_class) return full ? win == kMirqWmClass : ascii::icontains(kMirqWmClass, win);
  for (std::string_view name : kMirqTitles) {
    if (full ? win == name : ascii::icontains(name, win)) return true;
  }
  return false;
}

// ---- keys ----

enum Mod : unsigned { kCtrl = 1, kAlt = 2 };

unsigned modifier_of(std::string_view key) {
  const std::string k = ascii::lower(key);
  if (k == "ctrl" || k == "control" || k == "control_l" || k == "control_r" || k == "ctrl_l" ||
      k == "ctrl_r") {
    return kCtrl;
  }
  if (k == "alt" || k == "alt_l" || k == "alt_r" || k == "meta" || k == "meta_l" || k == "meta_r") {
    return kAlt;
  }
  return 0;
}

// Mirq's global shortcuts are Ctrl+Alt+M and Ctrl+Alt+U; extra modifiers are not trusted to
// keep a press from reaching them.
bool mirq_key(unsigned held, std::string_view key) {
  return (held & (kCtrl | kAlt)) == (kCtrl | kAlt) &&
         (ascii::iequals(key, "m") || ascii::iequals(key, "u"));
}

// Modifiers held down by keydown across one invocation, and whether a press reached Mirq.
struct Keys {
  unsigned held = 0;
  bool mirq = false;
  // One "ctrl+alt+u" sequence, pressed (key, keydown) or released (keyup).
  void sequence(std::string_view seq, std::string_view how) {
    unsigned mods = held;
    std::size_t start = 0;
    while (start <= seq.size()) {
      std::size_t plus = seq.find('+', start);
      if (plus == start && plus + 1 == seq.size()) plus = std::string_view::npos;  // "ctrl++"
      const std::string_view part =
          seq.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
      if (const unsigned m = modifier_of(part)) {
        mods |= m;
        if (how == "keydown") held |= m;
        if (how == "keyup") held &= ~m;
      } else if (how != "keyup" && mirq_key(mods, part)) {
        mirq = true;
      }
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
};

struct Effects {
  bool closes = false;
  bool input = false;
  bool changes = false;
  bool unknown = false;     // some action Mirq does not know
  bool mirq_named = false;  // a search or argument names Mirq's windows
  Keys keys;
};

void apply(Context& ctx, const Effects& e, std::string_view program) {
  ShellAnalysis& a = ctx.a;
  if (e.closes) ctx.reason("session", kCloses);
  if (e.input) ctx.reason("session", kInput);
  if (e.changes) ctx.reason("session", kChanges);
  if (e.unknown && !e.closes && !e.input && !e.changes) {
    ctx.reason("session", "Uses " + std::string(program) + " to control your desktop");
  }
  if (e.closes || e.input || e.changes || e.unknown) a.session = true;
  if (e.input) a.synthetic_input = true;
  if (e.mirq_named && e.closes) a.stops_mirq = true;
  if ((e.mirq_named && (e.input || e.changes || e.unknown)) || e.keys.mirq) a.steers_mirq = true;
  if (e.mirq_named) a.looks_up_mirq_windows = true;
  if (e.closes) a.closes_windows = true;
  if (e.input || e.changes || e.unknown) a.acts_on_windows = true;
  if (a.looks_up_mirq_windows && a.closes_windows) a.stops_mirq = true;
  if (a.looks_up_mirq_windows && a.acts_on_windows) a.steers_mirq = true;
}

// xdotool chains commands: `search --name X windowkill key --window %1 ctrl+w`.
void xdotool(Context& ctx, Args args) {
  Effects e;
  std::string_view command;
  bool first_operand = false;  // the next operand is the first of a window command
  std::vector<std::string> pids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool known = text::in_list(arg, kXdoCloses) || text::in_list(arg, kXdoInput) ||
                       text::in_list(arg, kXdoChanges) || text::in_list(arg, kXdoQueries);
    if (known) {
      command = arg;
      first_operand = text::in_list(arg, kXdoWindowFirst);
      if (text::in_list(arg, kXdoCloses)) e.closes = true;
      if (text::in_list(arg, kXdoInput)) e.input = true;
      if (text::in_list(arg, kXdoChanges)) e.changes = true;
      if (command == "search") {
        // Options, then the pattern (optional with --pid).
        std::size_t j = i + 1;
        for (; j < args.size() && args[j].starts_with("--"); ++j) {
          const std::string opt(args[j].substr(0, args[j].find('=')));
          if (!text::in_list(opt, kXdoSearchValues) || args[j].find('=') != std::string::npos) {
            if (opt == "--pid") pids.emplace_back(after_equals(args[j]));
            continue;
          }
          if (j + 1 >= args.size()) break;
          if (opt == "--pid") pids.push_back(args[j + 1]);
          ++j;
        }
        if (j < args.size() && !text::in_list(args[j], kXdoCloses) &&
            !text::in_list(args[j], kXdoInput) && !text::in_list(args[j], kXdoChanges) &&
            !text::in_list(args[j], kXdoQueries)) {
          if (pattern_names_mirq(args[j])) e.mirq_named = true;
          i = j;
        } else {
          i = j - 1;
        }
      }
      continue;
    }
    if (command.empty()) {
      if (!arg.starts_with("-")) e.unknown = true;  // not a command xdotool is known to have
      continue;
    }
    if (arg.starts_with("--")) {
      const std::string opt(arg.substr(0, arg.find('=')));
      std::optional<std::string_view> value;
      if (arg.find('=') != std::string::npos) {
        value = after_equals(arg);
      } else if (text::in_list(opt, kXdoValues) && i + 1 < args.size()) {
        value = args[++i];
      }
      if (opt == "--window" && value) {
        if (is_window_id(*value)) {
          ctx.push(ctx.a.window_ids, *value);
        } else if (runtime_word(ctx, *value)) {
          e.unknown = true;
        }
      }
      continue;
    }
    if (command == "key" || command == "keydown" || command == "keyup") {
      e.keys.sequence(arg, command);
    } else if (first_operand) {
      if (is_window_id(arg)) ctx.push(ctx.a.window_ids, arg);
    }
    first_operand = false;
  }
  if (e.closes || e.input || e.changes || e.unknown) {
    for (const std::string& pid : pids) {
      if (is_number(pid)) ctx.push(ctx.a.pids, pid);
    }
  }
  apply(ctx, e, "xdotool");
}

void xkill(Context& ctx, Args args) {
  Effects e;
  e.closes = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-all") e.mirq_named = true;  // every client of the display, Mirq's too
    if (args[i] == "-id" && i + 1 < args.size()) {
      if (is_window_id(args[i + 1])) ctx.push(ctx.a.window_ids, args[i + 1]);
      ++i;
    }
  }
  apply(ctx, e, "xkill");
}

// xprop prints a window's properties; -set and -remove change them, the _NET_WM_PID by which
// the window's owner is told among them.
void xprop(Context& ctx, Args args) {
  Effects e;
  std::vector<std::string_view> ids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-set" || arg == "-remove") e.unknown = true;
    if (i + 1 >= args.size()) continue;
    if (arg == "-id") {
      ids.push_back(args[i + 1]);
    } else if (arg == "-name" && wmctrl_names_mirq(args[i + 1], true, false)) {
      e.mirq_named = true;
    }
  }
  if (!e.unknown) return;
  for (std::string_view id : ids) {
    if (is_window_id(id)) ctx.push(ctx.a.window_ids, id);
  }
  apply(ctx, e, "xprop");
}

// wmctrl takes getopt clusters (-ic 0x1234): -c closes, -a/-R/-r change a window, -k and the
// desktop options change them all; -i reads windows as ids, -F as whole titles, -x as classes.
void wmctrl(Context& ctx, Args args) {
  constexpr std::string_view kValueFlags = "carRkesnogbNITt";
  Effects e;
  bool ids = false;
  bool full = false;
  bool wm_class = false;
  std::vector<std::pair<char, std::string>> windows;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char f = arg[k];
      if (f == 'i') ids = true;
      if (f == 'F') full = true;
      if (f == 'x') wm_class = true;
      if (kValueFlags.find(f) == std::string_view::npos) continue;
      std::string value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (f == 'c') e.closes = true;
      if (std::string_view("aRrkesnogbNITt").find(f) != std::string_view::npos) e.changes = true;
      if (f == 'c' || f == 'a' || f == 'R' || f == 'r') windows.emplace_back(f, value);
      break;
    }
  }
  for (const auto& [flag, win] : windows) {
    if (ids) {
      if (is_window_id(win)) ctx.push(ctx.a.window_ids, win);
    } else if (win != ":ACTIVE:" && win != ":SELECT:" && !runtime_word(ctx, win)) {
      if (wmctrl_names_mirq(win, full, wm_class)) e.mirq_named = true;
    }
  }
  apply(ctx, e, "wmctrl");
}

// xte runs one command per argument: "keydown Control_L", "key u", "mousemove 10 10".
void xte(Context& ctx, Args args) {
  Effects e;
  e.input = true;
  for (const std::string& arg : args) {
    const std::size_t space = arg.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view command = std::string_view(arg).substr(0, space);
    const std::string_view key = ascii::trim(std::string_view(arg).substr(space + 1));
    if (command == "key" || command == "keydown" || command == "keyup") {
      e.keys.sequence(key, command);
    }
  }
  apply(ctx, e, "xte");
}

// ydotool's key takes Linux key codes with a state ("29:1 56:1 22:1 22:0 56:0 29:0"), or names.
void ydotool(Context& ctx, Args args) {
  Effects e;
  e.input = true;
  bool keys = false;
  for (const std::string& arg : args) {
    if (arg == "key") {
      keys = true;
      continue;
    }
    if (!keys || arg.starts_with("-")) continue;
    const std::size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      e.keys.sequence(arg, "key");
      continue;
    }
    const std::optional<std::uint64_t> code = ascii::parse_decimal(arg.substr(0, colon));
    const bool down = arg.substr(colon + 1) != "0";
    if (!code) continue;
    unsigned mod = 0;
    if (*code == 29 || *code == 97) mod = kCtrl;  // KEY_LEFTCTRL, KEY_RIGHTCTRL
    if (*code == 56 || *code == 100) mod = kAlt;  // KEY_LEFTALT, KEY_RIGHTALT
    if (mod) {
      e.keys.held = down ? (e.keys.held | mod) : (e.keys.held & ~mod);
    } else if (down && (*code == 50 || *code == 22)) {  // KEY_M, KEY_U
      if (mirq_key(e.keys.held, "m")) e.keys.mirq = true;
    }
  }
  apply(ctx, e, "ydotool");
}

// xvkbd -text writes modifiers as \C, \A and \M before a character; -window names the window.
void xvkbd(Context& ctx, Args args) {
  Effects e;
  e.input = true;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-window") {
      const std::string& win = args[i + 1];
      if (!runtime_word(ctx, win) &&
          (ascii::icontains(win, "mirq") || wmctrl_names_mirq(win, false, false))) {
        e.mirq_named = true;
      }
    }
    if (args[i] != "-text") continue;
    const std::string_view text = args[i + 1];
    unsigned mods = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\\' && k + 1 < text.size()) {
        const char c = text[++k];
        if (c == 'C') mods |= kCtrl;
        if (c == 'A' || c == 'M') mods |= kAlt;
        if (c == 'C' || c == 'A' || c == 'M' || c == 'S') continue;
      }
      if (mirq_key(mods, text.substr(k, 1))) e.keys.mirq = true;
      mods = 0;
    }
  }
  apply(ctx, e, "xvkbd");
}

// Whether `arg` names one of Mirq's objects on the bus: its tray item's path or anything under
// it, also inside an option (--object-path=...) or a match rule (path='...').
bool names_mirq_object(std::string_view arg) {
  for (std::size_t at = arg.find(kMirqBusPath); at != std::string_view::npos;
       at = arg.find(kMirqBusPath, at + 1)) {
    const std::size_t end = at + kMirqBusPath.size();
    if (end == arg.size() || !(ascii::is_alnum(arg[end]) || arg[end] == '_')) return true;
  }
  return false;
}

void bus_client(Context& ctx, std::string_view program, Args args) {
  bool any = false;
  for (const std::string& arg : args) {
    if (arg != "--help" && arg != "-h" && arg != "--version" && arg != "help") any = true;
  }
  // busctl's listings show names and objects; they call nothing.
  constexpr std::string_view kListings[] = {"list", "status", "tree", "help"};
  auto verb = std::find_if(args.begin(), args.end(),
                           [](const std::string& w) { return !w.starts_with("-"); });
  const bool listing =
      program == "busctl" && (verb == args.end() || text::in_list(*verb, kListings));
  if (!any || listing) return;
  ShellAnalysis& a = ctx.a;
  const bool watches =
      program == "dbus-monitor" || std::any_of(args.begin(), args.end(), [](const std::string& w) {
        return w == "monitor" || w == "capture";
      });
  a.session = true;
  ctx.reason("session", watches ? kBusWatch : kBusCall);
  for (const std::string& arg : args) {
    if (names_mirq_object(arg)) a.stops_mirq = true;
    const std::string_view name = after_equals(arg);
    if (name.starts_with(kItemNamePrefix)) {
      std::string_view rest = name.substr(kItemNamePrefix.size());
      rest = rest.substr(0, rest.find('-'));
      if (is_number(rest)) ctx.push(a.pids, rest);
    }
  }
}

// A word that is only the output of commands ($(...) or `...`): the reader keeps nothing of
// them in the word.
bool whole_substitution(std::string_view t) { return t.empty(); }

// An operand xargs fills from standard input, which a pipeline may feed.
bool from_standard_input(const Context& ctx, std::string_view t) {
  return ctx.runtime_operand(t) && ctx.runtime->description == "files listed on standard input";
}

// A signal given as pkill's or killall's first word: -9, -KILL, -SIGSTOP.
bool signal_word(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  const std::string_view rest = w.substr(1);
  return is_number(rest) || std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
         });
}

void push_pattern(Context& ctx, ProcessPattern p) {
  auto& list = ctx.a.process_patterns;
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// pkill and pgrep: [-SIG] OPTIONS [PATTERN]. The pattern is an extended regular expression on
// the process name (-f: the command line); -x anchors it, -i ignores case, -v picks the rest.
// With no pattern the other criteria (-u, -P, ...) pick among all of the user's processes, and
// those criteria only narrow what the pattern picks, so they are not needed to judge it.
void pgrep_patterns(Context& ctx, Args args, bool killer, bool lookup) {
  constexpr std::string_view kValueLetters = "gPstuUFrqd";
  constexpr std::string_view kValueLong[] = {
      "--pgroup", "--parent",  "--session", "--terminal", "--euid", "--uid", "--pidfile",
      "--runstates", "--signal", "--ns", "--nslist", "--queue", "--delimiter", "--group"};
  ProcessPattern p;
  p.lookup = lookup;
  bool inverse = false;
  bool criteria = false;
  std::optional<std::string> pattern;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (killer && i == 0 && signal_word(arg)) continue;
    if (arg == "--") {
      if (i + 1 < args.size()) pattern = args[i + 1];
      break;
    }
    if (arg.starts_with("--")) {
      const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
      if (name == "--full") p.full = true;
      if (name == "--exact") p.exact = true;
      if (name == "--ignore-case") p.ignore_case = true;
      if (name == "--inverse") inverse = true;
      if (text::in_list(name, kValueLong)) {
        criteria = criteria || name != "--signal";
        if (arg.find('=') == std::string::npos) ++i;
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char c = arg[k];
        if (kValueLetters.find(c) != std::string_view::npos) {
          criteria = true;
          if (k + 1 == arg.size()) ++i;
          break;
        }
        if (c == 'f') p.full = true;
        if (c == 'x') p.exact = true;
        if (c == 'i') p.ignore_case = true;
        if (c == 'v') inverse = true;
      }
      continue;
    }
    if (!pattern) pattern = arg;
  }
  if (!pattern && !criteria) return;
  if (pattern && runtime_word(ctx, *pattern)) {
    if (lookup) ctx.a.kill_unknown = true;
    return;
  }
  if (pattern && !inverse) p.pattern = *pattern;
  push_pattern(ctx, std::move(p));
}

// killall [-SIG] OPTIONS NAME...: each name the whole process name (-r: an extended regular
// expression on it, -I: ignoring case); -u USER alone picks all of that user's processes. -s is
// the signal here, not pkill's session.
void killall_targets(Context& ctx, Args args) {
  constexpr std::string_view kValueLetters = "suoynZ";
  constexpr std::string_view kValueLong[] = {"--signal", "--user", "--older-than",
                                             "--younger-than", "--ns", "--context"};
  bool regex = false;
  bool ignore_case = false;
  bool user = false;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 && signal_word(arg)) continue;
    if (arg == "--") {
      for (++i; i < args.size(); ++i) names.push_back(args[i]);
      break;
    }
    if (arg.starts_with("--")) {
      const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
      if (name == "--regexp") regex = true;
      if (name == "--ignore-case") ignore_case = true;
      if (name == "--user") user = true;
      if (text::in_list(name, kValueLong) && arg.find('=') == std::string::npos) ++i;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char c = arg[k];
        if (kValueLetters.find(c) != std::string_view::npos) {
          if (c == 'u') user = true;
          if (k + 1 == arg.size()) ++i;
          break;
        }
        if (c == 'r') regex = true;
        if (c == 'I') ignore_case = true;
      }
      continue;
    }
    names.push_back(arg);
  }
  if (names.empty() && user) push_pattern(ctx, ProcessPattern{});
  for (std::string_view name : names) {
    if (runtime_word(ctx, name)) {
      ctx.a.kill_unknown = true;
      continue;
    }
    ProcessPattern p;
    // A path names the program file; its name is what the process is called.
    if (!regex && name.find('/') != std::string_view::npos) name = name.substr(name.rfind('/') + 1);
    p.pattern = std::string(name);
    p.exact = !regex;
    p.regex = regex;
    p.ignore_case = ignore_case;
    push_pattern(ctx, std::move(p));
  }
}

// kill [-s SIG | -n NUM | -SIG] [--] TARGET...: a pid, -PGID, -1, or a job (%1).
void kill_targets(Context& ctx, Args args) {
  std::size_t i = 0;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "-l" || first == "-L" || first == "--list" || first == "--table" ||
        first.starts_with("--list=")) {
      return;  // lists signals
    }
    if (first == "-s" || first == "-n" || first == "--signal") {
      i = 2;
    } else if (first != "--" && first.starts_with("-")) {
      i = 1;
    }
  }
  if (i < args.size() && args[i] == "--") ++i;
  for (; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (whole_substitution(t)) {
      ctx.kill_from_sub = true;
    } else if (from_standard_input(ctx, t)) {
      ctx.kill_from_input = true;
    } else if (runtime_word(ctx, t)) {
      ctx.a.kill_unknown = true;
    } else if (is_number(t) || (t.size() > 1 && t[0] == '-' && is_number(t.substr(1)))) {
      ctx.push(ctx.a.pids, t);
    }
  }
}

// pkill -g PGID[,PGID] signals process groups; -P (children of) and -s (session) are not read.
void pkill_targets(Context& ctx, Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view value;
    bool groups = false;
    if (arg == "-g" || arg == "--pgroup" || arg == "-P" || arg == "--parent" || arg == "-s" ||
        arg == "--session") {
      if (i + 1 >= args.size()) break;
      value = args[++i];
      groups = arg == "-g" || arg == "--pgroup";
    } else if (arg.starts_with("--pgroup=") || arg.starts_with("--parent=") ||
               arg.starts_with("--session=")) {
      value = after_equals(arg);
      groups = arg.starts_with("--pgroup=");
    } else if (arg.size() > 2 && (arg.starts_with("-g") || arg.starts_with("-P"))) {
      value = std::string_view(arg).substr(2);
      groups = arg[1] == 'g';
    } else {
      if (runtime_word(ctx, arg)) ctx.a.kill_unknown = true;
      continue;
    }
    if (!groups) {
      ctx.a.kill_unknown = true;
      continue;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = value.find(',', start);
      const std::string_view g = value.substr(start, comma - start);
      if (runtime_word(ctx, g)) {
        ctx.a.kill_unknown = true;
      } else if (is_number(g) && g != "0") {
        ctx.push(ctx.a.pids, "-" + std::string(g));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
}

void pkill(Context& ctx, Args args) {
  pkill_targets(ctx, args);
  pgrep_patterns(ctx, args, true, false);
}

// Programs that limit, reprioritise, pin, trace or dump a running process by pid: they can stop
// or freeze it, or read its memory, as a kill would.
constexpr std::string_view kControls = "Limits, traces or reads the memory of a running process";

void push_pid(Context& ctx, std::string_view pid) {
  if (runtime_word(ctx, pid)) {
    ctx.a.kill_unknown = true;
  } else if (is_number(pid)) {
    ctx.push(ctx.a.pids, pid);
  }
}

// Every pid of a comma- or blank-separated list (strace -p 1,2 / ionice -p 1 2).
void push_pids(Context& ctx, std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    push_pid(ctx, list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void process_control(Context& ctx, std::string_view program, Args args) {
  bool any = false;
  auto take = [&](std::string_view pid) {
    if (!pid.empty() && (ascii::is_digit(pid[0]) || runtime_word(ctx, pid))) any = true;
    push_pids(ctx, pid);
  };
  if (program == "renice") {
    // Operands are pids unless -g (process groups) or -u (users) says otherwise.
    char kind = 'p';
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-n" || a == "--priority" || a == "--relative") {
        ++i;
      } else if (a == "-p" || a == "--pid") {
        kind = 'p';
      } else if (a == "-g" || a == "--pgrp") {
        kind = 'g';
      } else if (a == "-u" || a == "--user") {
        kind = 'u';
      } else if (i == 0 && (a.starts_with("+") || a.starts_with("-"))) {
        continue;  // the old form's priority: renice +5 PID
      } else if (kind == 'p') {
        take(a);
      } else if (kind == 'g') {
        any = true;
        if (is_number(a)) ctx.push(ctx.a.pids, "-" + a);
        if (runtime_word(ctx, a)) ctx.a.kill_unknown = true;
      } else {
        any = true;
        push_pattern(ctx, ProcessPattern{});  // every process of that user
      }
    }
  } else if (program == "taskset" || program == "chrt") {
    // taskset -p [MASK] PID, -cp LIST PID, chrt -p [PRIO] PID: the pid is the last word.
    const bool pid = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--pid" || (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                              a.find('p') != std::string::npos);
    });
    if (pid && !args.empty()) take(args.back());
  } else if (program == "ionice") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "-p" && args[i] != "--pid") continue;
      for (++i; i < args.size() && !args[i].starts_with("-"); ++i) take(args[i]);
      --i;
    }
  } else if (program == "gcore") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-o") {
        ++i;
      } else if (!args[i].starts_with("-")) {
        take(args[i]);
      }
    }
  } else {
    // prlimit, gdb, strace, ltrace: -p PID, --pid PID, --pid=PID, -pPID; gdb PROGRAM PID too.
    std::size_t operands = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if ((a == "-p" || a == "--pid" || a == "--attach") && i + 1 < args.size()) {
        take(args[++i]);
      } else if (a.starts_with("--pid=")) {
        take(after_equals(a));
      } else if (a.size() > 2 && a.starts_with("-p") && program != "gdb") {
        take(std::string_view(a).substr(2));
      } else if (program == "gdb" && !a.starts_with("-") && ++operands == 2) {
        take(a);
      }
    }
  }
  if (!any) return;
  ctx.a.session = true;
  ctx.reason("session", kControls);
}

void taskkill_targets(Context& ctx, Args args) {
  if (auto pid = option_value(args, {"/pid", "-id"})) {
    if (is_number(*pid)) ctx.push(ctx.a.pids, *pid);
  }
}

// The programs that stop processes, steer windows and input, or call the session bus, by name.
// The bus clients (gdbus, dbus-send, busctl, the qdbus family, dbus-monitor) call another
// program's objects.
using DesktopBody = void (*)(Context& ctx, std::string_view program, Args args);
template <void (*body)(Context&, Args)>
void without_name(Context& ctx, std::string_view, Args args) {
  body(ctx, args);
}
struct DesktopRow {
  std::string_view program;
  DesktopBody body;
};
constexpr DesktopRow DESKTOP_PROGRAMS[] = {
    {"kill", without_name<kill_targets>},
    {"pkill", without_name<pkill>},
    {"killall", without_name<killall_targets>},
    {"taskkill", without_name<taskkill_targets>},
    {"stop-process", without_name<taskkill_targets>},
    {"prlimit", process_control},
    {"renice", process_control},
    {"ionice", process_control},
    {"taskset", process_control},
    {"chrt", process_control},
    {"gdb", process_control},
    {"strace", process_control},
    {"ltrace", process_control},
    {"gcore", process_control},
    {"xdotool", without_name<xdotool>},
    {"xkill", without_name<xkill>},
    {"wmctrl", without_name<wmctrl>},
    {"xprop", without_name<xprop>},
    {"xte", without_name<xte>},
    {"ydotool", without_name<ydotool>},
    {"xvkbd", without_name<xvkbd>},
    {"gdbus", bus_client},
    {"dbus-send", bus_client},
    {"busctl", bus_client},
    {"qdbus", bus_client},
    {"qdbus-qt5", bus_client},
    {"qdbus-qt6", bus_client},
    {"qdbus6", bus_client},
    {"dbus-monitor", bus_client},
};

// The port of an lsof -i address: [46][PROTOCOL][@HOST]:PORT; 0 when there is none or it is
// a service name or a range.
int lsof_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view port = address.substr(colon + 1);
  const std::optional<std::uint64_t> n = ascii::parse_decimal(port);
  return n && *n > 0 && *n < 65536 ? static_cast<int>(*n) : 0;
}

// lsof -t -i:PORT (also -ti:PORT, -i :PORT, -iTCP:PORT -sTCP:LISTEN): the pids with a socket on
// the port. Any other selection is not read.
bool lsof_lookup(Context& ctx, Args args) {
  bool terse = false;
  std::vector<int> ports;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-n" || a == "-P" || a == "-w" || a.starts_with("-sTCP:") || a.starts_with("-sUDP:")) {
      continue;
    }
    if (a.starts_with("-t")) {
      terse = true;
      a.remove_prefix(2);
      if (a.empty()) continue;
      if (!a.starts_with("i")) return false;
    }
    if (!a.starts_with("-i") && !a.starts_with("i")) return false;
    std::string_view address = a.substr(a.find('i') + 1);
    if (address.empty()) {
      if (i + 1 >= args.size()) return false;
      address = args[++i];
    }
    const int port = lsof_port(address);
    if (port == 0) return false;
    ports.push_back(port);
  }
  if (!terse || ports.empty()) return false;
  for (int port : ports) {
    ProcessPattern p;
    p.port = port;
    p.lookup = true;
    push_pattern(ctx, std::move(p));
  }
  return true;
}

}  // namespace

bool read_process_lookup(Context& ctx, std::string_view program, Args args) {
  // Filters that only pick lines of the answer: what they pass is among the pids found.
  constexpr std::string_view kPickers[] = {"head", "tail", "sort", "uniq"};
  if (program == "pgrep") {
    pgrep_patterns(ctx, args, false, true);
    return true;
  }
  if (program == "pidof") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "-o" || arg == "-d") {
        ++i;
      } else if (!arg.starts_with("-")) {
        if (runtime_word(ctx, arg)) return false;
        ProcessPattern p;
        p.pattern = arg;
        p.exact = true;
        p.regex = false;
        p.lookup = true;
        push_pattern(ctx, std::move(p));
      }
    }
    return true;
  }
  if (program == "lsof") return lsof_lookup(ctx, args);
  return text::in_list(program, kPickers);
}

void classify_desktop(Context& ctx, std::string_view program, std::span<const std::string> args) {
  for (const DesktopRow& row : DESKTOP_PROGRAMS) {
    if (row.program == program) {
      row.body(ctx, program, args);
      break;
    }
  }
  const bool grabs =
      (program == "ffmpeg" || program == "avconv" || program.starts_with("gst-launch")) &&
      std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return text::contains(arg, "x11grab") || text::contains(arg, "ximagesrc");
      });
  if (text::in_list(program, kScreenCapture) || grabs) {
    ctx.a.session = true;
    ctx.reason("session", kCaptures);
  }
}

}  // namespace mirq::shell::detail

namespace mirq::shell {

namespace {
// Besides the desktop programs above: the clipboard, keyring, login-environment and scheduler
// programs of the secrets rules, and the shells and interpreters that run the text they are given.
constexpr std::string_view kOtherToolsByName[] = {
    "xclip",   "xsel",       "wl-paste",    "wl-copy",   "copyq",   "secret-tool",
    "kwallet-query", "kwalletcli", "lssecret", "gnome-keyring-daemon",
    "dbus-update-activation-environment", "crontab", "at", "batch", "systemd-run", "systemctl",
    "bash",    "dash",       "sh",          "zsh",       "ksh",     "fish",
    "python3", "python",     "perl",        "node",      "ruby",    "php"};
}  // namespace

std::span<const std::string_view> tools_judged_by_name() {
  static const std::vector<std::string_view> tools = [] {
    std::vector<std::string_view> out;
    for (const detail::DesktopRow& row : detail::DESKTOP_PROGRAMS) out.push_back(row.program);
    out.insert(out.end(), std::begin(detail::kScreenCapture), std::end(detail::kScreenCapture));
    out.insert(out.end(), std::begin(kOtherToolsByName), std::end(kOtherToolsByName));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return tools;
}

}  // namespace mirq::shell
