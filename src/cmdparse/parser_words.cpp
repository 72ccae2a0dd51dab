/*
 * Reads the lexical pieces of a bash command: words and their quoted, escaped and expanded parts,
 * redirection operators, here-document bodies, and the decoding of $'...' text. ParseWord splits a
 * word into parts and passes each quote or expansion to its own reader, which leaves p_ just past
 * what it consumed. Command and process substitutions call back into StmtList, and backquote
 * bodies are re-parsed by a fresh Parser that inherits depth_. A here-document redirection only
 * records its delimiter in pending_, and ReadHeredocs fills in the body once the next newline is
 * consumed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "cmdparse/parser_impl.h"

namespace cmdparse::syntax::detail {

// Makes one pass over the raw body, copying ordinary characters and a final lone backslash as they
// are. `bad` is set only while still empty, so the first reason is kept. After a NUL escape, `cut`
// drops all later output, but scanning still runs to the end.
std::string DecodeAnsi(std::string_view raw, std::string* bad) {
  std::string out;
  bool cut = false;  // bash ends the value at a NUL byte
  auto emit = [&](char c) {
    if (!cut) out += c;
  };
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      emit(c);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'a': emit('\a'); break;
      case 'b': emit('\b'); break;
      case 'e':
      case 'E': emit('\x1b'); break;
      case 'f': emit('\f'); break;
      case 'n': emit('\n'); break;
      case 'r': emit('\r'); break;
      case 't': emit('\t'); break;
      case 'v': emit('\v'); break;
      case '\\': emit('\\'); break;
      case '\'': emit('\''); break;
      case '"': emit('"'); break;
      case '?': emit('?'); break;
      // Takes up to two hex digits: \x41 gives 'A', and \x414 gives 'A' then '4'. With no digit,
      // \x stays as two characters.
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < raw.size() && hexval(raw[i + 1]) >= 0) {
          v = v * 16 + hexval(raw[++i]);
          ++n;
        }
        if (n == 0) {
          emit('\\');
          emit('x');
        } else if (v == 0) {
          if (bad->empty()) *bad = "NUL byte in $'...'";
          cut = true;
        } else {
          emit(static_cast<char>(v));
        }
        break;
      }
      // Unicode escapes, control-character escapes and an escaped newline are not decoded here;
      // they are kept verbatim and flagged.
      case 'u':
      case 'U':
      case 'c':
      case '\n':
        if (bad->empty()) *bad = "unhandled escape in $'...'";
        emit('\\');
        emit(e);
        break;
      default:
        // Takes up to three octal digits reduced to one byte: \101 is 65 ('A'), and \777 is 511 &
        // 0xff = 255. \400 gives 256 & 0xff = 0 and so ends the value like \x00.
        if (octal(e)) {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < raw.size() && octal(raw[i + 1])) {
            v = v * 8 + (raw[++i] - '0');
            ++n;
          }
          v &= 0xff;
          if (v == 0) {
            if (bad->empty()) *bad = "NUL byte in $'...'";
            cut = true;
          } else {
            emit(static_cast<char>(v));
          }
        } else {
          // Any other escape keeps its backslash, so \q yields the two characters \q.
          emit('\\');
          emit(e);
        }
    }
  }
  return out;
}

// Looks for the "))" that closes the body at paren depth 0, joining continued lines on the way.
// For "$((1+(2)))", the inner "(" raises depth to 1 and its ")" lowers it to 0; then a ")"
// followed by ")" closes the body. A depth-0 ")" without a second ")" means the text was not
// arithmetic.
bool Parser::ScanArith(size_t from) {
  int depth = 0;
  size_t r = from;
  for (;;) {
    r = Nx(r);
    if (r >= s_.size()) return false;
    char c = s_[r];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) {
        size_t q = Nx(r + 1);
        if (At(q) != ')') return false;
        p_ = q + 1;
        return true;
      }
      --depth;
    } else if (c == '\\') {
      ++r;
    } else if (c == '\'' || c == '"') {
      size_t e = s_.find(c, r + 1);
      if (e == std::string_view::npos) return false;
      r = e;
    }
    ++r;
  }
}

// Only looks ahead; p_ is not moved.
bool Parser::AtRedirect() {
  size_t q = Nx(p_);
  // A leading "{" is a redirection only in the form {name} followed by < or >; otherwise this
  // returns false even if digits follow.
  if (At(q) == '{') {
    size_t r = Nx(q + 1);
    if (IsNameStart(At(r))) {
      while (IsNameChar(At(r))) r = Nx(r + 1);
      if (At(r) == '}') {
        r = Nx(r + 1);
        if ((At(r) == '<' || At(r) == '>') && At(Nx(r + 1)) != '(') return true;
      }
    }
    return false;
  }
  while (IsDigit(At(q))) q = Nx(q + 1);
  char c = At(q);
  if (c == '<' || c == '>') return At(Nx(q + 1)) != '(';
  if (q == Nx(p_) && c == '&') return At(Nx(q + 1)) == '>';
  return false;
}

// Relies on AtRedirect having returned true, so the operator is read without further checks,
// longest form first: after "<<", a third "<" gives "<<<" and a "-" gives "<<-". pos marks the
// start for delimiter errors.
Redirect Parser::Redirect_() {
  Redirect r;
  size_t pos = Nx(p_);
  if (Peek() == '{') {
    ++p_;
    while (Peek() != '}') r.named_fd += s_[p_++];
    ++p_;
  }
  while (IsDigit(Peek())) r.fd += s_[p_++];
  char c = Peek();
  ++p_;
  if (c == '&') {
    // AtRedirect accepted "&" only when ">" follows, so this steps over that ">".
    Skip(1);  // '>'
    r.op = "&>";
    if (Peek() == '>') {
      ++p_;
      r.op = "&>>";
    }
  } else if (c == '<') {
    r.op = "<";
    char d = Peek();
    if (d == '<') {
      ++p_;
      r.op = "<<";
      char e = Peek();
      if (e == '<') {
        ++p_;
        r.op = "<<<";
      } else if (e == '-') {
        ++p_;
        r.op = "<<-";
      }
    } else if (d == '>') {
      ++p_;
      r.op = "<>";
    } else if (d == '&') {
      ++p_;
      r.op = "<&";
    }
  } else {
    r.op = ">";
    char d = Peek();
    if (d == '>') {
      ++p_;
      r.op = ">>";
    } else if (d == '&') {
      ++p_;
      r.op = ">&";
    } else if (d == '|') {
      ++p_;
      r.op = ">|";
    }
  }
  SkipBlanks();
  r.word = ParseWord();
  if (r.word.empty()) Fail(p_, fmt::format("{} must be followed by a word, found {}", r.op, Describe()));
  // Only the delimiter is built here, from the literal text of its parts. Any quoting or escaping
  // marks the body as quoted, which stops line joining in ReadHeredocs: <<'EOF' and <<E\OF both
  // give the delimiter EOF. Expansions are refused.
  if (r.op == "<<" || r.op == "<<-") {
    auto h = std::make_shared<Heredoc>();
    h->strip_tabs = r.op == "<<-";
    for (const auto& part : r.word.parts) {
      switch (part.kind) {
        case PartKind::Lit: h->delim += part.value; break;
        case PartKind::Escaped:
        case PartKind::SglQuoted:
          h->quoted = true;
          h->delim += part.value;
          break;
        case PartKind::DblQuoted:
          h->quoted = true;
          for (const auto& in : part.parts) {
            if (in.kind != PartKind::Lit) Fail(pos, "unsupported here-document delimiter");
            h->delim += in.value;
          }
          break;
        default: Fail(pos, "unsupported here-document delimiter");
      }
    }
    // The Heredoc is shared with pending_, so the body that ReadHeredocs fills in later is seen
    // through this redirection.
    r.heredoc = h;
    pending_.push_back(std::move(h));
  }
  return r;
}

// Runs with p_ at the start of the line after a newline. Bodies are read in the order their
// redirections appeared. Clearing after the move is needed because a moved-from vector is not
// guaranteed to be empty.
void Parser::ReadHeredocs() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& h : pending) {
    for (;;) {
      if (p_ >= s_.size()) Fail(p_, fmt::format("unclosed here-document `{}`", h->delim));
      std::string line;
      for (;;) {
        size_t e = s_.find('\n', p_);
        std::string_view phys = s_.substr(p_, e == std::string_view::npos ? std::string_view::npos : e - p_);
        p_ = e == std::string_view::npos ? s_.size() : e + 1;
        size_t bs = 0;
        while (bs < phys.size() && phys[phys.size() - 1 - bs] == '\\') ++bs;
        if (!h->quoted && bs % 2 == 1 && e != std::string_view::npos) {
          line.append(phys.substr(0, phys.size() - 1));
          continue;
        }
        line.append(phys);
        break;
      }
      // <<- strips leading tabs before the delimiter test, so a tab-indented delimiter still
      // matches and body lines lose their tabs too.
      if (h->strip_tabs) {
        size_t tabs = line.find_first_not_of('\t');
        line.erase(0, tabs == std::string::npos ? line.size() : tabs);
      }
      // The delimiter must fill the whole line; trailing blanks prevent a match.
      if (line == h->delim) break;
      h->body += line;
      h->body += '\n';
    }
  }
}

// Reads up to an unquoted metacharacter or the end of input. Runs of plain characters are gathered
// into Lit parts. A Word with no parts means nothing word-like was there, and the caller decides
// whether that is an error.
Word Parser::ParseWord() {
  Word w;
  w.pos = Nx(p_);
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) {
      WordPart part;
      part.kind = PartKind::Lit;
      part.value = std::move(lit);
      w.parts.push_back(std::move(part));
      lit.clear();
    }
  };
  for (;;) {
    if (AtEnd()) break;
    char c = Peek();
    // This is tested before the metacharacter check because "<" and ">" are metacharacters; "<("
    // here starts a process substitution.
    if ((c == '<' || c == '>') && Peek2() == '(') {
      flush();
      w.parts.push_back(ProcSubst());
      continue;
    }
    if (IsMeta(c)) break;
    switch (c) {
      case '\\':
        if (p_ + 1 >= s_.size()) {
          lit += '\\';  // a trailing backslash stands for itself
          ++p_;
        } else {
          flush();
          WordPart part;
          part.kind = PartKind::Escaped;
          part.value = std::string(1, s_[p_ + 1]);
          w.parts.push_back(std::move(part));
          p_ += 2;
        }
        break;
      case '\'':
        flush();
        w.parts.push_back(SingleQuoted());
        break;
      case '"':
        flush();
        w.parts.push_back(DoubleQuoted());
        break;
      case '$': {
        flush();
        WordPart part = Dollar(false);
        // A lone "$" returns as Lit and begins the current literal, so "$%x" becomes the single
        // part "$%x".
        if (part.kind == PartKind::Lit) {
          lit += part.value;
        } else {
          w.parts.push_back(std::move(part));
        }
        break;
      }
      case '`':
        flush();
        w.parts.push_back(Backquote(false));
        break;
      case '@':
      case '!':
      case '*':
      case '+':
      case '?':
        // These characters start an extended glob only right before "("; otherwise they stay in
        // the literal.
        if (Peek2() == '(') {
          flush();
          w.parts.push_back(ExtGlob());
          break;
        }
        lit += c;
        ++p_;
        break;
      default:
        lit += c;
        ++p_;
    }
  }
  flush();
  return w;
}

// Takes everything up to the next single quote verbatim, with no escapes and no line joining.
WordPart Parser::SingleQuoted() {
  size_t start = p_;
  size_t e = s_.find('\'', p_ + 1);
  if (e == std::string_view::npos) Fail(start, "reached end of input without closing quote '");
  WordPart part;
  part.kind = PartKind::SglQuoted;
  part.value = std::string(s_.substr(start + 1, e - start - 1));
  p_ = e + 1;
  return part;
}

// A backslash skips itself and the next character, so \' does not close the string. The
// still-escaped body goes to DecodeAnsi, which fills part.bad. start is the "$", so errors point
// there.
WordPart Parser::AnsiQuoted(size_t start) {
  size_t r = p_ + 1;
  for (;;) {
    if (r >= s_.size()) Fail(start, "reached end of input without closing quote '");
    if (s_[r] == '\\') {
      r += 2;
      continue;
    }
    if (s_[r] == '\'') break;
    ++r;
  }
  WordPart part;
  part.kind = PartKind::AnsiQuoted;
  part.value = DecodeAnsi(s_.substr(p_ + 1, r - p_ - 1), &part.bad);
  p_ = r + 1;
  return part;
}

// A backslash is dropped only before $, `, " or \; elsewhere it stays, so "\n" keeps both
// characters.
WordPart Parser::DoubleQuoted() {
  Nest nest(this);
  size_t start = p_;
  ++p_;
  WordPart part;
  part.kind = PartKind::DblQuoted;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) {
      WordPart in;
      in.kind = PartKind::Lit;
      in.value = std::move(lit);
      part.parts.push_back(std::move(in));
      lit.clear();
    }
  };
  for (;;) {
    if (AtEnd()) Fail(start, "reached end of input without closing quote \"");
    char c = Peek();
    if (c == '"') {
      ++p_;
      break;
    }
    if (c == '\\') {
      char d = At(p_ + 1);
      if (d == '$' || d == '`' || d == '"' || d == '\\') {
        lit += d;
        p_ += 2;
      } else {
        lit += '\\';
        ++p_;
      }
      continue;
    }
    if (c == '$') {
      WordPart in = Dollar(true);
      // Unlike ParseWord, this merges a lone "$" into the pending literal, so "a$" stays one Lit
      // part.
      if (in.kind == PartKind::Lit) {
        lit += in.value;
      } else {
        flush();
        part.parts.push_back(std::move(in));
      }
      continue;
    }
    if (c == '`') {
      flush();
      part.parts.push_back(Backquote(true));
      continue;
    }
    lit += c;
    ++p_;
  }
  flush();
  return part;
}

// Leaves p_ after the expansion. Substitution and arithmetic bodies are checked or skipped but not
// kept; the part records its kind and, for a parameter, the name.
WordPart Parser::Dollar(bool in_dq) {
  Nest nest(this);
  size_t start = p_;
  size_t q = Nx(p_ + 1);
  char c = At(q);
  WordPart part;
  if (c == '{') {
    p_ = q + 1;
    return ParamBrace(start, in_dq);
  }
  if (c == '(') {
    // "$((" is tried as arithmetic first. Without a matching "))", as in "$((a); (b))", it is
    // reparsed as a command substitution whose list begins with a subshell.
    if (At(Nx(q + 1)) == '(' && ScanArith(Nx(q + 1) + 1)) {
      part.kind = PartKind::ArithmExp;
      return part;
    }
    p_ = q + 1;
    auto body = StmtList(Stop{.paren = true});
    if (Peek() != ')') Fail(start, "reached end of input without matching $( with )");
    ++p_;
    part.kind = PartKind::CmdSubst;
    return part;
  }
  if (c == '[') {
    // Brackets are counted, so "$[a[1]+2]" ends at its last "]".
    int depth = 0;
    size_t r = q + 1;
    for (;; ++r) {
      if (r >= s_.size()) Fail(start, "reached end of input without matching $[ with ]");
      if (s_[r] == '[') ++depth;
      if (s_[r] == ']' && depth-- == 0) break;
    }
    p_ = r + 1;
    part.kind = PartKind::ArithmExp;
    return part;
  }
  // $'...' and $"..." are quote forms only outside double quotes; inside them, "$'" falls through
  // to a lone "$".
  if (!in_dq && c == '\'') {
    p_ = q;
    return AnsiQuoted(start);
  }
  if (!in_dq && c == '"') {
    p_ = q;
    return DoubleQuoted();
  }
  part.kind = PartKind::ParamExp;
  // A name takes the longest run of name characters, while a digit or special parameter is one
  // character: "$12" is $1 followed by a literal 2.
  if (IsNameStart(c)) {
    while (IsNameChar(At(q))) {
      part.value += At(q);
      q = Nx(q + 1);
    }
    p_ = q;
    return part;
  }
  if (IsDigit(c) || IsSpecialParam(c)) {
    part.value = std::string(1, c);
    p_ = q + 1;
    return part;
  }
  // Anything else leaves "$" as literal text and consumes only the "$".
  part.kind = PartKind::Lit;
  part.value = "$";
  p_ = start + 1;
  return part;
}

// After the name, scans on to the matching "}", parsing quotes and nested expansions so that a "}"
// inside them does not close the brace; operators after the name are checked but dropped.
WordPart Parser::ParamBrace(size_t start, bool in_dq) {
  WordPart part;
  part.kind = PartKind::ParamExp;
  size_t q = Nx(p_);
  auto name_at = [&](size_t i) {
    char c = At(i);
    return IsNameChar(c) || IsSpecialParam(c);
  };
  // "#" or "!" is a prefix only when a name or special parameter follows: "${#x}" names x, "${##}"
  // names #, and "${#}" is # itself.
  if ((At(q) == '#' || At(q) == '!') && name_at(Nx(q + 1)) && At(Nx(q + 1)) != '}') q = Nx(q + 1);
  if (IsNameStart(At(q))) {
    while (IsNameChar(At(q))) {
      part.value += At(q);
      q = Nx(q + 1);
    }
  } else if (IsDigit(At(q))) {
    while (IsDigit(At(q))) {
      part.value += At(q);
      q = Nx(q + 1);
    }
  } else if (IsSpecialParam(At(q))) {
    part.value = std::string(1, At(q));
    q = Nx(q + 1);
  }
  p_ = q;
  for (;;) {
    if (AtEnd()) Fail(start, "reached end of input without matching ${ with }");
    char c = Peek();
    switch (c) {
      case '}': ++p_; return part;
      // The step over the escaped character is clamped so that a trailing backslash cannot move p_
      // past the end.
      case '\\': p_ = std::min(p_ + 2, s_.size()); break;
      case '\'':
        // Inside double quotes, a single quote within ${...} is an ordinary character.
        if (in_dq) {
          ++p_;
        } else {
          SingleQuoted();
        }
        break;
      case '"': DoubleQuoted(); break;
      case '$': Dollar(in_dq); break;
      case '`': Backquote(in_dq); break;
      default: ++p_;
    }
  }
}

// Copies the body up to the next unescaped backquote, dropping the backslash before $, ` and \,
// and before " inside double quotes. The copy is parsed by a Parser that starts at this depth_, so
// nesting still counts toward kMaxNesting. Inner errors are reported at the opening backquote.
WordPart Parser::Backquote(bool in_dq) {
  Nest nest(this);
  size_t start = p_;
  std::string body;
  size_t r = p_ + 1;
  for (;;) {
    if (r >= s_.size()) Fail(start, "reached end of input without closing quote `");
    char c = s_[r];
    if (c == '`') break;
    if (c == '\\' && r + 1 < s_.size()) {
      char d = s_[r + 1];
      if (d == '$' || d == '`' || d == '\\' || (in_dq && d == '"')) {
        body += d;
        r += 2;
        continue;
      }
    }
    body += c;
    ++r;
  }
  p_ = r + 1;
  Parser inner(body, depth_);
  try {
    inner.ParseFile();
  } catch (const SyntaxError& e) {
    Fail(start, "in command substitution: " + e.msg);
  }
  WordPart part;
  part.kind = PartKind::CmdSubst;
  return part;
}

// The statement list is checked up to ")" but not kept.
WordPart Parser::ProcSubst() {
  size_t start = p_;
  Skip(2);
  auto body = StmtList(Stop{.paren = true});
  if (Peek() != ')') Fail(start, "reached end of input without matching ( with )");
  ++p_;
  WordPart part;
  part.kind = PartKind::ProcSubst;
  return part;
}

// Scans raw text to the ")" that balances the opening one, counting nested parens and skipping
// backslash pairs, so "@(a|(b))" ends at its last ")".
WordPart Parser::ExtGlob() {
  size_t start = p_;
  Skip(2);
  int depth = 0;
  for (;;) {
    if (p_ >= s_.size()) Fail(start, "reached end of input without matching ( with )");
    char c = s_[p_];
    if (c == '\\') {
      p_ += 2;
      continue;
    }
    ++p_;
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) break;
  }
  WordPart part;
  part.kind = PartKind::ExtGlob;
  return part;
}

}  // namespace cmdparse::syntax::detail
