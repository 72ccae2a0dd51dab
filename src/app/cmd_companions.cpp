#include <cstdio>

#include <unistd.h>

#include "app/commands.h"
#include "app/not_built.h"
#include "cli/qsh.h"

namespace app {

// qsh ends the process itself: its input and signal threads may still be
// blocked in reads.
int CmdQsh(const std::vector<std::string>& args) {
  int code = cli::RunQSH(args);
  std::fflush(nullptr);
  ::_exit(code);
}
int CmdQcp(const std::vector<std::string>& args) { return NotBuiltYet("qcp"); }
int CmdStash(const std::vector<std::string>& args) { return NotBuiltYet("stash"); }

int CmdSpeak(const std::vector<std::string>& args) { return NotBuiltYet("speak"); }

}  // namespace app
