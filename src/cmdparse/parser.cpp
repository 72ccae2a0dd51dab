#include "cmdparse/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace cmdparse::syntax {
namespace {

struct SyntaxError {
  size_t pos;
  std::string msg;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsSpecialParam(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!';
}

bool IsDeclKeyword(const std::string& w) {
  return w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset" ||
         w == "nameref";
}

// The value of a word made of one unquoted literal, or "".
std::string PlainLit(const Word& w) {
  if (w.parts.size() == 1 && w.parts[0].kind == PartKind::Lit) return w.parts[0].value;
  return {};
}

// Words that end a construct and so cannot start a command.
bool IsClosingWord(const std::string& w) {
  return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" ||
         w == "esac" || w == "}" || w == "in" || w == "!";
}

struct Stop {
  bool paren = false;     // a ")" ends the list
  bool case_end = false;  // ";;", ";&" and ";;&" end the list
  std::vector<std::string_view> words = {};
};

// Decodes the body of $'...'. `bad` is set when bash's value depends on the
// locale or is cut short by a NUL byte, so the exact value is not known.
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
      case 'u':
      case 'U':
      case 'c':
      case '\n':
        if (bad->empty()) *bad = "unhandled escape in $'...'";
        emit('\\');
        emit(e);
        break;
      default:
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
          emit('\\');
          emit(e);
        }
    }
  }
  return out;
}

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
  void SkipSpace(bool newlines) {
    for (;;) {
      SkipBlanks();
      char c = Peek();
      if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
        continue;
      }
      if (newlines && c == '\n') {
        Newline();
        continue;
      }
      return;
    }
  }
  void Newline() {
    ++p_;
    if (!pending_.empty()) ReadHeredocs();
  }

  // The next word when it is a plain unquoted literal, else "".
  std::string PeekWordLit() {
    std::string w;
    size_t q = Nx(p_);
    while (q < s_.size()) {
      char c = s_[q];
      if (IsMeta(c)) break;
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return {};
      w += c;
      q = Nx(q + 1);
    }
    return w;
  }
  void ConsumeLit(const std::string& w) { Skip(static_cast<int>(w.size())); }
  void Expect(const std::string& w) {
    if (PeekWordLit() != w) Fail(p_, fmt::format("expected `{}`, found {}", w, Describe()));
    ConsumeLit(w);
  }

  std::string Describe() {
    if (AtEnd()) return "end of input";
    char c = Peek();
    if (c == '\n') return "newline";
    std::string w = PeekWordLit();
    if (!w.empty()) return "`" + w + "`";
    char d = Peek2();
    if ((c == ';' && d == ';') || (c == '&' && d == '&') || (c == '|' && d == '|'))
      return fmt::format("`{}{}`", c, d);
    return fmt::format("`{}`", c);
  }

  // ---- lists and commands -----------------------------------------------

  std::vector<Stmt> StmtList(const Stop& stop) {
    Nest nest(this);
    std::vector<Stmt> out;
    for (;;) {
      SkipSpace(true);
      if (AtEnd()) break;
      char c = Peek();
      if (stop.paren && c == ')') break;
      if (stop.case_end && c == ';' && (Peek2() == ';' || Peek2() == '&')) break;
      if (!stop.words.empty()) {
        std::string w = PeekWordLit();
        if (!w.empty() && std::find(stop.words.begin(), stop.words.end(), w) != stop.words.end()) break;
      }
      Stmt st = AndOr();
      SkipBlanks();
      c = Peek();
      if (c == '&') {
        ++p_;
        st.background = true;
      } else if (c == ';') {
        char d = Peek2();
        if (d == ';' || d == '&') {
          if (!stop.case_end) Fail(p_, fmt::format("unexpected {}", Describe()));
        } else {
          ++p_;
        }
      } else if (c == '\n' || c == '#' || AtEnd() || (stop.paren && c == ')')) {
        // the list goes on (or ends) here
      } else {
        Fail(p_, fmt::format("unexpected {}", Describe()));
      }
      out.push_back(std::move(st));
    }
    return out;
  }

  void NonEmpty(const std::vector<Stmt>& list, size_t pos, const char* what) {
    if (list.empty()) Fail(pos, fmt::format("{} must be followed by a command", what));
  }

  bool AtAndOr() {
    SkipBlanks();
    char c = Peek(), d = Peek2();
    return (c == '&' && d == '&') || (c == '|' && d == '|');
  }

  Stmt AndOr() {
    Stmt first = Pipeline();
    if (!AtAndOr()) return first;
    Stmt st;
    st.pos = first.pos;
    st.cmd = std::make_unique<Command>();
    st.cmd->kind = CmdKind::Binary;
    st.cmd->stmts.push_back(std::move(first));
    while (AtAndOr()) {
      Skip(2);
      SkipSpace(true);
      st.cmd->stmts.push_back(Pipeline());
    }
    return st;
  }

  bool AtPipe() {
    SkipBlanks();
    return Peek() == '|' && Peek2() != '|';
  }

  Stmt Pipeline() {
    Nest nest(this);
    SkipBlanks();
    size_t pos = p_;
    if (PeekWordLit() == "time") {
      ConsumeLit("time");
      SkipBlanks();
      if (PeekWordLit() == "-p") {
        ConsumeLit("-p");
        SkipBlanks();
      }
      char c = Peek();
      if (!AtEnd() && c != '\n' && c != ';' && c != '&' && c != ')' && c != '#') Pipeline();
      Stmt st;
      st.pos = pos;
      st.cmd = std::make_unique<Command>();
      st.cmd->kind = CmdKind::Time;
      return st;
    }
    bool negated = false;
    while (PeekWordLit() == "!") {
      ConsumeLit("!");
      negated = true;
      SkipBlanks();
    }
    Stmt first = Command_();
    if (AtPipe()) {
      Stmt st;
      st.pos = first.pos;
      st.cmd = std::make_unique<Command>();
      st.cmd->kind = CmdKind::Binary;
      st.cmd->stmts.push_back(std::move(first));
      while (AtPipe()) {
        Skip(1);
        if (Peek() == '&') ++p_;
        SkipSpace(true);
        st.cmd->stmts.push_back(Command_());
      }
      first = std::move(st);
    }
    first.negated = negated;
    first.pos = pos;
    return first;
  }

  Stmt Command_() {
    Nest nest(this);
    SkipBlanks();
    Stmt st;
    st.pos = p_;
    if (AtEnd()) Fail(p_, "expected a command, found end of input");
    char c = Peek();
    if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && Peek2() != '>'))
      Fail(p_, fmt::format("unexpected {}", Describe()));
    if (c == '(') {
      if (Peek2() == '(' && ScanArith(Nx(Nx(p_) + 1) + 1)) {
        st.cmd = std::make_unique<Command>();
        st.cmd->kind = CmdKind::Arithm;
      } else {
        size_t open = p_;
        ++p_;
        auto body = StmtList(Stop{.paren = true});
        if (Peek() != ')') Fail(open, "reached end of input without matching ( with )");
        ++p_;
        NonEmpty(body, open, "(");
        st.cmd = std::make_unique<Command>();
        st.cmd->kind = CmdKind::Subshell;
        st.cmd->stmts = std::move(body);
      }
      TrailingRedirs(&st);
      return st;
    }
    std::string w = PeekWordLit();
    if (w == "{") {
      ConsumeLit(w);
      auto body = StmtList(Stop{.words = {"}"}});
      Expect("}");
      NonEmpty(body, st.pos, "{");
      st.cmd = std::make_unique<Command>();
      st.cmd->kind = CmdKind::Block;
      st.cmd->stmts = std::move(body);
    } else if (w == "if") {
      IfClause();
      st.cmd = Make(CmdKind::If);
    } else if (w == "while" || w == "until") {
      ConsumeLit(w);
      NonEmpty(StmtList(Stop{.words = {"do"}}), st.pos, w.c_str());
      Expect("do");
      NonEmpty(StmtList(Stop{.words = {"done"}}), st.pos, "do");
      Expect("done");
      st.cmd = Make(CmdKind::While);
    } else if (w == "for" || w == "select") {
      ForClause(w);
      st.cmd = Make(CmdKind::For);
    } else if (w == "case") {
      CaseClause();
      st.cmd = Make(CmdKind::Case);
    } else if (w == "function") {
      ConsumeLit(w);
      SkipBlanks();
      if (ParseWord().empty()) Fail(p_, fmt::format("expected a function name, found {}", Describe()));
      SkipBlanks();
      if (Peek() == '(') {
        ++p_;
        SkipBlanks();
        if (Peek() != ')') Fail(p_, fmt::format("expected `)`, found {}", Describe()));
        ++p_;
      }
      FuncBody();
      st.cmd = Make(CmdKind::Func);
      return st;
    } else if (w == "[[") {
      TestClause();
      st.cmd = Make(CmdKind::Test);
    } else if (w == "coproc") {
      ConsumeLit(w);
      Command_();
      st.cmd = Make(CmdKind::Coproc);
      return st;
    } else if (IsClosingWord(w)) {
      Fail(p_, fmt::format("unexpected {}", Describe()));
    } else {
      return SimpleCommand();
    }
    TrailingRedirs(&st);
    return st;
  }

  static std::unique_ptr<Command> Make(CmdKind k) {
    auto c = std::make_unique<Command>();
    c->kind = k;
    return c;
  }

  void TrailingRedirs(Stmt* st) {
    for (;;) {
      SkipBlanks();
      if (!AtRedirect()) return;
      st->redirs.push_back(Redirect_());
    }
  }

  void FuncBody() {
    SkipSpace(true);
    Stmt body = Command_();
    if (!body.cmd || body.cmd->kind == CmdKind::Call)
      Fail(body.pos, "a function body must be a compound command");
  }

  void IfClause() {
    size_t pos = p_;
    ConsumeLit("if");
    NonEmpty(StmtList(Stop{.words = {"then"}}), pos, "if");
    Expect("then");
    NonEmpty(StmtList(Stop{.words = {"elif", "else", "fi"}}), pos, "then");
    for (;;) {
      std::string w = PeekWordLit();
      if (w == "elif") {
        ConsumeLit(w);
        NonEmpty(StmtList(Stop{.words = {"then"}}), pos, "elif");
        Expect("then");
        NonEmpty(StmtList(Stop{.words = {"elif", "else", "fi"}}), pos, "then");
      } else if (w == "else") {
        ConsumeLit(w);
        NonEmpty(StmtList(Stop{.words = {"fi"}}), pos, "else");
        Expect("fi");
        return;
      } else if (w == "fi") {
        ConsumeLit(w);
        return;
      } else {
        Fail(pos, "reached end of input without `fi`");
      }
    }
  }

  void ForClause(const std::string& kw) {
    size_t pos = p_;
    ConsumeLit(kw);
    SkipBlanks();
    if (kw == "for" && Peek() == '(' && Peek2() == '(') {
      if (!ScanArith(Nx(Nx(p_) + 1) + 1)) Fail(pos, "reached end of input without matching (( with ))");
      SkipBlanks();
      if (Peek() == ';') ++p_;
    } else {
      Word name = ParseWord();
      std::string n = PlainLit(name);
      if (n.empty() || !IsNameStart(n[0]) ||
          !std::all_of(n.begin(), n.end(), [](char c) { return IsNameChar(c); }))
        Fail(pos, fmt::format("`{}` must be followed by a name", kw));
      SkipSpace(true);
      if (PeekWordLit() == "in") {
        ConsumeLit("in");
        for (;;) {
          SkipBlanks();
          char c = Peek();
          if (c == ';') {
            ++p_;
            break;
          }
          if (AtEnd() || c == '\n' || c == '#') break;
          if (ParseWord().empty()) Fail(p_, fmt::format("unexpected {}", Describe()));
        }
      } else if (Peek() == ';') {
        ++p_;
      }
    }
    SkipSpace(true);
    std::string w = PeekWordLit();
    if (w == "do") {
      ConsumeLit(w);
      NonEmpty(StmtList(Stop{.words = {"done"}}), pos, "do");
      Expect("done");
    } else if (w == "{") {
      ConsumeLit(w);
      NonEmpty(StmtList(Stop{.words = {"}"}}), pos, "{");
      Expect("}");
    } else {
      Fail(p_, fmt::format("expected `do`, found {}", Describe()));
    }
  }

  void CaseClause() {
    size_t pos = p_;
    ConsumeLit("case");
    SkipBlanks();
    if (ParseWord().empty()) Fail(p_, "`case` must be followed by a word");
    SkipSpace(true);
    Expect("in");
    for (;;) {
      SkipSpace(true);
      if (AtEnd()) Fail(pos, "reached end of input without `esac`");
      if (PeekWordLit() == "esac") {
        ConsumeLit("esac");
        return;
      }
      if (Peek() == '(') ++p_;
      for (;;) {
        SkipBlanks();
        if (ParseWord().empty()) Fail(p_, fmt::format("expected a case pattern, found {}", Describe()));
        SkipBlanks();
        if (Peek() == '|' && Peek2() != '|') {
          ++p_;
          continue;
        }
        break;
      }
      if (Peek() != ')') Fail(p_, fmt::format("expected `)` after a case pattern, found {}", Describe()));
      ++p_;
      StmtList(Stop{.case_end = true, .words = {"esac"}});
      if (Peek() == ';') {
        ++p_;
        char c = Peek();
        if (c == ';') {
          ++p_;
          if (Peek() == '&') ++p_;
        } else if (c == '&') {
          ++p_;
        }
      } else if (PeekWordLit() != "esac") {
        Fail(pos, "reached end of input without `esac`");
      }
    }
  }

  void TestClause() {
    size_t pos = p_;
    ConsumeLit("[[");
    for (;;) {
      SkipSpace(true);
      if (AtEnd()) Fail(pos, "reached end of input without `]]`");
      if (PeekWordLit() == "]]") {
        ConsumeLit("]]");
        return;
      }
      char c = Peek(), d = Peek2();
      if ((c == '&' && d == '&') || (c == '|' && d == '|')) {
        Skip(2);
        continue;
      }
      if (c == '(' || c == ')' || ((c == '<' || c == '>') && d != '(')) {
        ++p_;
        continue;
      }
      if (c == ';' || c == '&' || c == '|') Fail(p_, fmt::format("unexpected {} in [[ ]]", Describe()));
      Word w = ParseWord();
      if (w.empty()) Fail(p_, fmt::format("unexpected {} in [[ ]]", Describe()));
      if (PlainLit(w) == "=~") {
        SkipBlanks();
        ScanRegex();
      }
    }
  }

  void ScanRegex() {
    int depth = 0;
    for (;;) {
      char c = Peek();
      if (AtEnd()) return;
      if (depth == 0 && (IsBlank(c) || c == '\n')) return;
      switch (c) {
        case '(': ++depth; ++p_; break;
        case ')':
          if (depth == 0) return;
          --depth;
          ++p_;
          break;
        case '\\': p_ = std::min(p_ + 2, s_.size()); break;
        case '\'': SingleQuoted(); break;
        case '"': DoubleQuoted(); break;
        case '$': Dollar(false); break;
        case '`': Backquote(false); break;
        default: ++p_;
      }
    }
  }

  // Scans an arithmetic body starting at `from` (after "((" or "$(("). On a
  // closing "))" moves past it and returns true; otherwise leaves the
  // position alone and returns false (bash then reads it as nested
  // subshells or a command substitution).
  bool ScanArith(size_t from) {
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

  Stmt SimpleCommand() {
    Stmt st;
    st.pos = p_;
    auto cmd = std::make_unique<Command>();
    bool have_word = false;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      char c = Peek();
      if (c == '\n' || c == ';' || c == '|' || c == ')' || c == '#') break;
      if (c == '&' && Peek2() != '>') break;
      if (AtRedirect()) {
        st.redirs.push_back(Redirect_());
        continue;
      }
      if (c == '(') {
        if (have_word && cmd->words.size() == 1 && cmd->assigns.empty() && cmd->kind == CmdKind::Call) {
          ++p_;
          SkipBlanks();
          if (Peek() != ')') Fail(p_, fmt::format("expected `)`, found {}", Describe()));
          ++p_;
          FuncBody();
          st.cmd = Make(CmdKind::Func);
          return st;
        }
        Fail(p_, "unexpected `(`");
      }
      if (!have_word || cmd->kind == CmdKind::Decl) {
        Assign a;
        if (TryAssign(&a)) {
          if (!have_word) cmd->assigns.push_back(std::move(a));
          continue;
        }
      }
      Word w = ParseWord();
      if (w.empty()) Fail(p_, fmt::format("unexpected {}", Describe()));
      if (!have_word && cmd->assigns.empty()) {
        std::string lit = PlainLit(w);
        if (IsDeclKeyword(lit)) {
          cmd->kind = CmdKind::Decl;
          cmd->variant = lit;
        } else if (lit == "let") {
          cmd->kind = CmdKind::Let;
        }
      }
      have_word = true;
      cmd->words.push_back(std::move(w));
    }
    if (!have_word && cmd->assigns.empty()) {
      if (st.redirs.empty()) Fail(p_, fmt::format("unexpected {}", Describe()));
      return st;
    }
    st.cmd = std::move(cmd);
    return st;
  }

  bool TryAssign(Assign* out) {
    size_t q = Nx(p_);
    if (!IsNameStart(At(q))) return false;
    std::string name;
    while (IsNameChar(At(q))) {
      name += At(q);
      q = Nx(q + 1);
    }
    bool subscript = false;
    if (At(q) == '[') {
      size_t e = s_.find(']', q);
      if (e == std::string_view::npos) return false;
      q = Nx(e + 1);
      subscript = true;
    }
    bool append = false;
    if (At(q) == '+') {
      q = Nx(q + 1);
      append = true;
    }
    if (At(q) != '=') return false;
    p_ = q + 1;
    out->name = name;
    out->append = append;
    if (subscript) {
      // The subscript is arithmetic that bash evaluates; it is never judged.
      WordPart part;
      part.kind = PartKind::ArithmExp;
      out->value.parts.push_back(part);
    }
    if (Peek() == '(') {
      size_t open = p_;
      ++p_;
      out->array = true;
      for (;;) {
        SkipSpace(true);
        if (AtEnd()) Fail(open, "reached end of input without matching ( with )");
        if (Peek() == ')') {
          ++p_;
          break;
        }
        Word w = ParseWord();
        if (w.empty()) Fail(p_, fmt::format("unexpected {} in array", Describe()));
        out->elems.push_back(std::move(w));
      }
      return true;
    }
    Word v = ParseWord();
    for (auto& part : v.parts) out->value.parts.push_back(std::move(part));
    return true;
  }

  // ---- redirections -----------------------------------------------------

  // True when a redirection starts here: [n]< [n]> &> or {name}< {name}>
  // ("<(" and ">(" start process substitutions instead).
  bool AtRedirect() {
    size_t q = Nx(p_);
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

  Redirect Redirect_() {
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
      r.heredoc = h;
      pending_.push_back(std::move(h));
    }
    return r;
  }

  void ReadHeredocs() {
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
        if (h->strip_tabs) {
          size_t tabs = line.find_first_not_of('\t');
          line.erase(0, tabs == std::string::npos ? line.size() : tabs);
        }
        if (line == h->delim) break;
        h->body += line;
        h->body += '\n';
      }
    }
  }

  // ---- words ------------------------------------------------------------

  Word ParseWord() {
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

  WordPart SingleQuoted() {
    size_t start = p_;
    size_t e = s_.find('\'', p_ + 1);
    if (e == std::string_view::npos) Fail(start, "reached end of input without closing quote '");
    WordPart part;
    part.kind = PartKind::SglQuoted;
    part.value = std::string(s_.substr(start + 1, e - start - 1));
    p_ = e + 1;
    return part;
  }

  // p_ is at the quote of $'...'.
  WordPart AnsiQuoted(size_t start) {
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

  // p_ is at the opening double quote.
  WordPart DoubleQuoted() {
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

  // p_ is at "$".
  WordPart Dollar(bool in_dq) {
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
    if (!in_dq && c == '\'') {
      p_ = q;
      return AnsiQuoted(start);
    }
    if (!in_dq && c == '"') {
      p_ = q;
      return DoubleQuoted();
    }
    part.kind = PartKind::ParamExp;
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
    part.kind = PartKind::Lit;
    part.value = "$";
    p_ = start + 1;
    return part;
  }

  // p_ is just after "${".
  WordPart ParamBrace(size_t start, bool in_dq) {
    WordPart part;
    part.kind = PartKind::ParamExp;
    size_t q = Nx(p_);
    auto name_at = [&](size_t i) {
      char c = At(i);
      return IsNameChar(c) || IsSpecialParam(c);
    };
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
        case '\\': p_ = std::min(p_ + 2, s_.size()); break;
        case '\'':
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

  // p_ is at the opening backquote.
  WordPart Backquote(bool in_dq) {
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

  // p_ is at "<(" or ">(".
  WordPart ProcSubst() {
    size_t start = p_;
    Skip(2);
    auto body = StmtList(Stop{.paren = true});
    if (Peek() != ')') Fail(start, "reached end of input without matching ( with )");
    ++p_;
    WordPart part;
    part.kind = PartKind::ProcSubst;
    return part;
  }

  // p_ is at the operator of "@(", "!(", "*(", "+(" or "?(".
  WordPart ExtGlob() {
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

  std::string_view s_;
  size_t p_ = 0;
  int depth_;
  std::vector<std::shared_ptr<Heredoc>> pending_;
};

std::string Position(std::string_view src, size_t pos) {
  pos = std::min(pos, src.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("{}:{}", line, col);
}

}  // namespace

base::Result<File> Parse(std::string_view src) {
  size_t nul = src.find('\0');
  if (nul != std::string_view::npos) return base::Errorf("{}: NUL byte in input", Position(src, nul));
  Parser parser(src, 0);
  try {
    return parser.ParseFile();
  } catch (const SyntaxError& e) {
    return base::Errorf("{}: {}", Position(src, e.pos), e.msg);
  }
}

}  // namespace cmdparse::syntax
