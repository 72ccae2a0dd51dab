#include "app/commands.h"
#include "app/not_built.h"

namespace app {

int CmdImportChat(const std::vector<std::string>& args) { return NotBuiltYet("import-chat"); }

}  // namespace app
