// Internal to the parser: declarations, shared by its two source files (the
// grammar of lists and commands, and the words, quotes and redirections).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdparse/parser.h"
#include "cmdparse/syntax.h"

namespace cmdparse::syntax::detail {

struct SyntaxError {
  size_t pos;
  std::string msg;
};

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
inline bool IsSpecialParam(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!';
}

// The value of a word made of one unquoted literal, or "".
inline std::string PlainLit(const Word& w) {
  if (w.parts.size() == 1 && w.parts[0].kind == PartKind::Lit) return w.parts[0].value;
  return {};
}

struct Stop {
  bool paren = false;     // a ")" ends the list
  bool case_end = false;  // ";;", ";&" and ";;&" end the list
  std::vector<std::string_view> words = {};
};

// Decodes the body of $'...'. `bad` is set when bash's value depends on the
// locale or is cut short by a NUL byte, so the exact value is not known.
std::string DecodeAnsi(std::string_view raw, std::string* bad);

class Parser {
 public:
  Parser(std::string_view src, int depth) : s_(src), depth_(depth) {}

  File ParseFile() {
    File f;
    f.stmts = StmtList(Stop{});
    if (!AtEnd()) Fail(p_, fmt::format("unexpected {}", Describe()));
    if (!pending_.empty()) Fail(p_, fmt::format("unclosed here-document `{}`", pending_.front()->delim));
    return f;
  }

  [[noreturn]] void Fail(size_t pos, std::string msg) { throw SyntaxError{pos, std::move(msg)}; }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    explicit Nest(Parser* p) : p_(p) {
      if (++p_->depth_ > kMaxNesting) p_->Fail(p_->p_, "nesting too deep");
    }
    ~Nest() { --p_->depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser* p_;
  };

  // ---- characters -------------------------------------------------------
  // Outside single quotes, here-document bodies and comments a backslash
  // before a newline joins the lines: both characters vanish.

  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  size_t Nx(size_t i) const {
    while (i + 1 < s_.size() && s_[i] == '\\' && s_[i + 1] == '\n') i += 2;
    return i;
  }
  char Peek() {
    p_ = Nx(p_);
    return At(p_);
  }
  char Peek2() {
    p_ = Nx(p_);
    return At(Nx(p_ + 1));
  }
  bool AtEnd() {
    p_ = Nx(p_);
    return p_ >= s_.size();
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) {
      p_ = Nx(p_);
      ++p_;
    }
  }
  void SkipBlanks() {
    while (IsBlank(Peek())) ++p_;
  }
  // Blanks, comments and (when `newlines`) newlines, reading any pending
  // here-document bodies after each newline.
  void SkipSpace(bool newlines);
  void Newline() {
    ++p_;
    if (!pending_.empty()) ReadHeredocs();
  }

  // The next word when it is a plain unquoted literal, else "".
  std::string PeekWordLit();
  void ConsumeLit(const std::string& w) { Skip(static_cast<int>(w.size())); }
  void Expect(const std::string& w);
  std::string Describe();

  // ---- lists and commands -----------------------------------------------

  std::vector<Stmt> StmtList(const Stop& stop);
  void NonEmpty(const std::vector<Stmt>& list, size_t pos, const char* what);
  bool AtAndOr();
  Stmt AndOr();
  bool AtPipe();
  Stmt Pipeline();
  Stmt Command_();
  static std::unique_ptr<Command> Make(CmdKind k) {
    auto c = std::make_unique<Command>();
    c->kind = k;
    return c;
  }

  void TrailingRedirs(Stmt* st);
  void FuncBody();
  void IfClause();
  void ForClause(const std::string& kw);
  void CaseClause();
  void TestClause();
  void ScanRegex();

  // Scans an arithmetic body starting at `from` (after "((" or "$(("). On a
  // closing "))" moves past it and returns true; otherwise leaves the
  // position alone and returns false (bash then reads it as nested
  // subshells or a command substitution).
  bool ScanArith(size_t from);
  Stmt SimpleCommand();
  bool TryAssign(Assign* out);

  // ---- redirections -----------------------------------------------------

  // True when a redirection starts here: [n]< [n]> &> or {name}< {name}>
  // ("<(" and ">(" start process substitutions instead).
  bool AtRedirect();
  Redirect Redirect_();
  void ReadHeredocs();

  // ---- words ------------------------------------------------------------

  Word ParseWord();
  WordPart SingleQuoted();

  // p_ is at the quote of $'...'.
  WordPart AnsiQuoted(size_t start);

  // p_ is at the opening double quote.
  WordPart DoubleQuoted();

  // p_ is at "$".
  WordPart Dollar(bool in_dq);

  // p_ is just after "${".
  WordPart ParamBrace(size_t start, bool in_dq);

  // p_ is at the opening backquote.
  WordPart Backquote(bool in_dq);

  // p_ is at "<(" or ">(".
  WordPart ProcSubst();

  // p_ is at the operator of "@(", "!(", "*(", "+(" or "?(".
  WordPart ExtGlob();

  std::string_view s_;
  size_t p_ = 0;
  int depth_;
  std::vector<std::shared_ptr<Heredoc>> pending_;
};

}  // namespace cmdparse::syntax::detail
