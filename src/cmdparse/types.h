// The analysis of one shell command line: the simple commands it runs, with
// their words already reduced to plain text, and notes for every construct
// that rules out running it without asking the user.
#pragma once

#include <string>
#include <vector>

namespace cmdparse {

// One redirection of a simple command.
struct Redir {
  std::string Op;            // operator, preceded by the fd number when written ("2>", "<<")
  std::string Target;        // flattened target word; a here-document's delimiter
  std::string TargetUnsafe;  // first reason the target (or a here-document body) is not literal
  bool ReadOnly = false;     // Op is "<", "<<", "<<-", "<<<", or Target is "/dev/null"

  bool operator==(const Redir&) const = default;
};

// One simple command.
struct Segment {
  std::vector<std::string> Assigns;  // "NAME=value" written before the command word
  std::vector<std::string> Argv;     // flattened words, command name first
  std::vector<Redir> Redirs;         // own redirections, then those of enclosing groups
  std::string Unsafe;                // first reason a word cannot be read literally

  bool operator==(const Segment&) const = default;
};

struct ParsedCommand {
  std::vector<Segment> Segments;
  std::vector<std::string> Notes;

  // True when there is a note, an unsafe segment or an unsafe redirection target.
  bool HasUnsafe() const;
};

// True when op/target make a redirection that only reads.
bool IsReadOnlyRedir(const std::string& op, const std::string& target);

}  // namespace cmdparse
