// Lexical reading, grouping into pipelines and simple commands, and the per-line checks
// (redirections, URLs and hosts, long tokens, pipe to shell, substitutions).
#include "core/ascii.hpp"
#include "core/shell.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <unordered_set>

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace mirq::shell {
namespace {

// Reason text recorded when the lexer or the grouper flags a line.
constexpr std::string_view kUnparseableText = "Mirq could not fully parse this command";
constexpr std::string_view kObfuscatedEscapes = "Uses obfuscated escapes";
constexpr std::size_t kLongToken = 240;

// Programs that fetch or decode text, and programs that run text as code.
constexpr std::array<std::string_view, 9> kPipeSources = {
    "curl", "wget", "fetch", "xxd", "base64", "openssl", "certutil", "invoke-webrequest",
    "invoke-restmethod"};
// In one pipeline, a sink after a source, compared by the program that finally runs, sets
// pipe_to_shell.
constexpr std::array<std::string_view, 16> kPipeSinks = {
    "sh",   "bash", "dash",   "zsh",     "ksh",    "fish",    "php",  "node",
    "nodejs", "perl", "ruby", "python", "python2", "python3", "eval", "invoke-expression"};

// Shells whose script may come from standard input (a here-document or here-string).
constexpr std::array<std::string_view, 5> kStdinShells = {"bash", "dash", "sh", "zsh", "ksh"};

struct Alias {
  std::string_view alias;
  std::string_view command;
};
// Looked up only for PowerShell, after lower-casing and suffix removal, so Del.exe maps to
// remove-item.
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

// Only the first matching suffix is removed.
constexpr std::array<std::string_view, 4> kProgramSuffixes = {".exe", ".cmd", ".bat", ".ps1"};

// Bash reserved words recognised at command position.
enum class Reserved : std::uint8_t {
  None, If, Then, Elif, Else, Fi, For, Select, While, Until, Do, Done, Case, Esac, Function,
  Bang, Time, BraceOpen, BraceClose
};
struct ReservedWord {
  std::string_view word;
  Reserved kind;
};
// Matched only against plain words, so a quoted or escaped "if" stays a command name.
constexpr ReservedWord kReservedWords[] = {
    {"if", Reserved::If},         {"then", Reserved::Then},     {"elif", Reserved::Elif},
    {"else", Reserved::Else},     {"fi", Reserved::Fi},         {"for", Reserved::For},
    {"select", Reserved::Select}, {"while", Reserved::While},   {"until", Reserved::Until},
    {"do", Reserved::Do},         {"done", Reserved::Done},     {"case", Reserved::Case},
    {"esac", Reserved::Esac},     {"function", Reserved::Function}, {"!", Reserved::Bang},
    {"time", Reserved::Time},     {"{", Reserved::BraceOpen},   {"}", Reserved::BraceClose},
};

template <typename Table>
bool in_table(const Table& table, std::string_view name) {
  for (std::string_view entry : table) {
    if (entry == name) return true;
  }
  return false;
}

// Lets lower skip the Unicode path for ASCII text.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The empty string counts as all digits.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading and trailing Unicode white space removed.
std::string_view trim_ws(std::string_view s) {
  // UTF-8 is decoded from the front and from the back, so multi-byte white space is removed as
  // well as ASCII.
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t next = b;
    char32_t c = utf8::decode(s, next);
    if (!unicode::is_white_space(c)) break;
    b = next;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t prev = e;
    char32_t c = utf8::decode_before(s, prev);
    if (!unicode::is_white_space(c)) break;
    e = prev;
  }
  return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Kind : std::uint8_t { Word, Op, Redirect };
// CaseEnd covers ";;", ";&" and ";;&". Open and Close are Bash group parentheses.
enum class Op : std::uint8_t { AndAnd, OrOr, Pipe, Amp, Semi, Newline, CaseEnd, Open, Close };
enum class Redir : std::uint8_t { In, Out, Append, OutDup, InDup, HereDoc, HereString };

// code holds an Op or a Redir, depending on kind. 0xff marks the ")" of a function definition
// after the grouper turns it into a word. heredoc indexes the lexer's list and is used only for
// HereDoc.
struct Token {
  Kind kind;
  std::uint8_t code;
  bool plain;  // a word written without quotes, escapes or expansions (reserved words)
  std::string text;
  std::size_t heredoc = 0;
  bool assignment = false;  // begins with an unquoted NAME= (Bash)
};

struct Balanced {
  std::string inner;
  std::size_t next;
  bool found;
};

// Reads up to the matching close character; quotes are copied whole, backslash is not special
// outside them. Moves forward only.
Balanced read_balanced(std::string_view s, std::size_t pos, char open, char close) {
  // Until the close is found, next stays at the input size.
  Balanced r{{}, s.size(), false};
  // Depth starts at one for the open character before pos, and only the close that brings it to
  // zero ends the scan. Example: for "a(b)c)" the inner text is "a(b)c".
  int count = 1;
  std::size_t i = pos;
  while (i < s.size()) {
    char c = s[i];
    // Quoted text is copied whole, with escapes kept, so brackets inside it do not count.
    if (c == '"') {
      r.inner += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          r.inner += s[i];
          ++i;
        }
        r.inner += s[i];
        ++i;
      }
      if (i < s.size()) r.inner += s[i++];
      continue;
    }
    if (c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      // An unclosed single quote copies the rest of the input.
      if (end == std::string_view::npos) end = s.size() - 1;
      r.inner.append(s.substr(i, end - i + 1));
      i = end + 1;
      continue;
    }
    if (c == open) {
      ++count;
    } else if (c == close) {
      if (--count == 0) {
        r.next = i + 1;
        r.found = true;
        return r;
      }
    }
    r.inner += c;
    ++i;
  }
  return r;
}

