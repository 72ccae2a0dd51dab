/*
 * Turns a bash command line into a flat list of simple-command Segments plus Notes about anything
 * that is not a plain command. Analyse parses the source with syntax::Parse, and a Walker visits
 * the statements depth first. Each call becomes a Segment with flattened words, assignments and
 * the redirections of its own statement followed by those of every enclosing one. A "bash -c
 * 'script'" wrapper whose words are all exact is analysed again through Analyse, and its segments
 * and notes take the wrapper's place, up to kMaxWrapperDepth levels deep.
 */
#include "cmdparse/bash.h"

#include <string>
#include <vector>

#include "cmdparse/parser.h"
#include "cmdparse/word.h"

namespace cmdparse {

using syntax::CmdKind;
using syntax::Command;
using syntax::Redirect;
using syntax::Stmt;

namespace {

// Shell wrappers inside shell wrappers unfold this many levels deep at most.
constexpr int kMaxWrapperDepth = 8;

// Declared ahead because Walker::Unfold recurses into it.
base::Result<ParsedCommand> Analyse(std::string_view src, int wrapper_depth);

bool IsShellName(const std::string& s) { return s == "bash" || s == "sh" || s == "zsh" || s == "dash"; }

// A wrapper is unfolded only when the shell it names is certain: a bare name
// or one in the system's own program folders.
bool IsWrapperShell(const std::string& argv0) {
  // The empty prefix admits a bare name. "/usr/bin/bash" matches, while "/usr/local/bin/bash" and
  // "./sh" do not.
  for (const char* dir : {"", "/bin/", "/usr/bin/"}) {
    std::string_view d(dir);
    if (argv0.compare(0, d.size(), d) == 0 && IsShellName(argv0.substr(d.size()))) return true;
  }
  return false;
}

// Options that change nothing about what the script runs.
bool IsHarmlessShellOption(const std::string& a) {
  if (a == "--norc" || a == "--noprofile" || a == "--login") return true;
  // Accepts only clusters of the letters e, u, x, v and l: "-eux" passes, but "-ec" and "-" do
  // not, so any form containing c is left to the check in Unfold.
  if (a.size() < 2 || a[0] != '-') return false;
  for (size_t i = 1; i < a.size(); ++i) {
    char c = a[i];
    if (c != 'e' && c != 'u' && c != 'x' && c != 'v' && c != 'l') return false;
  }
  return true;
}

class Walker {
 public:
  Walker(ParsedCommand* out, int wrapper_depth) : out_(out), wrapper_depth_(wrapper_depth) {}

  // inherited holds the redirections of the enclosing statements, outermost last.
  void Stmts(const std::vector<Stmt>& list, const std::vector<Redir>& inherited) {
    for (const auto& st : list) Statement(st, inherited);
  }

 private:
  void Note(std::string msg) { out_->Notes.push_back(std::move(msg)); }

  // The statement's own redirections are listed before the inherited ones, so a segment's Redirs
  // run from innermost to outermost.
  void Statement(const Stmt& st, const std::vector<Redir>& inherited) {
    if (!st.cmd) {
      Note("redirection without command");
      return;
    }
    if (st.background) Note("background &");
    if (st.negated) Note("negated !");
    std::vector<Redir> redirs;
    for (const auto& r : st.redirs) redirs.push_back(FormatRedir(r));
    redirs.insert(redirs.end(), inherited.begin(), inherited.end());
    const Command& c = *st.cmd;
    switch (c.kind) {
      case CmdKind::Call: Call(c, std::move(redirs)); break;
      case CmdKind::Binary:
        // Pipelines and && / || chains are walked side by side with the combined redirections. The
        // operator itself leaves no note.
        for (const auto& s : c.stmts) Statement(s, redirs);
        break;
      case CmdKind::Block: Stmts(c.stmts, redirs); break;
      case CmdKind::Subshell:
        Note("subshell");
        Stmts(c.stmts, redirs);
        break;
      // These constructs leave only a note. Their bodies are not walked, so commands inside them
      // produce no Segment.
      case CmdKind::Decl: Note("decl clause " + c.variant); break;
      case CmdKind::Func: Note("function declaration"); break;
      case CmdKind::If: Note("control construct *syntax.IfClause"); break;
      case CmdKind::While: Note("control construct *syntax.WhileClause"); break;
      case CmdKind::For: Note("control construct *syntax.ForClause"); break;
      case CmdKind::Case: Note("control construct *syntax.CaseClause"); break;
      case CmdKind::Arithm: Note("control construct *syntax.ArithmCmd"); break;
      case CmdKind::Let: Note("control construct *syntax.LetClause"); break;
      case CmdKind::Time: Note("control construct *syntax.TimeClause"); break;
      case CmdKind::Coproc: Note("control construct *syntax.CoprocClause"); break;
      case CmdKind::Test: Note("unhandled cmd *syntax.TestClause"); break;
    }
  }

