// Grouping tokens into pipelines of simple commands: reserved words, compound commands,
// ( ) and { } groups, case patterns and function definitions.
#include <cstdint>
#include <iterator>

#include "core/shell_internal.hpp"

namespace mirq::shell::detail {
namespace {

// Bash reserved words recognised at command position.
enum class Reserved : std::uint8_t {
  None,
  If,
  Then,
  Elif,
  Else,
  Fi,
  For,
  Select,
  While,
  Until,
  Do,
  Done,
  Case,
  Esac,
  Function,
  Bang,
  Time,
  BraceOpen,
  BraceClose
};
struct ReservedWord {
  std::string_view word;
  Reserved kind;
};
// clang-format off
constexpr ReservedWord kReservedWords[] = {
    {"if", Reserved::If},         {"then", Reserved::Then},     {"elif", Reserved::Elif},
    {"else", Reserved::Else},     {"fi", Reserved::Fi},         {"for", Reserved::For},
    {"select", Reserved::Select}, {"while", Reserved::While},   {"until", Reserved::Until},
    {"do", Reserved::Do},         {"done", Reserved::Done},     {"case", Reserved::Case},
    {"esac", Reserved::Esac},     {"function", Reserved::Function}, {"!", Reserved::Bang},
    {"time", Reserved::Time},     {"{", Reserved::BraceOpen},   {"}", Reserved::BraceClose},
};
// clang-format on

Reserved reserved_kind(const Token& t) {
  // Only a token with plain set can be a reserved word; the same text without it is an ordinary
  // word. The match is an exact search of kReservedWords.
  if (!t.plain) return Reserved::None;
  for (const ReservedWord& r : kReservedWords) {
    if (r.word == t.text) return r.kind;
  }
  return Reserved::None;
}

// Reads the tokens once, in run(). Words and redirections fill cmd_, a pipe moves cmd_ into
// pipeline_, and any other operator moves pipeline_ into pipelines. frames_ tracks open
// parentheses, braces, if, loops and case. A closer that does not match, a group nested too deep
// or a frame still open at the end sets unparseable, and reading goes on. tokens_ is writable
// because a function definition rewrites its ")" token.
class Grouper {
 public:
  Grouper(std::vector<Token>& tokens, const std::vector<HereDoc>& heredocs, bool bash)
      : tokens_(tokens), heredocs_(heredocs), bash_(bash) {}
  void run();

  std::vector<Pipeline> pipelines;
  bool unparseable = false;

 private:
  enum class Frame : std::uint8_t { Paren, Brace, If, Loop, Case };
  // Marks the position inside a case: the subject before "in", a pattern list up to ")", or an arm
  // body up to ";;". case_modes_ holds one entry per Case frame, pushed and popped together with
  // it.
  enum class CaseMode : std::uint8_t { Header, Pattern, Body };
  // Header drops the words of a for or select header until an operator other than a pipe;
  // FunctionName drops the single word after "function".
  enum class Skip : std::uint8_t { None, Header, FunctionName };

  // A command with nothing in it is dropped, so "a ; ; b" yields two pipelines and no empty
  // command.
  void close_command() {
    if (!cmd_.empty()) pipeline_.push_back(std::move(cmd_));
    cmd_ = SimpleCommand{};
  }
  void close_pipeline() {
    close_command();
    if (!pipeline_.empty()) pipelines.push_back(std::move(pipeline_));
    pipeline_.clear();
  }
  bool in_case(CaseMode mode) const {
    return !frames_.empty() && frames_.back() == Frame::Case && case_modes_.back() == mode;
  }
  // A closer that does not match the innermost frame leaves the stack as it is and sets
  // unparseable.
  void pop(Frame expected) {
    if (!frames_.empty() && frames_.back() == expected) {
      if (expected == Frame::Case) case_modes_.pop_back();
      frames_.pop_back();
    } else {
      unparseable = true;
    }
  }
  // A ( ) or { } group piped to or from other commands joins that pipeline with every
  // command inside it, so { curl x; } | sh is still a download run by a shell.
  struct Group {
    std::size_t first_pipeline;
    bool piped_in;
    bool tracked;  // false past kMaxGroups levels, which bound the work of joining
  };
  static constexpr std::size_t kMaxGroups = 64;
  // Groups past kMaxGroups are still pushed, so each closer pops its own entry, but they are never
  // merged. piped_in is true when a command already waits in pipeline_, as after "curl x |" in
  // "curl x | { sh; }".
  void open_group() {
    bool tracked = groups_.size() < kMaxGroups;
    if (!tracked) unparseable = true;
    groups_.push_back({pipelines.size(), !pipeline_.empty(), tracked});
  }
  void close_group();
  void word(Token& t);
  // Widens the range of substitutions in cmd_ to cover the token's range. The first token with a
  // non-empty range fixes the start, and each later one moves the end.
  void note_subs(const Token& t) {
    if (t.sub_end <= t.sub_begin) return;
    if (cmd_.sub_end == cmd_.sub_begin) cmd_.sub_begin = t.sub_begin;
    cmd_.sub_end = t.sub_end;
  }
  bool reserved_word(Reserved r);
  void op(Op o, std::size_t index);

