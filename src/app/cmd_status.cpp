#include "app/commands.h"
#include "app/not_built.h"

namespace app {

int CmdStatus(const std::vector<std::string>& args) { return NotBuiltYet("status"); }

}  // namespace app