// Backticks do not nest: the text runs to the next backtick, or to the end with found false.
Balanced read_backticks(std::string_view s, std::size_t pos) {
  std::size_t end = s.find('`', pos);
  if (end == std::string_view::npos) return {std::string(s.substr(pos)), s.size(), false};
  return {std::string(s.substr(pos, end - pos)), end + 1, true};
}

// quoted is set when any quote or backslash appears in the delimiter, and then the body is not
// scanned for substitutions.
struct HereDoc {
  std::string delimiter;
  bool quoted;
  std::string body;
};

// A single pass over s_ with i_ as the cursor. word_ collects the current word until end_word, and
// tokens, substitution texts and here-documents are appended as they are met.
class Lexer {
 public:
  // Bash escapes with backslash and PowerShell with the backtick. The escape is tested before the
  // switch in run.
  Lexer(std::string_view s, ShellFlavor flavor)
      : s_(s), bash_(flavor == ShellFlavor::Bash), esc_(bash_ ? '\\' : '`') {}

  void run();

  std::vector<Token> tokens;
  std::vector<std::string> subs;
  std::vector<HereDoc> heredocs;
  // Set on unclosed quotes, brackets or backticks and on an array left open at a word end.
  bool unparseable = false;
  bool obfuscated = false;

 private:
  // mark_ lets an empty quoted word such as '' still become a token.
  void append(char c) {
    word_ += c;
    mark_ = true;
  }
  void end_word() {
    if (array_depth_ > 0) {  // name=( without its ")"
      unparseable = true;
      array_depth_ = 0;
    }
    if (mark_) {
      tokens.push_back({Kind::Word, 0, plain_ && !comment_, std::move(word_), 0,
                        assign_ == Assign::Yes && !comment_});
    }
    word_.clear();
    mark_ = false;
    plain_ = true;
    assign_ = Assign::Name;
  }
  void not_plain() {
    plain_ = false;
    if (assign_ == Assign::Name) assign_ = Assign::No;
  }
  // A character taken as written, outside quotes.
  void literal(char c) {
    // While still in the name, letters and "_" are allowed anywhere, digits after the first
    // character, and "=" after at least one character gives an assignment. Example: "A1=x" is one
    // and "1A=x" is not.
    if (assign_ == Assign::Name) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (c == '=' && !word_.empty()) {
        assign_ = Assign::Yes;
      } else if (!letter && !(digit && !word_.empty())) {
        assign_ = Assign::No;
      }
    }
    append(c);
  }
  void push_op(Op op) { tokens.push_back({Kind::Op, static_cast<std::uint8_t>(op), false, {}}); }
  void push_redirect(Redir r, std::size_t heredoc = 0) {
    tokens.push_back({Kind::Redirect, static_cast<std::uint8_t>(r), false, {}, heredoc});
  }
  // Past the end it yields NUL, so look-ahead needs no bound check.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool has(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }

  // Text of an expansion body whose own value is dropped: the commands substituted inside it
  // still run, so they are collected.
  void scan_substitutions(std::string_view body);
  void substitution(std::size_t pos);  // "$(" content starts at pos
  void arithmetic(std::size_t pos);    // "((" content starts at pos
  void backticks(std::size_t pos);
  void single_quoted();
  void double_quoted();
  void dollar();
  void here_document(std::size_t pos);
  void read_heredoc_bodies();

  std::string_view s_;
  bool bash_;
  char esc_;
  std::size_t i_ = 0;
  std::string word_;
  bool mark_ = false;
  bool plain_ = true;
  // While above zero, blanks, line feeds and ")" stay in the array assignment's word.
  int array_depth_ = 0;
  // Index of the first here-document whose body is still unread.
  std::size_t pending_heredoc_ = 0;
  // After a "#" that starts a word, up to the line end. Its words are still read as words (an
  // over-reading that errs on the safe side), but they open no group and no reserved word.
  bool comment_ = false;
  enum class Assign : std::uint8_t { Name, Yes, No } assign_ = Assign::Name;
};

// Quotes and backslashes hide what follows them. $( and Bash backticks are read to their end and
// collected, and $(( is stepped over so its contents are scanned in place.
void Lexer::scan_substitutions(std::string_view body) {
  std::size_t j = 0;
  while (j < body.size()) {
    char c = body[j];
    if (c == '\'') {
      std::size_t end = body.find('\'', j + 1);
      j = end == std::string_view::npos ? body.size() : end + 1;
    } else if (c == '\\') {
      j += 2;
    } else if (c == '$' && j + 1 < body.size() && body[j + 1] == '(') {
      if (j + 2 < body.size() && body[j + 2] == '(') {
        j += 3;  // arithmetic: its body is scanned in place
        continue;
      }
      Balanced b = read_balanced(body, j + 2, '(', ')');
      subs.push_back(std::move(b.inner));
      j = b.next;
    } else if (c == '`' && bash_) {
      Balanced b = read_backticks(body, j + 1);
      subs.push_back(std::move(b.inner));
      j = b.next;
    } else {
      ++j;
    }
  }
}

