// Lexical reading of one command line: words with their quotes removed, operators and
// redirections, here-document bodies and the texts of command substitutions.
#include <cstdint>

#include "core/shell_internal.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::shell::detail {
namespace {

// Space plus the byte range 9 to 13: tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Result of a forward scan for a closing character: the text before it, the index just past it,
// and whether it was found at all.
struct Balanced {
  std::string inner;
  std::size_t next;
  bool found;
};

// Reads up to the matching close character; quotes are copied whole, backslash is not special
// outside them. Moves forward only.
Balanced read_balanced(std::string_view s, std::size_t pos, char open, char close) {
  // Until a close is found, next stays at the input size, so a caller that resumes from it stops
  // there.
  Balanced r{{}, s.size(), false};
  // Depth starts at one for the open character just before pos. Each nested open raises it and
  // each close lowers it, and only the close that brings it to zero ends the scan. Example: for
  // "a(b)c)" the first ")" brings 2 back to 1 and is kept, and the last one ends the scan with
  // inner "a(b)c".
  int count = 1;
  std::size_t i = pos;
  while (i < s.size()) {
    char c = s[i];
    // Double-quoted text is copied with its quotes, and a backslash carries the next character
    // with it, so a quoted or escaped bracket does not change the depth.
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
      // An unclosed double quote runs to the end of the input.
      if (i < s.size()) r.inner += s[i++];
      continue;
    }
    if (c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      // An unclosed single quote is taken to the last character, so the rest of the input is
      // copied and the scan ends.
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
    // Nested open and close characters are copied into inner as well.
    r.inner += c;
    ++i;
  }
  return r;
}

// Backticks do not nest: the text runs to the next backtick, or to the end of the input with found
// false.
Balanced read_backticks(std::string_view s, std::size_t pos) {
  std::size_t end = s.find('`', pos);
  if (end == std::string_view::npos) return {std::string(s.substr(pos)), s.size(), false};
  return {std::string(s.substr(pos, end - pos)), end + 1, true};
}

// One left-to-right pass over s_ with i_ as the cursor. The current word builds up in word_ until
// a separator calls end_word. Operators, redirections, substitution texts and here-documents go
// into the public vectors in the order they are met.
class Lexer {
 public:
  // Bash escapes with backslash and PowerShell with the backtick. run checks esc_ before its
  // switch, which is why a PowerShell backtick never reaches the backtick case.
  Lexer(std::string_view s, ShellFlavor flavor)
      : s_(s), bash_(flavor == ShellFlavor::Bash), esc_(bash_ ? '\\' : '`') {}

  void run();

  std::vector<Token> tokens;
  // Texts of command and process substitutions and of PowerShell groups and script blocks, in the
  // order they are read.
  std::vector<std::string> subs;
  // A HereDoc redirect token holds its index into this list.
  std::vector<HereDoc> heredocs;
  // Set on an unclosed quote, bracket or backtick and on an array assignment still open when a
  // word ends. Reading carries on after it is set.
  bool unparseable = false;
  // Set by $'...' quoting and by ${!...} expansion.
  bool obfuscated = false;

 private:
  // mark_ records that a word is under way even when its text is empty, so '' still yields an
  // empty word token.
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
      // Outside a comment the word can be plain or an assignment. Its substitution range runs from
      // word_subs_ to the current count, so it covers the substitutions read inside the word.
      tokens.push_back({Kind::Word, 0, plain_ && !comment_, std::move(word_), 0,
                        assign_ == Assign::Yes && !comment_, word_subs_, subs.size()});
    } else if (subs.size() > word_subs_ && !tokens.empty() && tokens.back().kind == Kind::Word) {
      // A PowerShell (...) between words belongs to the command of the word before it.
      tokens.back().sub_end = subs.size();
    }
    // The next word's substitution range starts at the current count.
    word_subs_ = subs.size();
    word_.clear();
    mark_ = false;
    plain_ = true;
    assign_ = Assign::Name;
  }
  // Quotes, escapes and expansions make the word non-plain. When one comes before any "=", the
  // word can no longer be an assignment, but once NAME= has been seen, Yes is kept.
  void not_plain() {
    plain_ = false;
    if (assign_ == Assign::Name) assign_ = Assign::No;
  }
  // A character taken as written, outside quotes.
  void literal(char c) {
    // The NAME= test runs only while the name is still being read. Letters and "_" are allowed
    // anywhere, digits only after the first character, and "=" after at least one character.
    // Examples: "A1=x" gives Yes, "1A=x" gives No at the digit, and "=x" gives No.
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
  // Operator tokens carry no text and are never plain.
  void push_op(Op op) { tokens.push_back({Kind::Op, static_cast<std::uint8_t>(op), false, {}}); }
  void push_redirect(Redir r, std::size_t heredoc = 0) {
    tokens.push_back({Kind::Redirect, static_cast<std::uint8_t>(r), false, {}, heredoc});
  }
  // Past the end it yields NUL, so a look-ahead needs no bound check.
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
  // Cursor into s_. Helpers that read a construct leave it just past that construct.
  std::size_t i_ = 0;
  std::string word_;
  bool mark_ = false;
  bool plain_ = true;
  // Count of open array "(" characters. While it is above zero, blanks, line feeds and ")" stay in
  // the word.
  int array_depth_ = 0;
  // Index of the first here-document whose body has not been read yet.
  std::size_t pending_heredoc_ = 0;
  std::size_t word_subs_ = 0;  // subs.size() when the current word began
  // After a "#" that starts a word, up to the line end. Its words are still read as words (an
  // over-reading that errs on the safe side), but they open no group and no reserved word.
  bool comment_ = false;
  // Name while the word may still be a NAME=, Yes once it is one, No once it cannot be.
  enum class Assign : std::uint8_t { Name, Yes, No } assign_ = Assign::Name;
};

