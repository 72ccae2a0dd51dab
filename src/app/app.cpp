/*
 * Chooses what the executable does and runs it. A name under which it was started, such as "qsh",
 * picks a companion command directly. Otherwise the first argument picks a role from a table, and
 * a leading dash or a service-manager start with no arguments runs the daemon. The daemon is first
 * checked against a running instance and then given the configuration and the stream back-ends,
 * which the second Main overload can replace before anything reads them.
 */
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/single_instance.h"
#include "app/usage.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/version.h"
#include "config/config.h"
#include "stream/starters.h"

namespace app {
namespace {

using Args = std::vector<std::string>;
using Role = std::function<int(const Args& rest)>;

// A variable set to the empty string counts as unset.
bool EnvSet(const char* key) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0';
}

void PrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The daemon's first steps: its "starting" line, the single-instance check
// (before the configuration is read), then the configuration from `flags`.
// The stream back-ends the daemon tries; the product's unless a test build of
// the executable chose others.
std::vector<stream::Starter>& StreamBackends() {
  // Filled once on first use. The Main overload that takes back-ends assigns over it before
  // StartDaemon reads it.
  static std::vector<stream::Starter> backends = stream::ProductStarters();
  return backends;
}

int StartDaemon(const Args& flags) {
  QV_LOG("quorvane-host {} starting", base::kVersion);
  // A second running host makes this one exit with 1 before its configuration is read.
  if (int other = FindOtherHostPID(); other != 0) {
    PrintErr("quorvane-host: another instance is already running (pid=" + std::to_string(other) +
             ") \u2014 refusing to start\n");
    return 1;
  }
  // Every flag, including any leading-dash first argument, goes to the configuration loader.
  config::Config cfg = config::Load(flags);
  return RunDaemon(cfg, StreamBackends());
}

int PrintVersion() {
  std::printf("%s\n", base::kVersion);
  std::fflush(stdout);
  return 0;
}

int Service(const Args& rest) {
  if (rest.empty()) {
    PrintErr("usage: quorvane-host service [install|uninstall]\n");
    return 1;
  }
  // Only "install" and "uninstall" pass; any extra words go through to CmdService together with
  // the subcommand.
  if (rest[0] != "install" && rest[0] != "uninstall") {
    PrintErr("unknown service command: " + rest[0] +
             "\nusage: quorvane-host service [install|uninstall] [--no-gui]\n");
    return 1;
  }
  return CmdService(rest);
}

int Pair(const Args& rest) {
  if (rest.empty()) {
    PrintErr("usage: quorvane-host pair <code|github>\n");
    return 1;
  }
  return CmdPair(rest);
}

// Always fails with exit code 1 on this platform.
int PtyWorker(const Args&) {
  QV_LOG("ptyworker: {}", "ptyworker is Windows-only");
  return 1;
}

// Roles chosen by the name the executable was started under.
const std::map<std::string, Role>& BaseNameRoles() {
  // Each of these roles receives every argument, because the name already chose the role.
  static const std::map<std::string, Role> roles = {
      {"qsh", CmdQsh}, {"qcp", CmdQcp}, {"stash", CmdStash}, {"ring", CmdRing}, {"speak", CmdSpeak},
  };
  return roles;
}

// Roles chosen by the first argument.
const std::map<std::string, Role>& WordRoles() {
  // Several words share one role: help, -h and --help print usage; notify is ring; import-claude
  // is import-chat.
  static const std::map<std::string, Role> roles = {
      {"help", [](const Args&) { PrintUsage(); return 0; }},
      {"-h", [](const Args&) { PrintUsage(); return 0; }},
      {"--help", [](const Args&) { PrintUsage(); return 0; }},
      {"version", [](const Args&) { return PrintVersion(); }},
      {"-v", [](const Args&) { return PrintVersion(); }},
      {"--version", [](const Args&) { return PrintVersion(); }},
      {"run", StartDaemon},
      {"qsh", CmdQsh},
      {"qcp", CmdQcp},
      {"stash", CmdStash},
      {"ring", CmdRing},
      {"notify", CmdRing},
      {"speak", CmdSpeak},
      {"approval-mcp", CmdApprovalMCP},
      {"import-chat", CmdImportChat},
      {"import-claude", CmdImportChat},
      {"ptyworker", PtyWorker},
      {"install", CmdInstall},
      {"uninstall", CmdUninstall},
      {"service", Service},
      {"start", CmdStart},
      {"stop", CmdStop},
      {"restart", CmdRestart},
      {"status", CmdStatus},
      {"pair", Pair},
      {"pair-start-once", CmdPairStartOnce},
      {"install-tools", CmdInstallTools},
      {"uninstall-tools", CmdUninstallTools},
  };
  return roles;
}

}  // namespace

int Main(int argc, char** argv, std::vector<stream::Starter> stream_backends) {
  // Must run before Main reads the table, which the forwarding call below guarantees.
  StreamBackends() = std::move(stream_backends);
  return Main(argc, argv);
}

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // A missing argv[0] gives an empty name, which matches no role.
  std::string invoked = base::BaseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  if (auto it = BaseNameRoles().find(invoked); it != BaseNameRoles().end()) return it->second(args);

  if (args.empty()) {
    // INVOCATION_ID is set by systemd and XPC_SERVICE_NAME by launchd, so a bare start under a
    // service manager runs the daemon instead of printing usage.
    if (EnvSet("INVOCATION_ID") || EnvSet("XPC_SERVICE_NAME")) return StartDaemon({});
    PrintUsage();
    return 0;
  }

  const std::string& first = args[0];
  Args rest(args.begin() + 1, args.end());
  // A role from the table gets only the words after the first one.
  if (auto it = WordRoles().find(first); it != WordRoles().end()) return it->second(rest);
  // An unknown word that starts with "-" is taken as a daemon flag, and all arguments, including
  // that word, go to the loader.
  if (!first.empty() && first[0] == '-') return StartDaemon(args);

  // Anything else prints usage and exits with 1, unlike a plain usage request, which exits with 0.
  PrintErr("unknown command: " + first + "\n\n");
  PrintUsage();
  return 1;
}

}  // namespace app