void Lexer::substitution(std::size_t pos) {
  Balanced b = read_balanced(s_, pos, '(', ')');
  if (!b.found) unparseable = true;
  subs.push_back(std::move(b.inner));
  i_ = b.next;
}

// pos follows "((", so the inner scan stops at the first closing parenthesis and the second is
// skipped here. Example: for "$((1+2))" the inner text is "1+2".
void Lexer::arithmetic(std::size_t pos) {
  Balanced b = read_balanced(s_, pos, '(', ')');
  if (!b.found) unparseable = true;
  scan_substitutions(b.inner);
  i_ = b.next;
  if (has(i_, ')')) ++i_;
}

void Lexer::backticks(std::size_t pos) {
  Balanced b = read_backticks(s_, pos);
  if (!b.found) unparseable = true;
  subs.push_back(std::move(b.inner));
  i_ = b.next;
}

void Lexer::single_quoted() {
  mark_ = true;
  not_plain();
  std::size_t i = i_ + 1;
  while (true) {
    std::size_t end = s_.find('\'', i);
    if (end == std::string_view::npos) {
      word_.append(s_.substr(i));
      unparseable = true;
      i_ = s_.size();
      return;
    }
    word_.append(s_.substr(i, end - i));
    // PowerShell doubles a quote to write one, so 'it''s' gives it's.
    if (!bash_ && has(end + 1, '\'')) {
      word_ += '\'';
      i = end + 2;
      continue;
    }
    i_ = end + 1;
    return;
  }
}

void Lexer::double_quoted() {
  mark_ = true;
  not_plain();
  std::size_t i = i_ + 1;
  const std::size_t n = s_.size();
  while (true) {
    if (i >= n) {
      unparseable = true;
      i_ = n;
      return;
    }
    char c = s_[i];
    if (c == '"') {
      if (!bash_ && has(i + 1, '"')) {
        word_ += '"';
        i += 2;
        continue;
      }
      i_ = i + 1;
      return;
    }
    if (bash_ && c == '\\') {
      if (i + 1 >= n) {
        word_ += '\\';
        ++i;
        continue;
      }
      char nx = s_[i + 1];
      if (nx == '"' || nx == '$' || nx == '\\' || nx == '`') {
        word_ += nx;
        i += 2;
      } else if (nx == '\n') {
        i += 2;
      } else {
        word_ += '\\';
        ++i;
      }
      continue;
    }
    // A PowerShell backtick takes the next character as written. In last place it is kept itself,
    // and the unclosed quote is flagged on the next round.
    if (!bash_ && c == '`') {
      word_ += i + 1 < n ? s_[i + 1] : '`';
      i += 2;
      continue;
    }
    if (c == '$' && has(i + 1, '(')) {
      if (has(i + 2, '(')) {
        arithmetic(i + 3);
      } else {
        substitution(i + 2);
      }
      i = i_;
      continue;
    }
    if (bash_ && c == '`') {
      backticks(i + 1);
      i = i_;
      continue;
    }
    word_ += c;
    ++i;
  }
}

void Lexer::dollar() {
  const std::size_t n = s_.size();
  char nx = at(i_ + 1);
  if (bash_ && nx == '\'') {  // ANSI-C quoting: the escapes are kept undecoded
    obfuscated = true;
    mark_ = true;
    not_plain();
    std::size_t j = i_ + 2;
    while (true) {
      if (j >= n) {
        unparseable = true;
        break;
      }
      if (s_[j] == '\'') {
        ++j;
        break;
      }
      // The backslash is dropped and the next character kept as written, so \n adds n.
      if (s_[j] == '\\' && j + 1 < n) {
        word_ += s_[j + 1];
        j += 2;
      } else {
        word_ += s_[j];
        ++j;
      }
    }
    i_ = j;
    return;
  }
  if (nx == '(' && has(i_ + 2, '(')) {
    arithmetic(i_ + 3);
  } else if (nx == '{') {
    Balanced b = read_balanced(s_, i_ + 2, '{', '}');
    if (!b.found) unparseable = true;
    // A leading "!" is indirect expansion. The braced text is not added to the word, but its
    // substitutions are collected.
    if (!b.inner.empty() && b.inner[0] == '!') obfuscated = true;
    scan_substitutions(b.inner);
    i_ = b.next;
  } else if (nx == '(') {
    substitution(i_ + 2);
  } else {
    // A lone "$" or a $NAME keeps the dollar, and the name follows as literal characters.
    append('$');
    not_plain();
    ++i_;
    return;
  }
  // Each expansion makes a word even when it adds no text.
  mark_ = true;
  not_plain();
}

