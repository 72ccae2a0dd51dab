/*
 * Maps the qsh, qcp, stash and speak commands to the matching cli runners, passing the arguments
 * unchanged and returning their exit codes.
 */
#include "app/commands.h"
#include "app/not_built.h"
#include "cli/qcp.h"
#include "cli/qsh.h"
#include "cli/speak.h"
#include "cli/stash.h"

namespace app {

int CmdQsh(const std::vector<std::string>& args) { return cli::RunQSH(args); }
int CmdQcp(const std::vector<std::string>& args) { return cli::RunQCP(args); }
int CmdStash(const std::vector<std::string>& args) { return cli::RunStash(args); }

int CmdSpeak(const std::vector<std::string>& args) { return cli::RunSpeak(args); }

}  // namespace app
