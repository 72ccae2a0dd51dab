#include "app/commands.h"
#include "app/not_built.h"

namespace app {

int CmdPair(const std::vector<std::string>& args) { return NotBuiltYet("pair"); }

int CmdPairStartOnce(const std::vector<std::string>& args) { return NotBuiltYet("pair-start-once"); }

}  // namespace app