// "<<" seen; `pos` is just after it. The body is read at the end of the line.
void Lexer::here_document(std::size_t pos) {
  std::size_t j = pos;
  if (has(j, '-')) ++j;
  while (has(j, ' ') || has(j, '\t')) ++j;
  HereDoc doc{{}, false, {}};
  // A quoted delimiter runs to its matching quote. An unquoted one ends at a blank or an operator
  // character, and its quote and backslash characters are dropped but mark it quoted.
  if (has(j, '\'') || has(j, '"')) {
    char q = s_[j];
    std::size_t end = s_.find(q, j + 1);
    if (end == std::string_view::npos) {
      unparseable = true;
      end = s_.size();
    }
    doc.delimiter = std::string(s_.substr(j + 1, end - j - 1));
    doc.quoted = true;
    j = end < s_.size() ? end + 1 : end;
  } else {
    while (j < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c < 0x80) {
        if (is_ascii_space(c) || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' ||
            c == '(' || c == ')')
          break;
        if (c == '\'' || c == '"' || c == '\\') {
          doc.quoted = true;  // a partly quoted delimiter still stops expansion in the body
        } else {
          doc.delimiter += static_cast<char>(c);
        }
        ++j;
        continue;
      }
      std::size_t next = j;
      // Non-ASCII bytes are decoded as UTF-8, so multi-byte white space ends the delimiter.
      if (unicode::is_white_space(utf8::decode(s_, next))) break;
      doc.delimiter.append(s_.substr(j, next - j));
      j = next;
    }
  }
  i_ = j;
  mark_ = false;
  // With an empty delimiter, no here-document or token is added.
  if (doc.delimiter.empty()) return;
  heredocs.push_back(std::move(doc));
  push_redirect(Redir::HereDoc, heredocs.size() - 1);
}

// Called just after a line feed: the bodies of the here-documents opened on that line follow.
void Lexer::read_heredoc_bodies() {
  // Bodies are read in the order their "<<" appeared, each up to a line whose trimmed text equals
  // its delimiter, or else to the end of the input.
  const std::size_t n = s_.size();
  for (; pending_heredoc_ < heredocs.size(); ++pending_heredoc_) {
    HereDoc& doc = heredocs[pending_heredoc_];
    while (i_ < n) {
      std::size_t nl = s_.find('\n', i_);
      std::size_t line_end = nl == std::string_view::npos ? n : nl;
      std::string_view line = s_.substr(i_, line_end - i_);
      i_ = nl == std::string_view::npos ? n : nl + 1;
      if (trim_ws(line) == doc.delimiter) break;
      doc.body.append(line);
      doc.body += '\n';
    }
    if (!doc.quoted) scan_substitutions(doc.body);
  }
}

