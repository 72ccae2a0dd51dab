#include "app/commands.h"
#include "app/not_built.h"

namespace app {

int CmdInstall(const std::vector<std::string>& args) { return NotBuiltYet("install"); }
int CmdUninstall(const std::vector<std::string>& args) { return NotBuiltYet("uninstall"); }
int CmdService(const std::vector<std::string>& args) { return NotBuiltYet("service"); }
int CmdStart(const std::vector<std::string>& args) { return NotBuiltYet("start"); }
int CmdStop(const std::vector<std::string>& args) { return NotBuiltYet("stop"); }
int CmdRestart(const std::vector<std::string>& args) { return NotBuiltYet("restart"); }
int CmdInstallTools(const std::vector<std::string>& args) { return NotBuiltYet("install-tools"); }
int CmdUninstallTools(const std::vector<std::string>& args) { return NotBuiltYet("uninstall-tools"); }

}  // namespace app
