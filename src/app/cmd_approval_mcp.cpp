#include "app/commands.h"
#include "app/not_built.h"

namespace app {

int CmdApprovalMCP(const std::vector<std::string>& args) { return NotBuiltYet("approval-mcp"); }

}  // namespace app