void Lexer::run() {
  const std::size_t n = s_.size();
  while (i_ < n) {
    char c = s_[i_];
    if (c == esc_) {
      not_plain();
      if (i_ + 1 >= n) {
        append(c);
        ++i_;
      } else if (s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        append(s_[i_ + 1]);
        i_ += 2;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        if (array_depth_ > 0) {  // the elements of name=(a b) belong to the assignment
          append(c);
        } else {
          end_word();
        }
        ++i_;
        break;
      case '\n':
        if (array_depth_ > 0) {
          append(c);
          ++i_;
          break;
        }
        // After the line feed, the here-document bodies opened on this line are consumed before
        // lexing goes on past them.
        end_word();
        comment_ = false;
        push_op(Op::Newline);
        ++i_;
        read_heredoc_bodies();
        break;
      case ';':
        end_word();
        ++i_;
        // ";;", ";&" and ";;&" end a Bash case branch. Any other run of semicolons gives one Semi.
        if (bash_ && (has(i_, ';') || has(i_, '&'))) {
          while (has(i_, ';')) ++i_;
          if (has(i_, '&')) ++i_;
          push_op(Op::CaseEnd);
        } else {
          while (has(i_, ';')) ++i_;
          push_op(Op::Semi);
        }
        break;
      case '&':
        end_word();
        if (has(i_ + 1, '&')) {
          push_op(Op::AndAnd);
          i_ += 2;
        } else if (bash_ && has(i_ + 1, '>')) {  // &> and &>> send both streams to a file
          if (has(i_ + 2, '>')) {
            push_redirect(Redir::Append);
            i_ += 3;
          } else {
            push_redirect(Redir::Out);
            i_ += 2;
          }
        } else {
          push_op(Op::Amp);
          ++i_;
        }
        break;
      case '|':
        end_word();
        if (has(i_ + 1, '|')) {
          push_op(Op::OrOr);
          i_ += 2;
        } else {
          push_op(Op::Pipe);
          i_ += (bash_ && has(i_ + 1, '&')) ? 2 : 1;  // |& pipes stderr too
        }
        break;
      case '<':
        end_word();
        if (has(i_ + 1, '<')) {
          if (bash_ && has(i_ + 2, '<')) {
            push_redirect(Redir::HereString);
            i_ += 3;
          } else {
            here_document(i_ + 2);
          }
        } else if (bash_ && has(i_ + 1, '(')) {  // process substitution runs a command
          substitution(i_ + 2);
          mark_ = true;
          not_plain();
        } else if (has(i_ + 1, '&')) {
          push_redirect(Redir::InDup);
          i_ += 2;
        } else {
          push_redirect(Redir::In);
          ++i_;
        }
        break;
      case '>': {
        // Digits directly before ">" are the descriptor and are dropped, so 2>file leaves no word
        // "2".
        if (mark_ && all_digits(word_)) {
          word_.clear();
          mark_ = false;
          plain_ = true;
          assign_ = Assign::Name;
        } else {
          end_word();
        }
        if (bash_ && has(i_ + 1, '(')) {
          substitution(i_ + 2);
          mark_ = true;
          not_plain();
          break;
        }
        Redir r = Redir::Out;
        // A "&" after ">" makes an OutDup, while ">>&" stays Append.
        if (has(i_ + 1, '>')) {
          r = Redir::Append;
          i_ += 2;
        } else {
          i_ += (bash_ && has(i_ + 1, '|')) ? 2 : 1;
        }
        if (has(i_, '&')) {
          if (r == Redir::Out) r = Redir::OutDup;
          ++i_;
        }
        push_redirect(r);
        break;
      }
      case '\'':
        single_quoted();
        break;
      case '"':
        double_quoted();
        break;
      case '$':
        dollar();
        break;
      case '`':  // only reached in Bash: in PowerShell it is the escape character
        backticks(i_ + 1);
        mark_ = true;
        not_plain();
        break;
      case '(':
        // A PowerShell group is taken whole as a substitution.
        if (!bash_) {
          end_word();
          Balanced b = read_balanced(s_, i_ + 1, '(', ')');
          if (!b.found) unparseable = true;
          subs.push_back(std::move(b.inner));
          i_ = b.next;
        } else if (comment_) {
          append(c);
          ++i_;
        } else if (!mark_) {
          if (has(i_ + 1, '(')) {
            arithmetic(i_ + 2);
          } else {
            push_op(Op::Open);
            ++i_;
          }
        } else if (word_.ends_with('=')) {  // array assignment: name=(a b c)
          append('(');
          ++array_depth_;
          ++i_;
        } else {
          end_word();
          push_op(Op::Open);
          ++i_;
        }
        break;
      case ')':
        // Outside Bash, or inside an array or a comment, ")" is an ordinary character.
        if (bash_ && array_depth_ == 0 && !comment_) {
          end_word();
          push_op(Op::Close);
        } else {
          if (bash_ && array_depth_ > 0) --array_depth_;
          append(c);
        }
        ++i_;
        break;
      case '{':
        if (!bash_) {  // a script block holds commands that may run
          end_word();
          Balanced b = read_balanced(s_, i_ + 1, '{', '}');
          if (!b.found) unparseable = true;
          subs.push_back(std::move(b.inner));
          i_ = b.next;
        } else {
          append(c);
          ++i_;
        }
        break;
      case '#':
        // A comment starts only where "#" begins a Bash word.
        if (bash_ && !mark_) comment_ = true;
        literal(c);
        ++i_;
        break;
      default:
        literal(c);
        ++i_;
        break;
    }
  }
  end_word();
}

// ---------------------------------------------------------------------------------------------
// Grouping

struct SimpleCommand {
  std::vector<std::string> assignments;  // leading NAME=value words (Bash)
  std::vector<std::string> words;
  // Files named after >, >>, >& or &>. inputs holds those named after < or <&.
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
  std::vector<std::string_view> stdin_texts;  // here-document bodies and here-strings
  // A command holding only assignments is still kept, so their values are checked. has_no_command
  // tells that nothing runs.
  bool empty() const {
    return assignments.empty() && has_no_command();
  }
  bool has_no_command() const {
    return words.empty() && outputs.empty() && inputs.empty() && stdin_texts.empty();
  }
};
using Pipeline = std::vector<SimpleCommand>;

Reserved reserved_kind(const Token& t) {
  if (!t.plain) return Reserved::None;
  for (const ReservedWord& r : kReservedWords) {
    if (r.word == t.text) return r.kind;
  }
  return Reserved::None;
}

// Walks the tokens once, holding the current command in cmd_ and the current pipeline in
// pipeline_. "|" ends a command and every other operator ends the pipeline. Bash compound words
// are tracked on frames_ only to check their nesting and to skip headers, patterns and function
// names, while the commands inside them are grouped like any others.
class Grouper {
 public:
  // tokens is changed by a function definition, and here-string and here-document texts are views
  // into tokens and heredocs, so both must outlive the pipelines.
  Grouper(std::vector<Token>& tokens, const std::vector<HereDoc>& heredocs, bool bash)
      : tokens_(tokens), heredocs_(heredocs), bash_(bash) {}
  void run();

  std::vector<Pipeline> pipelines;
  bool unparseable = false;

 private:
  enum class Frame : std::uint8_t { Paren, Brace, If, Loop, Case };
  // Header runs from "case" to "in", Pattern until the ")" that ends a pattern list, and Body from
  // there until ";;" or "esac".
  enum class CaseMode : std::uint8_t { Header, Pattern, Body };
  // Header drops the words of a for or select header up to the first operator other than "|".
  // FunctionName drops the one word after "function".
  enum class Skip : std::uint8_t { None, Header, FunctionName };

  void close_command() {
    // An empty command, as between two operators, is not added.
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
  // On a mismatch the stack is left as it is and the line is flagged.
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
    // Number of finished pipelines when the group opened. piped_in tells that the pipeline under
    // way already held a command, as in "a | ( b; c )".
    std::size_t first_pipeline;
    bool piped_in;
    bool tracked;  // false past kMaxGroups levels, which bound the work of joining
  };
  // Deeper groups flag the line and are not joined.
  static constexpr std::size_t kMaxGroups = 64;
  void open_group() {
    bool tracked = groups_.size() < kMaxGroups;
    if (!tracked) unparseable = true;
    groups_.push_back({pipelines.size(), !pipeline_.empty(), tracked});
  }
  void close_group();
  void word(Token& t);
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
  bool has_pending_ = false;
  Redir pending_ = Redir::In;
};

// When the group split into several pipelines and is piped in or out, every pipeline from its
// start, plus the commands of the current one, becomes one pipeline again. Example: for "{ curl x;
// } | sh", at "}" pipelines holds [curl x] because ";" closed it. The next token is "|", so [curl
// x] moves back into pipeline_ and sh then joins it.
void Grouper::close_group() {
  Group g = groups_.back();
  groups_.pop_back();
  // Nothing inside split the pipeline: ( curl x ) | sh is already one.
  if (!g.tracked || pipelines.size() == g.first_pipeline) return;
  // A here-document is a single token, while any other redirect is followed by its target word.
  std::size_t j = index_ + 1;  // redirections of the group come before its pipe
  while (j < tokens_.size() && tokens_[j].kind == Kind::Redirect) {
    j += static_cast<Redir>(tokens_[j].code) == Redir::HereDoc ? 1 : 2;
  }
  bool piped_out = j < tokens_.size() && tokens_[j].kind == Kind::Op &&
                   tokens_[j].code == static_cast<std::uint8_t>(Op::Pipe);
  // A group that is not piped keeps its inner pipelines apart.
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
  switch (r) {
    case Reserved::None:
      return false;
    case Reserved::If:
      frames_.push_back(Frame::If);
      return true;
    case Reserved::Then:
    case Reserved::Elif:
    case Reserved::Else:
      if (frames_.empty() || frames_.back() != Frame::If) unparseable = true;
      return true;
    case Reserved::Fi:
      pop(Frame::If);
      return true;
    case Reserved::For:
    case Reserved::Select:
      frames_.push_back(Frame::Loop);
      // The loop variable and its list are not commands.
      skip_ = Skip::Header;
      return true;
    case Reserved::While:
    case Reserved::Until:
      frames_.push_back(Frame::Loop);
      return true;
    case Reserved::Do:
      if (frames_.empty() || frames_.back() != Frame::Loop) unparseable = true;
      return true;
    case Reserved::Done:
      pop(Frame::Loop);
      return true;
    case Reserved::Case:
      frames_.push_back(Frame::Case);
      case_modes_.push_back(CaseMode::Header);
      return true;
    case Reserved::Esac:
      pop(Frame::Case);
      return true;
    case Reserved::Function:
      skip_ = Skip::FunctionName;
      return true;
    case Reserved::Bang:
      return true;
    case Reserved::Time:
      // The next word may be the -p option of time.
      after_time_ = true;
      return true;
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

// A word after a redirect is its target. In Bash, case headers and patterns, for headers and
// function names are skipped, and reserved words and NAME= assignments count only before the first
// command word.
void Grouper::word(Token& t) {
  if (has_pending_) {
    has_pending_ = false;
    switch (pending_) {
      case Redir::In:
        cmd_.inputs.push_back(std::move(t.text));
        break;
      case Redir::Out:
      case Redir::Append:
        cmd_.outputs.push_back(std::move(t.text));
        break;
      case Redir::OutDup:  // 2>&1, >&2, 1>&- copy a descriptor; any other word is a file
        // Example: 2>&1 adds nothing, while >&log adds log as an output.
        if (!all_digits(t.text) && t.text != "-") cmd_.outputs.push_back(std::move(t.text));
        break;
      case Redir::InDup:
        if (!all_digits(t.text) && t.text != "-") cmd_.inputs.push_back(std::move(t.text));
        break;
      case Redir::HereString:
        // The view points into the token list, which the grouper holds by reference.
        cmd_.stdin_texts.push_back(t.text);
        break;
      // Not reached from run, which adds here-document bodies at their token without setting a
      // pending redirect.
      case Redir::HereDoc:
        break;
    }
    return;
  }
  if (bash_) {
    if (in_case(CaseMode::Header)) {
      // Only a plain "in" ends the header. The subject word is dropped with the rest.
      if (t.plain && t.text == "in") case_modes_.back() = CaseMode::Pattern;
      return;
    }
    if (in_case(CaseMode::Pattern)) {
      // An "esac" with no pattern closes an empty case.
      if (reserved_kind(t) == Reserved::Esac) pop(Frame::Case);
      return;
    }
    if (skip_ == Skip::Header) return;
    if (skip_ == Skip::FunctionName) {
      skip_ = Skip::None;
      return;
    }
    if (cmd_.words.empty()) {
      // Only directly after "time" is "-p" dropped as its option.
      if (after_time_ && t.plain && t.text == "-p") return;
      after_time_ = false;
      if (reserved_word(reserved_kind(t))) return;
      if (t.assignment) {  // FOO=1 cmd runs cmd; the value is still scanned for URLs
        cmd_.assignments.push_back(std::move(t.text));
        return;
      }
    }
  }
  cmd_.words.push_back(std::move(t.text));
}

void Grouper::op(Op o, std::size_t index) {
  if (bash_) {
    if (in_case(CaseMode::Header)) return;
    if (in_case(CaseMode::Pattern)) {
      if (o == Op::Close) case_modes_.back() = CaseMode::Body;
      return;  // "(", "|" and separators inside a pattern list
    }
    switch (o) {
      case Op::Open:
        // Example: "f() { body; }" gives words [f], then "(" and ")". The name is dropped and the
        // ")" turned into an empty 0xff word that run skips. The braces then group the body as
        // usual.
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
        // A "(" after command words, as in "echo (x)", flags the line but still opens a group.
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
      case Op::CaseEnd:
        // ";;" in a case body ends the branch and waits for the next pattern. Elsewhere it acts as
        // a separator.
        if (in_case(CaseMode::Body)) {
          close_pipeline();
          case_modes_.back() = CaseMode::Pattern;
          return;
        }
        break;
      default:
        break;
    }
    // A for header ends at the first operator that is not "|".
    if (skip_ == Skip::Header && o != Op::Pipe) skip_ = Skip::None;
  }
  // A redirect operator with no word before the next operator is dropped.
  has_pending_ = false;
  if (o == Op::Pipe) {
    close_command();
  } else {
    close_pipeline();
  }
}

void Grouper::run() {
  for (std::size_t k = 0; k < tokens_.size(); ++k) {
    index_ = k;
    Token& t = tokens_[k];
    switch (t.kind) {
      case Kind::Word:
        // A ")" consumed by a function definition.
        if (t.code == 0xff) break;  // the ")" of a function definition
        word(t);
        break;
      case Kind::Redirect:
        if (static_cast<Redir>(t.code) == Redir::HereDoc) {
          // The body becomes the current command's standard input, as a view into the lexer's
          // list.
          cmd_.stdin_texts.push_back(heredocs_[t.heredoc].body);
        } else {
          has_pending_ = true;
          pending_ = static_cast<Redir>(t.code);
        }
        break;
      case Kind::Op:
        op(static_cast<Op>(t.code), k);
        break;
    }
  }
  // A trailing redirect with no target is dropped.
  has_pending_ = false;
  close_pipeline();
  // Frames still open at the end flag the line.
  if (!frames_.empty()) unparseable = true;
}

// ---------------------------------------------------------------------------------------------
// Per-command checks

// Trimmed, without trailing dots, lower case; empty when nothing is left.
std::string host_text(std::string_view text) {
  // Example: " [::1] " gives "::1", and "Example.COM." gives "example.com".
  std::string_view t = trim_ws(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return detail::lower(t);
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
    if (std::size_t close = host.find(']'); host.starts_with('[') && close != std::string_view::npos) {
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context

namespace detail {

namespace {
// Below this size a list is searched linearly. From this size on, a hash set built from the list
// is used.
constexpr std::size_t kLinearLimit = 32;  // below this a list is searched linearly
}

// One set for each of the six lists, in the order hosts, urls, reads, writes, deletes, kills, each
// filled from its list on first use.
struct SeenIndex {
  std::array<std::unordered_set<std::string>, 6> lists;
  std::array<bool, 6> built{};
  std::unordered_set<std::string> reasons;
  bool reasons_built = false;
};

// Deletes that were already recorded before this context count toward the dangerous-delete flag.
Context::Context(ShellAnalysis& analysis) : a(analysis) {
  for (const std::string& d : a.deletes) {
    if (is_dangerous_delete_target(d)) dangerous_delete_ = true;
  }
}

Context::~Context() = default;

// Short lists are searched directly. At the limit or above, a list of the analysis gets a hash set
// filled once from its entries and then checked and updated on each push, while any other list
// falls back to push_unique.
void Context::push(std::vector<std::string>& list, std::string_view text) {
  if (list.size() < kLinearLimit) {
    for (const std::string& s : list) {
      if (s == text) return;
    }
  } else {
    std::vector<std::string>* all[6] = {&a.hosts, &a.urls, &a.reads, &a.writes, &a.deletes,
                                        &a.kills};
    std::size_t slot = 6;
    for (std::size_t k = 0; k < 6; ++k) {
      if (all[k] == &list) slot = k;
    }
    if (slot == 6) {  // not a list of this analysis: stay linear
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
  // Each newly added delete target is checked at once.
  if (&list == &a.deletes && is_dangerous_delete_target(text)) dangerous_delete_ = true;
}

// Same scheme as push, with a key made of the category, a NUL and the text.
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

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii::lower(c);
    return out;
  }
  return unicode::to_lower(s);
}

// Lexes and groups one line and records, per command, its writes, reads, URLs, hosts and long
// tokens. Each program is classified, and the scripts shells read from standard input and the
// texts of substitutions are parsed recursively. Pipe-to-shell is checked at the end. Too deep or
// too long only sets unparseable, without a reason.
void parse_line(Context& ctx, std::string_view text, ShellFlavor flavor, int depth) {
  ShellAnalysis& a = ctx.a;
  if (depth >= kMaxDepth || text.size() > kMaxCommandBytes) {
    a.unparseable = true;
    return;
  }
  if (text.empty()) return;
  const bool bash = flavor == ShellFlavor::Bash;

  Lexer lexer(text, flavor);
  lexer.run();
  Grouper grouper(lexer.tokens, lexer.heredocs, bash);
  grouper.run();

  if (lexer.unparseable || grouper.unparseable) ctx.unparseable_reason();
  if (lexer.obfuscated) {
    a.obfuscated = true;
    ctx.reason("obfuscated", kObfuscatedEscapes);
  }

  // Collected across every pipeline of this line. Recursive calls keep their own list.
  std::vector<std::string> first_programs;  // for the eval-after-download check
  std::vector<std::string> programs;
  std::vector<std::string> effective;
  // Here-document and here-string bodies from earlier commands of the pipeline.
  std::vector<std::string_view> stdin_bodies;  // not yet read by a shell of the pipeline
  for (Pipeline& pipeline : grouper.pipelines) {
    programs.clear();
    effective.clear();
    stdin_bodies.clear();
    for (const SimpleCommand& cmd : pipeline) {
      programs.push_back(cmd.words.empty() ? std::string()
                                           : normalize_program(cmd.words[0], flavor));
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
      // At most one long-token reason per command, since the check stops at the first word found.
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
      if (cmd.has_no_command()) continue;  // FOO=1 alone runs nothing
      if (!cmd.words.empty() && program.empty()) a.obfuscated = true;

      for (std::string_view body : cmd.stdin_texts) stdin_bodies.push_back(body);
      std::span<const std::string> args;
      if (!cmd.words.empty()) args = std::span<const std::string>(cmd.words).subspan(1);
      // classify's result is the program that finally runs, and it is what the pipe checks
      // compare.
      effective.push_back(classify(ctx, program, args, flavor, depth));
      first_programs.push_back(program);

      // A shell reading its script from standard input: a here-document or here-string of
      // its own or of an earlier command of the pipeline (cat <<EOF | sh), also behind a
      // wrapper (sudo bash <<EOF).
      if (!stdin_bodies.empty() && in_table(kStdinShells, effective.back())) {
        for (std::string_view body : stdin_bodies) {
          // Read as Bash one level deeper, whatever the outer flavor.
          parse_line(ctx, trim_ws(body), ShellFlavor::Bash, depth + 1);
        }
        // Bodies read by one shell are not read again by a later one.
        stdin_bodies.clear();
      }
      ParsedCommand parsed{program, {}};
      if (!cmd.words.empty()) {
        // The words are moved out, so cmd.words is not used after this point.
        parsed.args.assign(std::make_move_iterator(cmd.words.begin() + 1),
                           std::make_move_iterator(cmd.words.end()));
      }
      a.commands.push_back(std::move(parsed));
    }
    // The programs that finally run, so that a wrapper (curl x | sudo bash) hides no sink.
    bool source_seen = false;
    // Order matters: a sink counts only after a source. Example: "curl x | sh" sets it, and "sh |
    // curl x" does not.
    for (const std::string& p : effective) {
      if (source_seen && in_table(kPipeSinks, p)) {
        a.pipe_to_shell = true;
        ctx.reason("pipe_to_shell", "Runs downloaded or decoded text as code");
        break;
      }
      if (in_table(kPipeSources, p)) source_seen = true;
    }
  }

  // Substitutions are parsed after all pipelines, in the same flavor and one level deeper.
  for (const std::string& sub : lexer.subs) {
    std::string_view t = trim_ws(sub);
    if (!t.empty()) parse_line(ctx, t, flavor, depth + 1);
  }

  // When network use is already recorded in the analysis, a program of this line that is_eval
  // accepts marks it.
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
// Public helpers

ShellAnalysis analyze_command(std::string_view text, ShellFlavor flavor) {
  // A fresh analysis, parsed from depth zero.
  ShellAnalysis analysis;
  detail::Context ctx(analysis);
  detail::parse_line(ctx, text, flavor, 0);
  return analysis;
}

// Adds to an existing analysis. Each call builds a new Context, so hash indexes are not kept
// between calls.
void parse_command_line(std::string_view text, ShellFlavor flavor, ShellAnalysis& analysis,
                        int depth) {
  detail::Context ctx(analysis);
  detail::parse_line(ctx, text, flavor, depth);
}

// Example: "C:\Tools\CURL.EXE" gives "curl" in Bash and "invoke-webrequest" in PowerShell.
std::string normalize_program(std::string_view word, ShellFlavor flavor) {
  std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  std::string name = detail::lower(word);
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

// Linear duplicate check, with no hash index.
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

// Same trimming, bracket removal and lower-casing as for hosts found in command words.
void add_host(ShellAnalysis& analysis, std::string_view text) {
  std::string host = host_text(text);
  if (!host.empty()) push_unique(analysis.hosts, host);
}

}  // namespace mirq::shell
