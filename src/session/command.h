// What runs inside a terminal session's pseudo-terminal, and its environment.
#pragma once

#include <string>
#include <vector>

#include "session/types.h"

namespace session {

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The program of a terminal session: the default shell without arguments for
// "shell" and for an agent type without a detected binary; otherwise
// /bin/bash -c '<agent and its arguments>; exec bash', so every argument
// reaches the agent unchanged and an interactive bash takes over the
// terminal when the agent exits.
Command BuildCommand(const Meta& meta, const AIBinTable& aiBins, const std::string& defaultShell);

// One word for the POSIX shell: in single quotes, a single quote inside
// written as '\''.
std::string ShellQuote(const std::string& word);

// Makes ~/.quorvane/bin with the links qsh, qcp and stash to our own
// executable (a wrong link or any other file of that name is replaced) and
// returns the folder; "" when our executable or the home folder is unknown.
std::string EnsureToolSymlinks();

// The helper's environment, built from `base` (our own environment without
// its secrets), in its order: agent and terminal variables replaced, TERM and
// COLORTERM set, the link folder put first in PATH, and the session's own
// variables appended.
std::vector<std::string> BuildPTYEnv(const std::vector<std::string>& base, const Meta& meta,
                                     const std::string& toolDir);

// ptyhelper in the folder of our own executable ("ptyhelper" when that folder
// is unknown).
std::string PtyHelperPath();
// Replaces the helper's path (tests); "" restores the default.
void SetPtyHelperPath(std::string path);

}  // namespace session
