// The auto-start service: a systemd user unit that runs this executable at
// login and restarts it, managed through `systemctl --user`, plus an optional
// desktop autostart entry for the tray program found beside the executable.
// Progress goes to standard output; systemctl's own output to ours.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace service {

inline constexpr char kServiceName[] = "quorvane-host";
inline constexpr char kTrayProgram[] = "quorvane-tray";

// Writes the unit, reloads, enables and starts the service, and writes the
// tray autostart entry unless no_gui (or there is no tray program).
base::Error Install(bool no_gui);
// What the install command uses; a user name given to it has no effect here.
base::Error InstallAs(bool no_gui);
// Install for the given absolute executable path.
base::Error InstallExecutable(const std::string& exe, bool no_gui);

// systemctl --user start|stop|restart quorvane-host, with its output on ours.
base::Error Start();
base::Error Stop();
base::Error Restart();

// Stops, disables and removes everything Install made. Never fails.
base::Error Uninstall();

// The unit file's text for the executable and the environment values.
std::string UnitText(const std::string& exe, const std::string& portal, const std::string& display);
// The executable path as an ExecStart command word: unchanged when it holds
// only ordinary characters, otherwise double-quoted with the service
// manager's escapes; "%" is always doubled.
std::string ExecStartWord(const std::string& path);

// ~/.config/systemd/user/quorvane-host.service and ~/.config/autostart/quorvane.desktop.
std::string UnitPath();
std::string AutostartPath();

// The running executable as the kernel reports it.
base::Result<std::string> ExecutablePath();

}  // namespace service
