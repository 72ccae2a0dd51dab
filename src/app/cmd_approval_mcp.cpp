/*
 * Hands the "approval-mcp" command and its arguments to approval::RunMCP.
 */
#include "app/commands.h"
#include "approval/mcp.h"

namespace app {

int CmdApprovalMCP(const std::vector<std::string>& args) { return approval::RunMCP(args); }

}  // namespace app
