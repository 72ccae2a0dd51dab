/*
 * A recursive-descent parser for a bash subset that builds Stmt and Command trees, stepping a byte
 * position p_ over s_. Fail reports a position and a message, and Parse turns a caught SyntaxError
 * into "line:col: message". Compound constructs are fully checked for syntax, but only Subshell,
 * Block and Binary (pipelines and && / || chains) keep their child statements. If, loops, case, [[
 * ]], time, coproc and functions come back as bare commands of their kind. Simple commands keep
 * their words, assignments and redirections for the analysis layer.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmdparse/parser_impl.h"

namespace cmdparse::syntax {
namespace detail {
namespace {

// A first word from this set makes the command a Decl.
bool IsDeclKeyword(const std::string& w) {
  return w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset" ||
         w == "nameref";
}

// Words that end a construct and so cannot start a command.
bool IsClosingWord(const std::string& w) {
  return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" ||
         w == "esac" || w == "}" || w == "in" || w == "!" || w == "]]";
}

}  // namespace

// A comment is skipped up to, but not including, its newline. Newlines themselves are consumed
// only when newlines is true.
void Parser::SkipSpace(bool newlines) {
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

// Looks ahead without moving p_. Any quote, backslash, $ or backquote yields an empty result, so a
// keyword counts only when written literally; "i'f'" is not "if".
std::string Parser::PeekWordLit() {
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

void Parser::Expect(const std::string& w) {
  // The error shows what was actually found, through Describe.
  if (PeekWordLit() != w) Fail(p_, fmt::format("expected `{}`, found {}", w, Describe()));
  ConsumeLit(w);
}

// Names the next token for error messages. The pairs ;;, && and || are shown whole, for example
// "`&&`".
std::string Parser::Describe() {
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

// Before each statement it checks the caller's stop condition: ")" for a subshell, ";;" or ";&" in
// a case arm, or a literal stop word. After each statement, "&" sets background and ";" is
// consumed. A newline, comment, end of input or closing paren ends the statement without being
// consumed, and anything else is an error.
std::vector<Stmt> Parser::StmtList(const Stop& stop) {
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
        // ";;" and ";&" are left unconsumed so that CaseClause can read the terminator.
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

// pos is where the enclosing construct starts, so the error points at its keyword.
void Parser::NonEmpty(const std::vector<Stmt>& list, size_t pos, const char* what) {
  if (list.empty()) Fail(pos, fmt::format("{} must be followed by a command", what));
}

bool Parser::AtAndOr() {
  SkipBlanks();
  char c = Peek(), d = Peek2();
  return (c == '&' && d == '&') || (c == '|' && d == '|');
}

// A chain of && and || becomes one Binary command holding every pipeline. The operators are not
// recorded, so "a && b" and "a || b" give the same tree.
Stmt Parser::AndOr() {
  Stmt first = Pipeline();
  if (!AtAndOr()) return first;
  Stmt st;
  st.pos = first.pos;
  st.cmd = std::make_unique<Command>();
  st.cmd->kind = CmdKind::Binary;
  st.cmd->stmts.push_back(std::move(first));
  while (AtAndOr()) {
    Skip(2);
    // A newline may follow && or || before the next pipeline.
    SkipSpace(true);
    st.cmd->stmts.push_back(Pipeline());
  }
  return st;
}

bool Parser::AtPipe() {
  SkipBlanks();
  return Peek() == '|' && Peek2() != '|';
}

// For "time", the timed pipeline is parsed for syntax and then discarded. The result is a bare
// Time command.
Stmt Parser::Pipeline() {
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
  // Repeated "!" collapse into one flag, so "! ! cmd" is still negated.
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
      // "|&" is accepted by skipping its "&".
      if (Peek() == '&') ++p_;
      SkipSpace(true);
      st.cmd->stmts.push_back(Command_());
    }
    first = std::move(st);
  }
  first.negated = negated;
  // The position is reset to the pipeline's start, which includes any leading "!".
  first.pos = pos;
  return first;
}

Stmt Parser::Command_() {
  Nest nest(this);
  SkipBlanks();
  Stmt st;
  st.pos = p_;
  if (AtEnd()) Fail(p_, "expected a command, found end of input");
  char c = Peek();
  // "&>" may start a command because it is a redirection. A lone "&" may not.
  if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && Peek2() != '>'))
    Fail(p_, fmt::format("unexpected {}", Describe()));
  if (c == '(') {
    // "((" is arithmetic only when ScanArith succeeds from just past both parens. Otherwise it is
    // parsed as a subshell, as in "( (ls) )".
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
    // while and until share the While kind, and each of their lists must be non-empty.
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
    // The function name may be any word. An optional "()" follows before the body.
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
    // The coprocess's command is parsed for syntax and then dropped.
    Command_();
    st.cmd = Make(CmdKind::Coproc);
    return st;
  } else if (IsClosingWord(w)) {
    // A closing word such as "fi" or "done" in command position is a syntax error.
    Fail(p_, fmt::format("unexpected {}", Describe()));
  } else {
    // SimpleCommand collects its own redirections, so TrailingRedirs is not needed here.
    return SimpleCommand();
  }
  TrailingRedirs(&st);
  return st;
}

void Parser::TrailingRedirs(Stmt* st) {
  for (;;) {
    SkipBlanks();
    if (!AtRedirect()) return;
    st->redirs.push_back(Redirect_());
  }
}

// A function body must be compound: a simple command, or a statement holding only redirections, is
// rejected.
void Parser::FuncBody() {
  SkipSpace(true);
  Stmt body = Command_();
  if (!body.cmd || body.cmd->kind == CmdKind::Call)
    Fail(body.pos, "a function body must be a compound command");
}

// Every then, elif and else list must be non-empty, and errors point at the "if".
void Parser::IfClause() {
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
      // After a then-list, anything other than elif, else or fi, including end of input, is
      // reported as a missing fi.
      Fail(pos, "reached end of input without `fi`");
    }
  }
}

void Parser::ForClause(const std::string& kw) {
  size_t pos = p_;
  ConsumeLit(kw);
  SkipBlanks();
  // The C-style "for ((...))" header is only checked by ScanArith. An optional ";" may follow it.
  if (kw == "for" && Peek() == '(' && Peek2() == '(') {
    if (!ScanArith(Nx(Nx(p_) + 1) + 1)) Fail(pos, "reached end of input without matching (( with ))");
    SkipBlanks();
    if (Peek() == ';') ++p_;
  } else {
    Word name = ParseWord();
    std::string n = PlainLit(name);
    // The loop variable must be a plain name: "for 1x in a" fails.
    if (n.empty() || !IsNameStart(n[0]) ||
        !std::all_of(n.begin(), n.end(), [](char c) { return IsNameChar(c); }))
      Fail(pos, fmt::format("`{}` must be followed by a name", kw));
    SkipSpace(true);
    if (PeekWordLit() == "in") {
      ConsumeLit("in");
      // The word list ends at ";", a newline, a comment or end of input. Only the ";" is consumed.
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

void Parser::CaseClause() {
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
    // A pattern list may open with "(" and holds words separated by single "|".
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
    // An arm's list ends at ";;", ";&" or "esac". An empty arm is allowed here.
    StmtList(Stop{.case_end = true, .words = {"esac"}});
    // Consumes ";;", ";;&" or ";&". With none of these, "esac" must come next.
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

// The contents are only skimmed for well-formed words and operators, and the closing "]]" must
// appear as a literal word.
void Parser::TestClause() {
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
    // "<" and ">" are comparison operators here unless followed by "(", where the word parser
    // takes over.
    if (c == '(' || c == ')' || ((c == '<' || c == '>') && d != '(')) {
      ++p_;
      continue;
    }
    if (c == ';' || c == '&' || c == '|') Fail(p_, fmt::format("unexpected {} in [[ ]]", Describe()));
    Word w = ParseWord();
    if (w.empty()) Fail(p_, fmt::format("unexpected {} in [[ ]]", Describe()));
    // The operand after =~ is scanned raw, because a regex may hold unquoted parentheses and "|".
    if (PlainLit(w) == "=~") {
      SkipBlanks();
      ScanRegex();
    }
  }
}

// Stops at a blank or newline outside parentheses, or at an unmatched ")". A backslash skips two
// bytes, clamped to the end of input.
void Parser::ScanRegex() {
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

// Leading name=value words become assignments until the first real word. Redirections may appear
// anywhere in the command. "name ()" right after exactly one word starts a function definition.
Stmt Parser::SimpleCommand() {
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
    // Once a Decl keyword has been seen, later assignment words are consumed but not stored:
    // "export A=1" keeps only the word "export".
    if (!have_word || cmd->kind == CmdKind::Decl) {
      Assign a;
      if (TryAssign(&a)) {
        if (!have_word) cmd->assigns.push_back(std::move(a));
        continue;
      }
    }
    Word w = ParseWord();
    if (w.empty()) Fail(p_, fmt::format("unexpected {}", Describe()));
    // The kind is set from the first word only when no assignment precedes it, so "X=1 export Y=2"
    // stays a Call.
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
  // Redirections alone give a Stmt with no cmd. A command with no words, assignments or
  // redirections at all is an error.
  if (!have_word && cmd->assigns.empty()) {
    if (st.redirs.empty()) Fail(p_, fmt::format("unexpected {}", Describe()));
    return st;
  }
  st.cmd = std::move(cmd);
  return st;
}

// Matches a name, an optional [subscript], an optional "+" and then "=", as in "a[i]+=(x y)". On
// no match it returns false and p_ stays unchanged.
bool Parser::TryAssign(Assign* out) {
  size_t q = Nx(p_);
  if (!IsNameStart(At(q))) return false;
  std::string name;
  while (IsNameChar(At(q))) {
    name += At(q);
    q = Nx(q + 1);
  }
  bool subscript = false;
  if (At(q) == '[') {
    // The subscript ends at the first "]" after it, with no nesting or quoting.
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
  // p_ advances only after "=" is found, so a failed match consumes nothing.
  p_ = q + 1;
  out->name = name;
  out->append = append;
  if (subscript) {
    // The subscript is arithmetic that bash evaluates; it is never judged.
    WordPart part;
    part.kind = PartKind::ArithmExp;
    out->value.parts.push_back(part);
  }
  // "(" right after "=" begins an array. Its elements are words separated by blanks or newlines,
  // up to ")".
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
  // A plain value's parts are appended after any subscript marker. "A=" adds no parts.
  Word v = ParseWord();
  for (auto& part : v.parts) out->value.parts.push_back(std::move(part));
  return true;
}

}  // namespace detail

namespace {

// Gives a 1-based line and column counted in bytes. In "ab\ncd", position 4 gives "2:2".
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
  // A NUL byte is rejected before parsing, and the error gives its position.
  if (nul != std::string_view::npos) return base::Errorf("{}: NUL byte in input", Position(src, nul));
  detail::Parser parser(src, 0);
  try {
    return parser.ParseFile();
  } catch (const detail::SyntaxError& e) {
    // A SyntaxError raised anywhere in the descent ends the parse here, with its byte offset
    // converted to line:col.
    return base::Errorf("{}: {}", Position(src, e.pos), e.msg);
  }
}

}  // namespace cmdparse::syntax