  // Op is the fd text or "{name}" followed by the operator; fd "2" and op ">" give "2>". The
  // unsafe reason comes from the flattened target first, then from a named fd, then from the body
  // of an unquoted heredoc.
  static Redir FormatRedir(const Redirect& r) {
    Redir out;
    out.Op = r.named_fd.empty() ? r.fd : "{" + r.named_fd + "}";
    out.Op += r.op;
    FlatWord target = FlattenWord(r.word);
    out.Target = target.text;
    out.TargetUnsafe = target.reason;
    if (out.TargetUnsafe.empty() && !r.named_fd.empty()) out.TargetUnsafe = "named file descriptor";
    if (out.TargetUnsafe.empty() && r.heredoc && !r.heredoc->quoted)
      out.TargetUnsafe = HeredocBodyReason(r.heredoc->body);
    out.ReadOnly = IsReadOnlyRedir(out.Op, out.Target);
    return out;
  }

  void Call(const Command& c, std::vector<Redir> redirs) {
    Segment seg;
    // An assignment with no command words is marked unsafe, but it is still recorded as a segment.
    if (c.words.empty()) seg.Unsafe = "bare env assignment";
    for (const auto& a : c.assigns) {
      std::string reason;
      std::string value;
      // An array assignment is recorded as "name=" with an empty value, keeping only the first
      // unsafe reason among its elements.
      if (a.array) {
        for (const auto& e : a.elems) {
          FlatWord f = FlattenWord(e);
          if (reason.empty()) reason = f.reason;
        }
      } else {
        FlatWord f = FlattenWord(a.value);
        value = f.text;
        reason = f.reason;
      }
      seg.Assigns.push_back(a.name + "=" + value);
      // Only the first reason found is kept: assignments are checked first, then words in order.
      if (seg.Unsafe.empty()) seg.Unsafe = reason;
    }
    // Runs parallel to Argv and tells Unfold which words were flattened exactly.
    std::vector<bool> exact;
    for (const auto& w : c.words) {
      FlatWord f = FlattenWord(w);
      seg.Argv.push_back(f.text);
      exact.push_back(f.exact);
      if (seg.Unsafe.empty()) seg.Unsafe = f.reason;
    }
    seg.Redirs = std::move(redirs);
    // An unfolded wrapper contributes only the script's segments, never its own.
    if (Unfold(seg, exact)) return;
    out_->Segments.push_back(std::move(seg));
  }

  // A shell wrapper ("bash -c 'script'") stands for the script's own
  // commands. It unfolds only when every word of it is known exactly, the
  // script is the last word, nothing but harmless options come before "-c",
  // and the wrapper has no assignments or redirections of its own (those
  // would change what the script does).
  bool Unfold(const Segment& seg, const std::vector<bool>& exact) {
    const auto& argv = seg.Argv;
    if (!seg.Unsafe.empty() || !seg.Assigns.empty() || !seg.Redirs.empty()) return false;
    // At least a shell, a -c form and a script are needed. At the depth limit the wrapper stays a
    // single segment.
    if (argv.size() < 3 || wrapper_depth_ >= kMaxWrapperDepth) return false;
    if (!exact[0] || !IsWrapperShell(argv[0])) return false;
    size_t script = 0;
    // The search stops before the last word. For ["bash","-e","-c","ls; pwd"], script is 3, and
    // "ls; pwd" unfolds into two segments.
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
      if (!exact[i]) return false;
      if (argv[i] == "-c" || argv[i] == "-lc" || argv[i] == "-cl") {
        script = i + 1;
        break;
      }
      if (!IsHarmlessShellOption(argv[i])) return false;
    }
    // "bash -c 'ls' name" is not unfolded, because the script is not the last word.
    if (script == 0 || script != argv.size() - 1 || !exact[script]) return false;
    auto inner = Analyse(argv[script], wrapper_depth_ + 1);
    // A script that fails to parse leaves the wrapper as one ordinary segment.
    if (!inner.ok()) return false;
    for (auto& s : inner->Segments) out_->Segments.push_back(std::move(s));
    for (auto& n : inner->Notes) out_->Notes.push_back(std::move(n));
    return true;
  }

  ParsedCommand* out_;
  int wrapper_depth_;
};

// A parse error returns with the "bash parse" prefix and no segments.
base::Result<ParsedCommand> Analyse(std::string_view src, int wrapper_depth) {
  auto file = syntax::Parse(src);
  if (!file.ok()) return file.error().Wrap("bash parse");
  ParsedCommand out;
  Walker walker(&out, wrapper_depth);
  walker.Stmts(file->stmts, {});
  return out;
}

}  // namespace

base::Result<ParsedCommand> ParseBash(std::string_view src) { return Analyse(src, 0); }

}  // namespace cmdparse
