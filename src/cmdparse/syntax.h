// Syntax tree of the bash subset the command analysis reads. Lists and
// pipelines are flat vectors so that long command lines never make deep trees;
// only real nesting (groups, subshells, substitutions) nests, and the parser
// bounds that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cmdparse::syntax {

enum class PartKind {
  Lit,         // unquoted characters, as they stand
  Escaped,     // one character quoted by a backslash
  SglQuoted,   // '...'
  AnsiQuoted,  // $'...', value decoded
  DblQuoted,   // "..." or $"...", inner parts in `parts`
  ParamExp,    // $x, ${x...}; `value` is the parameter's name
  CmdSubst,    // $(...) or `...`
  ProcSubst,   // <(...) or >(...)
  ArithmExp,   // $((...)) or $[...]
  ExtGlob,     // @(...) and friends
};

struct WordPart {
  PartKind kind = PartKind::Lit;
  std::string value;
  std::string bad;              // AnsiQuoted: why the value is not known exactly
  std::vector<WordPart> parts;  // DblQuoted
};

struct Word {
  std::vector<WordPart> parts;
  size_t pos = 0;
  bool empty() const { return parts.empty(); }
};

struct Heredoc {
  std::string delim;
  bool quoted = false;     // delimiter had quotes: the body is literal
  bool strip_tabs = false; // <<-
  std::string body;
};

struct Redirect {
  std::string fd;          // written file-descriptor number, or ""
  std::string named_fd;    // {name} form, or ""
  std::string op;
  Word word;
  std::shared_ptr<Heredoc> heredoc;  // for << and <<-
};

struct Assign {
  std::string name;
  bool append = false;
  bool array = false;
  Word value;
  std::vector<Word> elems;
};

enum class CmdKind {
  Call,      // simple command
  Binary,    // statements joined by && || | |& (flat)
  Block,     // { ...; }
  Subshell,  // ( ... )
  Decl,      // declare, local, export, readonly, typeset, nameref
  Func,
  If,
  While,     // while and until
  For,       // for, select, for ((...))
  Case,
  Arithm,    // (( ... ))
  Let,
  Time,
  Coproc,
  Test,      // [[ ... ]]
};

struct Stmt;

struct Command {
  CmdKind kind = CmdKind::Call;
  std::vector<Assign> assigns;  // Call
  std::vector<Word> words;      // Call, Decl, Let
  std::vector<Stmt> stmts;      // Binary, Block, Subshell
  std::string variant;          // Decl: the keyword as written
};

struct Stmt {
  std::unique_ptr<Command> cmd;  // null for a statement of redirections only
  bool negated = false;
  bool background = false;
  std::vector<Redirect> redirs;
  size_t pos = 0;
};

struct File {
  std::vector<Stmt> stmts;
};

}  // namespace cmdparse::syntax
