#include "app/commands.h"

namespace app {

bool InstallNoGUI(const std::vector<std::string>& args) {
  bool no_gui = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-gui") {
      no_gui = true;
    } else if (args[i] == "--user" && i + 1 < args.size()) {
      ++i;  // the user name; the service is always the caller's own
    }
  }
  return no_gui;
}

bool ServiceNoGUI(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-gui") return true;
  }
  return false;
}

}  // namespace app