  std::vector<Token>& tokens_;
  const std::vector<HereDoc>& heredocs_;
  bool bash_;
  SimpleCommand cmd_;
  Pipeline pipeline_;
  std::vector<Frame> frames_;
  std::vector<CaseMode> case_modes_;
  std::vector<Group> groups_;
  std::size_t index_ = 0;  // of the token being read
  Skip skip_ = Skip::None;
  bool after_time_ = false;
  // A redirection waits here for its target word. pending_fd_ is the redirect token's text, and an
  // empty value or "1" is taken to mean standard output.
  bool has_pending_ = false;
  Redir pending_ = Redir::In;
  std::string pending_fd_;
};

// Trace for "{ curl x; } | sh": the brace records first_pipeline 0 and an empty pipeline_, and ";"
// moves [curl x] into pipelines. At "}" the next token is the pipe, so that pipeline is pulled
// back into pipeline_, and sh later joins it as one pipeline.
void Grouper::close_group() {
  Group g = groups_.back();
  groups_.pop_back();
  // Nothing inside split the pipeline: ( curl x ) | sh is already one.
  if (!g.tracked || pipelines.size() == g.first_pipeline) return;
  std::size_t j = index_ + 1;  // redirections of the group come before its pipe
  while (j < tokens_.size() && tokens_[j].kind == Kind::Redirect) {
    // A here-document redirection is a single token whose body comes from heredocs_; every other
    // redirection is followed by its target word.
    j += static_cast<Redir>(tokens_[j].code) == Redir::HereDoc ? 1 : 2;
  }
  bool piped_out = j < tokens_.size() && tokens_[j].kind == Kind::Op &&
                   tokens_[j].code == static_cast<std::uint8_t>(Op::Pipe);
  if (!g.piped_in && !piped_out) return;
  close_command();
  Pipeline merged = std::move(pipelines[g.first_pipeline]);
  for (std::size_t p = g.first_pipeline + 1; p < pipelines.size(); ++p) {
    std::move(pipelines[p].begin(), pipelines[p].end(), std::back_inserter(merged));
  }
  std::move(pipeline_.begin(), pipeline_.end(), std::back_inserter(merged));
  pipelines.resize(g.first_pipeline);
  pipeline_ = std::move(merged);
}

// True when the word was consumed as a reserved word.
bool Grouper::reserved_word(Reserved r) {
  // Returns true for every kind except None. then, elif, else and do only check the innermost
  // frame, and ! and time change no frame; each of them is consumed so it never becomes a command
  // word.
  switch (r) {
    case Reserved::None: return false;
    case Reserved::If: frames_.push_back(Frame::If); return true;
    case Reserved::Then:
    case Reserved::Elif:
    case Reserved::Else:
      if (frames_.empty() || frames_.back() != Frame::If) unparseable = true;
      return true;
    case Reserved::Fi: pop(Frame::If); return true;
    case Reserved::For:
    case Reserved::Select:
      frames_.push_back(Frame::Loop);
      skip_ = Skip::Header;
      return true;
    case Reserved::While:
    case Reserved::Until: frames_.push_back(Frame::Loop); return true;
    case Reserved::Do:
      if (frames_.empty() || frames_.back() != Frame::Loop) unparseable = true;
      return true;
    case Reserved::Done: pop(Frame::Loop); return true;
    case Reserved::Case:
      frames_.push_back(Frame::Case);
      case_modes_.push_back(CaseMode::Header);
      return true;
    case Reserved::Esac: pop(Frame::Case); return true;
    case Reserved::Function: skip_ = Skip::FunctionName; return true;
    case Reserved::Bang: return true;
    case Reserved::Time: after_time_ = true; return true;
    case Reserved::BraceOpen:
      frames_.push_back(Frame::Brace);
      open_group();
      return true;
    case Reserved::BraceClose:
      if (!frames_.empty() && frames_.back() == Frame::Brace) {
        frames_.pop_back();
        close_group();
      } else {
        unparseable = true;
      }
      return true;
  }
  return false;
}

// A pending redirection takes this word as its target before anything else. In bash mode, the
// words of a case subject or pattern list are dropped, as are skipped header and function-name
// words. At command position, reserved words and assignments are handled here. Every other word
// joins cmd_.words.
void Grouper::word(Token& t) {
  if (has_pending_) {
    has_pending_ = false;
    switch (pending_) {
      case Redir::In: cmd_.inputs.push_back(std::move(t.text)); break;
      case Redir::Out:
      case Redir::Append:
        // stdout_files gets a copy before outputs takes the moved text, so this order has to stay.
        if (pending_fd_.empty() || pending_fd_ == "1") cmd_.stdout_files.push_back(t.text);
        cmd_.outputs.push_back(std::move(t.text));
        break;
      case Redir::OutDup:  // 2>&1, >&2, 1>&- copy a descriptor; any other word is a file
        // ">&log" records log as an output and, with no descriptor given, as standard output too.
        if (!all_digits(t.text) && t.text != "-") {
          if (pending_fd_.empty() || pending_fd_ == "1") cmd_.stdout_files.push_back(t.text);
          cmd_.outputs.push_back(std::move(t.text));
        }
        break;
      case Redir::InDup:
        if (!all_digits(t.text) && t.text != "-") cmd_.inputs.push_back(std::move(t.text));
        break;
      case Redir::HereString: cmd_.stdin_texts.push_back(t.text); break;
      case Redir::HereDoc: break;
    }
    return;
  }
  if (bash_) {
    if (in_case(CaseMode::Header)) {
      if (t.plain && t.text == "in") case_modes_.back() = CaseMode::Pattern;
      return;
    }
    // Pattern words are never commands; an esac here ends a case whose last arm closed with ";;".
    if (in_case(CaseMode::Pattern)) {
      if (reserved_kind(t) == Reserved::Esac) pop(Frame::Case);
      return;
    }
    if (skip_ == Skip::Header) return;
    if (skip_ == Skip::FunctionName) {
      skip_ = Skip::None;
      return;
    }
    // Reserved words and assignments count only before the first word of a command, so "echo if"
    // keeps if as an argument.
    if (cmd_.words.empty()) {
      if (after_time_ && t.plain && t.text == "-p") return;
      after_time_ = false;
      if (reserved_word(reserved_kind(t))) return;
      if (t.assignment) {  // FOO=1 cmd runs cmd; the value is still scanned for URLs
        note_subs(t);
        cmd_.assignments.push_back(std::move(t.text));
        return;
      }
    }
  }
  note_subs(t);
  cmd_.words.push_back(std::move(t.text));
}

// In bash mode, case subjects and patterns, parentheses, function definitions and ";;" are handled
// first. After that, a pipe only ends the command and keeps it in pipeline_, while any other
// operator ends the whole pipeline.
void Grouper::op(Op o, std::size_t index) {
  if (bash_) {
    if (in_case(CaseMode::Header)) return;
    if (in_case(CaseMode::Pattern)) {
      if (o == Op::Close) case_modes_.back() = CaseMode::Body;
      return;  // "(", "|" and separators inside a pattern list
    }
    switch (o) {
      case Op::Open:
        // With exactly one word so far and a ")" as the next token, this is "name()". Otherwise a
        // "(" after words sets unparseable but still opens a group, so its ")" finds a matching
        // frame.
        if (cmd_.words.size() == 1 && index + 1 < tokens_.size() &&
            tokens_[index + 1].kind == Kind::Op &&
            tokens_[index + 1].code == static_cast<std::uint8_t>(Op::Close)) {
          // name() { body; }: a definition; the body is read as commands that may be called.
          cmd_.words.clear();
          tokens_[index + 1].kind = Kind::Word;  // consumed below as a no-op
          tokens_[index + 1].plain = false;
          tokens_[index + 1].text.clear();
          tokens_[index + 1].code = 0xff;
          return;
        }
        if (!cmd_.empty()) unparseable = true;
        frames_.push_back(Frame::Paren);
        open_group();
        return;
      case Op::Close:
        if (!frames_.empty() && frames_.back() == Frame::Paren) {
          close_command();  // the group stays part of its pipeline: ( curl x ) | sh
          frames_.pop_back();
          close_group();
        } else {
          unparseable = true;
        }
        return;
      // Outside a case body, ";;" falls through and ends the pipeline like any other separator.
      case Op::CaseEnd:
        if (in_case(CaseMode::Body)) {
          close_pipeline();
          case_modes_.back() = CaseMode::Pattern;
          return;
        }
        break;
      default: break;
    }
    if (skip_ == Skip::Header && o != Op::Pipe) skip_ = Skip::None;
  }
  // A redirection still waiting for its target is dropped at an operator.
  has_pending_ = false;
  if (o == Op::Pipe) {
    close_command();
  } else {
    close_pipeline();
  }
}

// At the end a dangling redirection is dropped, the last pipeline is closed, and any frame still
// open sets unparseable.
void Grouper::run() {
  for (std::size_t k = 0; k < tokens_.size(); ++k) {
    index_ = k;
    Token& t = tokens_[k];
    switch (t.kind) {
      case Kind::Word:
        if (t.code == 0xff) break;  // the ")" of a function definition
        word(t);
        break;
      case Kind::Redirect:
        if (static_cast<Redir>(t.code) == Redir::HereDoc) {
          // t.heredoc indexes heredocs_ and must be in range.
          cmd_.stdin_texts.push_back(heredocs_[t.heredoc].body);
        } else {
          has_pending_ = true;
          pending_ = static_cast<Redir>(t.code);
          pending_fd_ = t.text;
        }
        break;
      case Kind::Op: op(static_cast<Op>(t.code), k); break;
    }
  }
  has_pending_ = false;
  close_pipeline();
  if (!frames_.empty()) unparseable = true;
}

}  // namespace

// tokens is changed in place where a function definition marks its ")" token.
Grouped group(std::vector<Token>& tokens, const std::vector<HereDoc>& heredocs, bool bash) {
  Grouper grouper(tokens, heredocs, bash);
  grouper.run();
  return Grouped{std::move(grouper.pipelines), grouper.unparseable};
}

}  // namespace mirq::shell::detail