// Single quotes hide their contents and a backslash skips the next character. $( and, in Bash,
// backticks are read to their end and their text is collected. $(( is only stepped over, so its
// contents are scanned here as body text. An unclosed construct in the body is not flagged.
void Lexer::scan_substitutions(std::string_view body) {
  std::size_t j = 0;
  while (j < body.size()) {
    char c = body[j];
    if (c == '\'') {
      std::size_t end = body.find('\'', j + 1);
      j = end == std::string_view::npos ? body.size() : end + 1;
    } else if (c == '\\') {
      // This can step past the end; the loop test then ends the scan.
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
  // The cursor moves past the closing parenthesis, or to the end when there is none.
  Balanced b = read_balanced(s_, pos, '(', ')');
  if (!b.found) unparseable = true;
  subs.push_back(std::move(b.inner));
  i_ = b.next;
}

// Only the substitutions inside are kept. pos is just after "((", so the inner scan stops at the
// first of the two closing parentheses, and the second is skipped below. Example: for "$((1+2))"
// the inner text is "1+2" and i_ ends past both parentheses.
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

// Nothing is escaped inside single quotes. In PowerShell a doubled quote stands for one quote, so
// 'it''s' gives it's.
void Lexer::single_quoted() {
  mark_ = true;
  not_plain();
  std::size_t i = i_ + 1;
  while (true) {
    std::size_t end = s_.find('\'', i);
    // With no closing quote, the rest of the input joins the word.
    if (end == std::string_view::npos) {
      word_.append(s_.substr(i));
      unparseable = true;
      i_ = s_.size();
      return;
    }
    word_.append(s_.substr(i, end - i));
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
    if (!bash_ && c == '`') {
      // A PowerShell backtick in last place is kept as itself. i then passes n, and the next round
      // flags the unclosed quote.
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
      // substitution and arithmetic move i_, and the local index follows it.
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
  // Each backslash is dropped and the character after it is kept as written, so \n adds n to the
  // word.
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
  // The character after "$" picks the form: $((, ${, $( or a literal dollar.
  if (nx == '(' && has(i_ + 2, '(')) {
    arithmetic(i_ + 3);
  } else if (nx == '{') {
    // The braced text is not added to the word, except in the ${HOME} case, but the substitutions
    // inside it are collected. A leading "!" marks indirect expansion.
    Balanced b = read_balanced(s_, i_ + 2, '{', '}');
    if (!b.found) unparseable = true;
    if (!b.inner.empty() && b.inner[0] == '!') obfuscated = true;
    // ${HOME} is kept as written, so that the paths it starts expand as "~" does.
    if (b.found && b.inner == "HOME") word_ += "${HOME}";
    scan_substitutions(b.inner);
    i_ = b.next;
  } else if (nx == '(') {
    substitution(i_ + 2);
  } else {
    // For a lone "$" or a $NAME, the dollar stays in the word and the name follows as literal
    // characters.
    append('$');
    not_plain();
    ++i_;
    return;
  }
  // Each expansion makes a word even when it adds no text, so "$(cmd)" on its own still yields a
  // word token.
  mark_ = true;
  not_plain();
}

// "<<" seen; `pos` is just after it. The body is read at the end of the line.
void Lexer::here_document(std::size_t pos) {
  // An optional "-" (the <<- form) is skipped, and then any blanks before the delimiter.
  std::size_t j = pos;
  if (has(j, '-')) ++j;
  while (has(j, ' ') || has(j, '\t')) ++j;
  HereDoc doc{{}, false, {}};
  // A quoted delimiter is taken whole up to its matching quote. The body of a quoted delimiter
  // gets no substitution scan.
  if (has(j, '\'') || has(j, '"')) {
    char q = s_[j];
    std::size_t end = s_.find(q, j + 1);
    if (end == std::string_view::npos) {
      unparseable = true;
      end = s_.size();
    }
    doc.delimiter = std::string(s_.substr(j + 1, end - j - 1));
    doc.quoted = true;
    // With no closing quote, j stays at the end of the input.
    j = end < s_.size() ? end + 1 : end;
  } else {
    // An unquoted delimiter runs to a blank or an operator character. Quote and backslash
    // characters are dropped from it but mark it quoted, so E"O"F gives EOF quoted.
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
      // Non-ASCII bytes are decoded as UTF-8, so multi-byte white space ends the delimiter and
      // other characters are copied whole.
      if (unicode::is_white_space(utf8::decode(s_, next))) break;
      doc.delimiter.append(s_.substr(j, next - j));
      j = next;
    }
  }
  i_ = j;
  // The delimiter is not a word of the command.
  mark_ = false;
  // An empty delimiter, as from a "<<" at the end of the input, adds no here-document and no
  // token.
  if (doc.delimiter.empty()) return;
  heredocs.push_back(std::move(doc));
  push_redirect(Redir::HereDoc, heredocs.size() - 1);
}

// Called just after a line feed: the bodies of the here-documents opened on that line follow.
void Lexer::read_heredoc_bodies() {
  // Bodies are read in the order their "<<" appeared on the line. Each body runs up to the first
  // line whose trimmed text equals its delimiter, or else to the end of the input without being
  // flagged. Each body line keeps a line feed.
  const std::size_t n = s_.size();
  for (; pending_heredoc_ < heredocs.size(); ++pending_heredoc_) {
    HereDoc& doc = heredocs[pending_heredoc_];
    while (i_ < n) {
      std::size_t nl = s_.find('\n', i_);
      std::size_t line_end = nl == std::string_view::npos ? n : nl;
      std::string_view line = s_.substr(i_, line_end - i_);
      i_ = nl == std::string_view::npos ? n : nl + 1;
      // Trimming both sides lets a <<- body end on an indented delimiter line.
      if (unicode::trim_white_space(line) == doc.delimiter) break;
      doc.body.append(line);
      doc.body += '\n';
    }
    // Only an unquoted delimiter lets the body expand, so only then are its substitutions
    // collected.
    if (!doc.quoted) scan_substitutions(doc.body);
  }
  // The bodies' substitutions belong to no word, so the next word's range starts after them.
  word_subs_ = subs.size();
}

void Lexer::run() {
  const std::size_t n = s_.size();
  while (i_ < n) {
    char c = s_[i_];
    // An escaped character is taken literally, and an escaped line feed joins the lines. An escape
    // in last place is kept as itself.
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
        // The line feed ends the comment and the line. The bodies of the here-documents opened on
        // that line are then consumed before lexing resumes after them.
        end_word();
        comment_ = false;
        push_op(Op::Newline);
        ++i_;
        read_heredoc_bodies();
        break;
      case ';':
        end_word();
        ++i_;
        // In Bash, ";;", ";&" and ";;&" end a case branch. Otherwise any run of semicolons gives
        // one Semi.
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
        // In Bash, "<<<" is a here-string whose word follows as an ordinary token. Any other "<<"
        // starts a here-document.
        if (has(i_ + 1, '<')) {
          if (bash_ && has(i_ + 2, '<')) {
            push_redirect(Redir::HereString);
            i_ += 3;
          } else {
            here_document(i_ + 2);
          }
        } else if (bash_ && has(i_ + 1, '(')) {  // process substitution runs a command
          // The process substitution's text goes to subs, and the construct counts as part of the
          // current word.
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
        std::string fd;  // the descriptor redirected: empty for the standard output
        // Digits directly before ">" are the descriptor, not a word, and they move into the
        // redirect token's text. Example: "2>>log" gives an Append redirect with text "2" followed
        // by the word "log".
        if (mark_ && all_digits(word_)) {
          fd = std::move(word_);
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
        // ">>" appends, and in Bash ">|" is taken as ">". A following "&" makes ">" an OutDup
        // (>&2), while ">>&" stays Append.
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
        tokens.back().text = std::move(fd);
        break;
      }
      case '\'': single_quoted(); break;
      case '"': double_quoted(); break;
      case '$': dollar(); break;
      case '`':  // only reached in Bash: in PowerShell it is the escape character
        backticks(i_ + 1);
        mark_ = true;
        not_plain();
        break;
      case '(':
        // In PowerShell a parenthesised group is taken whole as a substitution, and it ends the
        // word before it.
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
        // ")" closes a group only in Bash outside an array or a comment. Inside an array it lowers
        // the depth, and in PowerShell it is literal.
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
        // "#" starts a comment only at the start of a Bash word, so a#b stays one word.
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
  // The last word is flushed here, which also flags an array still open at the end.
  end_word();
}

}  // namespace

// Runs one Lexer over the whole text and moves its results out.
Lexed lex(std::string_view text, ShellFlavor flavor) {
  Lexer lexer(text, flavor);
  lexer.run();
  return Lexed{std::move(lexer.tokens), std::move(lexer.subs), std::move(lexer.heredocs),
               lexer.unparseable, lexer.obfuscated};
}

}  // namespace mirq::shell::detail
