#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/commands.h"
#include "base/log.h"
#include "base/strings.h"
#include "service/service.h"
#include "service/tools.h"

namespace app {
namespace {

void PrintErrAfterOut(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "start: <cause>" on standard error, or the done line on standard output.
int Control(base::Error (*op)(), const char* word, const char* done) {
  if (base::Error err = op()) {
    PrintErrAfterOut(std::string(word) + ": " + err.message() + "\n");
    return 1;
  }
  PrintOut(std::string(done) + "\n");
  return 0;
}

bool HomeKnown() {
  const char* h = std::getenv("HOME");
  return h != nullptr && *h != '\0';
}

}  // namespace

int CmdInstall(const std::vector<std::string>& args) {
  if (base::Error err = service::InstallAs(InstallNoGUI(args))) {
    QV_LOG("install: {}", err.message());
    return 1;
  }
  return 0;
}

int CmdUninstall(const std::vector<std::string>& args) {
  if (base::Error err = service::Uninstall()) {
    QV_LOG("uninstall: {}", err.message());
    return 1;
  }
  return 0;
}

int CmdService(const std::vector<std::string>& args) {
  const std::string& sub = args.at(0);
  base::Error err = sub == "install" ? service::Install(ServiceNoGUI(args)) : service::Uninstall();
  if (err) {
    QV_LOG("service {}: {}", base::SafeText(sub), err.message());
    return 1;
  }
  return 0;
}

int CmdStart(const std::vector<std::string>& args) { return Control(service::Start, "start", "service started"); }
int CmdStop(const std::vector<std::string>& args) { return Control(service::Stop, "stop", "service stopped"); }
int CmdRestart(const std::vector<std::string>& args) {
  return Control(service::Restart, "restart", "service restarted");
}

int CmdInstallTools(const std::vector<std::string>& args) {
  auto exe = service::ExecutablePath();
  if (!exe) {
    PrintErrAfterOut("install-tools: cannot resolve executable path: " + exe.error().message() + "\n");
    return 1;
  }
  // The links point at the real file, every link on the way resolved.
  char* real = ::realpath(exe->c_str(), nullptr);
  if (real == nullptr) {
    PrintErrAfterOut("install-tools: cannot resolve executable path: " + *exe + ": " + std::strerror(errno) + "\n");
    return 1;
  }
  std::string target = real;
  std::free(real);
  if (!HomeKnown()) {
    PrintErrAfterOut("install-tools: $HOME is not defined\n");
    return 1;
  }
  std::fflush(stdout);
  service::InstallToolLinks(base::HomeDir(), target);
  return 0;
}

int CmdUninstallTools(const std::vector<std::string>& args) {
  if (!HomeKnown()) {
    PrintErrAfterOut("uninstall-tools: $HOME is not defined\n");
    return 1;
  }
  std::fflush(stdout);
  service::UninstallToolLinks(base::HomeDir());
  return 0;
}

}  // namespace app
