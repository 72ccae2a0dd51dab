/*
 * Installs, controls and removes a systemd user service for the running executable. Install
 * resolves the binary through /proc/self/exe, and InstallExecutable makes the path absolute and
 * writes the unit atomically, with ExecStart quoted by ExecStartWord. It then runs daemon-reload,
 * enable and start in that order, stopping at the first failure. A desktop autostart entry for the
 * tray program beside the executable follows unless no_gui is set. Every systemctl run goes
 * through Systemctl, which spawns the child with a reduced environment and waits for it.
 */
#include "service/service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"

namespace service {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the fallback.
  return v && *v ? v : fallback;
}

std::string HomePath(std::string_view rel) {
  std::string home = base::HomeDir();
  // Without a home directory, the path stays relative to the working directory.
  return home.empty() ? std::string(rel) : base::JoinPath(home, rel);
}

// Runs systemctl with the arguments; its output goes to ours unless discarded.
base::Error Systemctl(const std::vector<std::string>& args, bool discard_output = false) {
  // Flushing first keeps our buffered output ahead of the child's output on the shared
  // descriptors.
  std::cout.flush();
  std::cerr.flush();
  base::SpawnOptions opts;
  opts.argv = {"systemctl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The child gets our environment minus the names listed by base::SecretEnvNames.
  opts.env = base::EnvironWithout(base::SecretEnvNames());
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = discard_output ? base::StdioMode::kNull : base::StdioMode::kInherit;
  opts.stderr_mode = discard_output ? base::StdioMode::kNull : base::StdioMode::kInherit;
  auto child = base::Spawn(opts);
  if (!child) return child.error();
  int status = 0;
  // Retries the wait when a signal interrupts it, so EINTR is not reported as a failure.
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait: {}", strerror(errno));
  }
  // Only a normal exit with status 0 counts as success. Death by a signal, or any other status,
  // becomes an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return base::Error("exit status unknown");
}

base::Error RunStep(const std::vector<std::string>& args) {
  // Prefixes the failure with the command line that produced it.
  if (base::Error err = Systemctl(args)) return err.Wrap("systemctl " + base::Join(args, " "));
  return {};
}

bool IsPlainExecChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/._-+,:@=~", c) != nullptr;
}

}  // namespace

std::string UnitPath() { return HomePath(".config/systemd/user/quorvane-host.service"); }
std::string AutostartPath() { return HomePath(".config/autostart/quorvane.desktop"); }

base::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Errorf("readlink /proc/self/exe: {}", strerror(errno));
  std::string path(buf, static_cast<size_t>(n));
  // The kernel appends " (deleted)" when the file has been replaced or removed. These 10
  // characters are cut so the unit names the path itself.
  if (base::HasSuffix(path, " (deleted)")) path.resize(path.size() - 10);
  return path;
}

std::string ExecStartWord(const std::string& path) {
  bool plain = !path.empty();
  // % and $ still count as plain: such a path is written unquoted, with % doubled below.
  for (unsigned char c : path) plain = plain && (IsPlainExecChar(c) || c == '%' || c == '$');
  // "%" starts a specifier everywhere; "$" is not expanded in the program
  // name. The manager refuses program names with quotes or backslashes, so
  // their escapes only keep the line well-formed.
  std::string out;
  if (!plain) out.push_back('"');
  for (unsigned char c : path) {
    switch (c) {
      case '%':
        out += "%%";  // specifier
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Control bytes become \xNN escapes; for example, a tab becomes \x09.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

std::string UnitText(const std::string& exe, const std::string& portal, const std::string& display) {
  return "[Unit]\n"
         "Description=quorvane-host\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         ExecStartWord(exe) +
         "\n"
         "Environment=QUORVANE_PORTAL=" +
         portal +
         "\n"
         "Environment=DISPLAY=" +
         display +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

base::Error Install(bool no_gui) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error().Wrap("cannot determine executable path");
  return InstallExecutable(*exe, no_gui);
}

base::Error InstallAs(bool no_gui) { return Install(no_gui); }

base::Error InstallExecutable(const std::string& exe_in, bool no_gui) {
  std::string exe = exe_in;
  // A relative path is joined to the working directory. If getcwd fails, the path stays relative.
  if (!exe.empty() && exe[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) exe = base::JoinPath(cwd, exe);
  }
  std::string unit_path = UnitPath();
  (void)base::MakeDirs(base::DirName(unit_path), 0755);
  // The portal and display values come from the installer's environment, falling back to
  // config::kDefaultPortalURL and ":0".
  std::string unit = UnitText(exe, EnvOr("QUORVANE_PORTAL", config::kDefaultPortalURL), EnvOr("DISPLAY", ":0"));
  if (base::Error err = base::WriteFileAtomic(unit_path, unit, 0644)) return err.Wrap("write unit file");
  std::cout << "wrote " << unit_path << "\n";

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--user", "daemon-reload"},
                                               std::vector<std::string>{"--user", "enable", kServiceName},
                                               std::vector<std::string>{"--user", "start", kServiceName}}) {
    if (base::Error err = RunStep(args)) return err;
  }

  std::string tray = base::JoinPath(base::DirName(exe), kTrayProgram);
  // The autostart entry is written only when the tray program exists beside the executable. A
  // failed write only prints a warning, and the install still succeeds.
  if (!no_gui && ::access(tray.c_str(), F_OK) == 0) {
    std::string entry_path = AutostartPath();
    (void)base::MakeDirs(base::DirName(entry_path), 0755);
    std::string entry = "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" + tray +
                        "\nIcon=quorvane\nX-GNOME-Autostart-enabled=true\n";
    if (base::Error err = base::WriteFileAtomic(entry_path, entry, 0644)) {
      std::cout.flush();
      std::cerr << "warning: failed to write autostart: " << err.message() << "\n";
    } else {
      std::cout << "wrote " << entry_path << "\n";
    }
  }

  std::cout << "service installed and started\n"
            << "  systemctl --user status quorvane-host\n"
            << "  journalctl --user -u quorvane-host -f\n";
  std::cout.flush();
  return {};
}

base::Error Start() { return Systemctl({"--user", "start", kServiceName}); }
base::Error Stop() { return Systemctl({"--user", "stop", kServiceName}); }
base::Error Restart() { return Systemctl({"--user", "restart", kServiceName}); }

// Every step ignores its result, so removing a half-installed service still runs each step. The
// final reload discards its output.
base::Error Uninstall() {
  (void)Systemctl({"--user", "stop", kServiceName});
  (void)Systemctl({"--user", "disable", kServiceName});
  ::unlink(UnitPath().c_str());
  ::unlink(AutostartPath().c_str());
  (void)Systemctl({"--user", "daemon-reload"}, /*discard_output=*/true);
  std::cout << "service uninstalled\n";
  std::cout.flush();
  return {};
}

}  // namespace service
