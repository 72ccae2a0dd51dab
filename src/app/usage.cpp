/*
 * Builds the command-line help text, with the version and the default portal address filled in,
 * and prints it.
 */
#include "app/usage.h"

#include <cstdio>

#include "base/version.h"
#include "config/config.h"

namespace app {

std::string HelpText() {
  std::string t;
  t += "quorvane-host ";
  t += base::kVersion;
  t += " \u2014 remote desktop & terminal access over WebRTC\n";
  t += "\n";
  t += "Commands:\n";
  t += "  install [--no-gui]      Install auto-start service (scheduled task / systemd / launchd)\n";
  t += "  uninstall               Remove auto-start service\n";
  t += "  start                   Start the host service\n";
  t += "  stop                    Stop the host service\n";
  t += "  restart                 Restart the host service\n";
  t += "  status                  Show status of running host\n";
  t += "  run [-portal ...]       Run the host in the foreground (what the service does)\n";
  t += "  pair <code|github>      Pair with a client\n";
  t += "  qsh <hostname>          Remote shell on another host\n";
  t += "  qcp <src> <dst>         Copy files between hosts\n";
  t += "  stash <put|get|ls|rm>   Distributed file store\n";
  t += "  ring [--ask] <body>     Push a message to the user's paired devices\n";
  t += "  install-tools           Create qsh/qcp/stash/ring symlinks in ~/.local/bin\n";
  t += "  uninstall-tools         Remove qsh/qcp/stash/ring symlinks\n";
  t += "  version                 Print version and exit\n";
  t += "  help                    Show this help\n";
  t += "\n";
  t += "Environment:\n";
  // The default shown comes from the config constant, so the help follows any change to it.
  t += "  QUORVANE_PORTAL     Portal URL (default: ";
  t += config::kDefaultPortalURL;
  t += ")\n";
  t += "  QUORVANE_TOKEN      Auth token (default: read from ~/.quorvane/token)\n";
  t += "  QUORVANE_NAME       Host display name (default: hostname)\n";
  t += "  QUORVANE_DATA       Data directory (default: ~/.quorvane)\n";
  return t;
}

void PrintUsage() {
  std::string t = HelpText();
  // fwrite writes exactly size bytes. The flush makes the text appear even if the process exits
  // right after.
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app
