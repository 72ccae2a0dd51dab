#include "app/commands.h"
#include "app/not_built.h"
#include "cli/speak.h"

namespace app {

int CmdQsh(const std::vector<std::string>& args) { return NotBuiltYet("qsh"); }
int CmdQcp(const std::vector<std::string>& args) { return NotBuiltYet("qcp"); }
int CmdStash(const std::vector<std::string>& args) { return NotBuiltYet("stash"); }

int CmdSpeak(const std::vector<std::string>& args) { return cli::RunSpeak(args); }

}  // namespace app
