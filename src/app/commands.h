// The entry function of every role the executable plays. The dispatcher in
// app.cpp chooses the role from the invoked name and the first argument and
// calls one of these; each lives in its own file (cmd_<name>.cpp, daemon.cpp)
// so the component that owns a role replaces only that file.
//
// `args` are the arguments after the word that chose the role (after the
// program name for the companion links). The result is the process's exit code.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "stream/pipeline.h"

namespace app {

// Maintenance commands.
int CmdStatus(const std::vector<std::string>& args);        // "status": query the running daemon
int CmdPair(const std::vector<std::string>& args);          // "pair": args has at least the code
int CmdPairStartOnce(const std::vector<std::string>& args); // "pair-start-once"
int CmdInstall(const std::vector<std::string>& args);       // "install": options, see InstallNoGUI
int CmdUninstall(const std::vector<std::string>& args);     // "uninstall"
// "service": args[0] is "install" or "uninstall" (the dispatcher has already
// answered a missing or unknown subcommand); see ServiceNoGUI.
int CmdService(const std::vector<std::string>& args);
int CmdStart(const std::vector<std::string>& args);          // "start"
int CmdStop(const std::vector<std::string>& args);           // "stop"
int CmdRestart(const std::vector<std::string>& args);        // "restart"
int CmdInstallTools(const std::vector<std::string>& args);   // "install-tools"
int CmdUninstallTools(const std::vector<std::string>& args); // "uninstall-tools"

// The approval server an agent starts, and the transcript import
// ("import-chat" and "import-claude").
int CmdApprovalMCP(const std::vector<std::string>& args);
int CmdImportChat(const std::vector<std::string>& args);

// Companion commands, reached by a link of that name or as the first argument.
int CmdQsh(const std::vector<std::string>& args);
int CmdQcp(const std::vector<std::string>& args);
int CmdStash(const std::vector<std::string>& args);
int CmdRing(const std::vector<std::string>& args);  // also "notify" as first argument
int CmdSpeak(const std::vector<std::string>& args);

// The daemon after its first start-up steps: the "starting" line is logged, no
// other daemon of this user runs (the instance lock is held for the life of the
// process) and the configuration is loaded. The stream pipeline tries
// `stream_backends` in order. Returns after shutdown.
int RunDaemon(const config::Config& cfg, std::vector<stream::Starter> stream_backends);

// Options of "install": "--no-gui" sets the switch; "--user NAME" and
// "--user=NAME" name a user, which has no effect on this platform.
bool InstallNoGUI(const std::vector<std::string>& args);
// Options of "service install|uninstall": any argument after the subcommand
// equal to "--no-gui" sets the switch.
bool ServiceNoGUI(const std::vector<std::string>& args);

}  // namespace app
