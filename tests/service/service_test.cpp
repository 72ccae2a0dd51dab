/*
 * Checks the service module in-process against a temporary HOME and a systemctl script placed
 * first on PATH. SetUp saves HOME, PATH, DISPLAY and QUORVANE_PORTAL and TearDown restores them,
 * because the functions under test read the process environment directly. The script appends each
 * argument list to the file named by QV_SYSTEMCTL_LOG, which Calls reads back. CaptureOutput wraps
 * each call so the module's own lines and the script's lines can be compared in order; Out and Err
 * stop the capture before reading. The tests cover the unit text and its ExecStart quoting, the
 * order of systemctl calls, the tray autostart entry, and how each failure is reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "capture.h"
#include "config/config.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace {

// A temporary HOME and a stand-in systemctl first on PATH that records its
// arguments, prints a line, and fails for the argument list in
// QV_SYSTEMCTL_FAIL.
class ServiceTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ + "/home";
    bin_ = root_ + "/standins";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    log_ = root_ + "/systemctl.log";
    std::ofstream f(bin_ + "/systemctl");
    // The script logs to the file named by QV_SYSTEMCTL_LOG. It also echoes a line to stdout, so
    // tests can see where systemctl output lands among the module's own lines. It exits 1 only for
    // the exact argument list in QV_SYSTEMCTL_FAIL.
    f << "#!/bin/sh\n"
         "echo \"$*\" >> \"$QV_SYSTEMCTL_LOG\"\n"
         "echo \"stand-in systemctl $*\"\n"
         "if [ \"$*\" = \"$QV_SYSTEMCTL_FAIL\" ]; then echo \"Failed: $*\" >&2; exit 1; fi\n"
         "exit 0\n";
    f.close();
    ::chmod((bin_ + "/systemctl").c_str(), 0755);
    // An unset variable is saved as std::nullopt, so TearDown unsets it instead of setting it to
    // an empty string.
    for (const char* name : {"HOME", "PATH", "DISPLAY", "QUORVANE_PORTAL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("QUORVANE_PORTAL");
    ::setenv("QV_SYSTEMCTL_LOG", log_.c_str(), 1);
    ::unsetenv("QV_SYSTEMCTL_FAIL");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The log is not deleted on read; tests remove log_ themselves when they need a fresh record. A
  // trailing empty piece is dropped only if present.
  std::vector<std::string> Calls() {
    auto s = base::ReadFile(log_);
    if (!s) return {};
    auto lines = base::Split(*s, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // "<missing>" lets a comparison with an absent file fail with a readable value.
  std::string Read(const std::string& path) {
    auto s = base::ReadFile(path);
    return s ? *s : "<missing>";
  }
  std::string Unit() { return home_ + "/.config/systemd/user/quorvane-host.service"; }
  std::string Desktop() { return home_ + "/.config/autostart/quorvane.desktop"; }
  // An executable folder of our own (with or without a tray program).
  std::string FakeExe(const std::string& folder, bool tray) {
    std::string dir = root_ + "/" + folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/quorvane-host") << "#!/bin/sh\n";
    if (tray) std::ofstream(dir + "/quorvane-tray") << "#!/bin/sh\n";
    return dir + "/quorvane-host";
  }

  std::string root_, home_, bin_, log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// exec is inserted verbatim, so callers pass the already quoted ExecStart word; a path containing
// a space, for instance, is passed wrapped in double quotes.
std::string ExpectedUnit(const std::string& exec, const std::string& portal, const std::string& display) {
  return "[Unit]\nDescription=quorvane-host\nAfter=network-online.target\nWants=network-online.target\n\n"
         "[Service]\nExecStart=" +
         exec + "\nEnvironment=QUORVANE_PORTAL=" + portal + "\nEnvironment=DISPLAY=" + display +
         "\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
}

// A path stays bare unless it contains a space, quote, backslash, tab or semicolon; % is doubled
// either way and $ is kept. Quoted paths escape quotes and backslashes and write a tab as \x09.
// For example, "/opt/50% off/q" becomes a quoted word containing 50%% off.
TEST(ServiceUnit, ExecStartQuoting) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/quorvane-host", "/usr/local/bin/quorvane-host"},
      {"/home/u/.local/share/qv_1.2+x/quorvane-host", "/home/u/.local/share/qv_1.2+x/quorvane-host"},
      {"/opt/My Apps/quorvane-host", "\"/opt/My Apps/quorvane-host\""},
      {"/opt/100%/quorvane-host", "/opt/100%%/quorvane-host"},
      {"/opt/$HOME/q", "/opt/$HOME/q"},
      {"/opt/a \"b\"\\c/q", "\"/opt/a \\\"b\\\"\\\\c/q\""},
      {"/opt/50% off/q", "\"/opt/50%% off/q\""},
      {"/opt/tab\there/q", "\"/opt/tab\\x09here/q\""},
      {"/opt/semi;colon/q", "\"/opt/semi;colon/q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::ExecStartWord(c.path), c.want) << c.path;
}

// The service manager's own parser reads the quoted ExecStart back as the
// exact path (systemd-analyze names the command it could not find).
TEST(ServiceUnit, ServiceManagerReadsTheQuotedPath) {
  if (base::LookPath("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  // The folder name mixes a space, a percent sign and $HOME, so ExecStart needs both quoting and
  // %% escaping. systemd-analyze naming the exact path shows none of these were altered.
  std::string dir = root + "/My Apps/50% off $HOME";
  std::filesystem::create_directories(dir);
  // Only quorvane-host is created, as a copy of /bin/true, and it must verify cleanly.
  // missing-host never exists, so verify must report it as not executable under its exact path.
  for (const char* name : {"quorvane-host", "missing-host"}) {
    std::string exe = dir + "/" + name;
    if (std::string(name) == "quorvane-host") std::filesystem::copy_file("/bin/true", exe);
    std::string unit = root + "/" + name + ".service";
    std::ofstream(unit) << service::UnitText(exe, "wss://p.example/ws/host", ":0");
    base::SpawnOptions o;
    o.argv = {"systemd-analyze", "verify", "--man=no", unit};
    auto r = base::Run(o, std::chrono::seconds(60));
    ASSERT_TRUE(r.ok());
    if (std::string(name) == "quorvane-host") {
      EXPECT_EQ(r->exit_code, 0) << r->err;
      EXPECT_EQ(r->err.find("not executable"), std::string::npos) << r->err;
    } else {
      EXPECT_NE(r->err.find("Command " + exe + " is not executable"), std::string::npos) << r->err;
    }
  }
}

TEST_F(ServiceTest, InstallWritesUnitAndCallsSystemctlInOrder) {
  std::string exe = FakeExe("bin dir", /*tray=*/false);
  // Capture starts before the call, so systemctl's output, which goes straight to descriptor 1
  // from the child, is collected in order with the module's lines.
  CaptureOutput cap(root_);
  base::Error err = service::InstallExecutable(exe, /*no_gui=*/false);
  std::string out = cap.Out();
  ASSERT_FALSE(err) << err.message();
  // The folder name "bin dir" contains a space, so ExecStart is expected in quotes. The portal
  // falls back to the config default and DISPLAY to ":0" because SetUp unset both.
  EXPECT_EQ(Read(Unit()), ExpectedUnit("\"" + exe + "\"", config::kDefaultPortalURL, ":0"));
  struct stat st {};
  ASSERT_EQ(::stat(Unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable quorvane-host",
                                               "--user start quorvane-host"}));
  // systemctl's own output reaches ours, between our lines.
  EXPECT_EQ(out, "wrote " + Unit() +
                     "\n"
                     "stand-in systemctl --user daemon-reload\n"
                     "stand-in systemctl --user enable quorvane-host\n"
                     "stand-in systemctl --user start quorvane-host\n"
                     "service installed and started\n"
                     "  systemctl --user status quorvane-host\n"
                     "  journalctl --user -u quorvane-host -f\n");
  EXPECT_FALSE(std::filesystem::exists(Desktop()));  // no tray program beside the executable
}

TEST_F(ServiceTest, InstallTakesPortalAndDisplayFromEnvironment) {
  ::setenv("QUORVANE_PORTAL", "wss://own.example/ws/host", 1);
  ::setenv("DISPLAY", ":1", 1);
  std::string exe = FakeExe("bin", false);
  CaptureOutput cap(root_);
  ASSERT_FALSE(service::InstallExecutable(exe, false));
  // Stopping the capture restores the real streams, so the failure messages of the checks below
  // are visible.
  cap.Stop();
  EXPECT_EQ(Read(Unit()), ExpectedUnit(exe, "wss://own.example/ws/host", ":1"));
  // Empty values count as unset.
  ::setenv("QUORVANE_PORTAL", "", 1);
  ::setenv("DISPLAY", "", 1);
  CaptureOutput cap2(root_);
  ASSERT_FALSE(service::InstallExecutable(exe, false));
  cap2.Stop();
  EXPECT_EQ(Read(Unit()), ExpectedUnit(exe, config::kDefaultPortalURL, ":0"));
}

// Install and InstallAs both write the path that /proc/self/exe reports, here the test binary
// itself, passed through ExecStartWord. The unit is removed between the two calls so the second
// read shows that InstallAs wrote it.
TEST_F(ServiceTest, InstallUsesTheKernelReportedExecutable) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string self(buf, static_cast<size_t>(n));
  CaptureOutput cap(root_);
  EXPECT_FALSE(service::Install(true));
  EXPECT_EQ(Read(Unit()), ExpectedUnit(service::ExecStartWord(self), config::kDefaultPortalURL, ":0"));
  std::filesystem::remove(Unit());
  EXPECT_FALSE(service::InstallAs(true));
  cap.Stop();
  EXPECT_EQ(Read(Unit()), ExpectedUnit(service::ExecStartWord(self), config::kDefaultPortalURL, ":0"));
}

// Only a tray program beside the executable together with no_gui false yields the desktop entry,
// and the "wrote" line for it appears in exactly that case.
TEST_F(ServiceTest, TrayAutostartEntry) {
  struct Case {
    bool tray;
    bool no_gui;
    bool want_entry;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  int i = 0;
  for (const auto& c : cases) {
    // Removed first, and each case uses a fresh folder, so neither an entry nor a tray script from
    // an earlier case carries over.
    std::filesystem::remove(Desktop());
    std::string exe = FakeExe("exe" + std::to_string(i++), c.tray);
    CaptureOutput cap(root_);
    ASSERT_FALSE(service::InstallExecutable(exe, c.no_gui));
    std::string out = cap.Out();
    EXPECT_EQ(std::filesystem::exists(Desktop()), c.want_entry) << c.tray << c.no_gui;
    EXPECT_EQ(out.find("wrote " + Desktop() + "\n") != std::string::npos, c.want_entry);
    if (c.want_entry) {
      std::string tray = base::DirName(exe) + "/quorvane-tray";
      EXPECT_EQ(Read(Desktop()), "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" + tray +
                                     "\nIcon=quorvane\nX-GNOME-Autostart-enabled=true\n");
      // Written after the service started, before the closing lines.
      EXPECT_LT(out.find("--user start"), out.find("wrote " + Desktop()));
      EXPECT_LT(out.find("wrote " + Desktop()), out.find("service installed and started"));
    }
  }
}

// A failing enable returns an error naming the systemctl command and its exit status. The unit
// stays written, while start and the desktop entry are skipped even though a tray program exists,
// and no success line is printed.
TEST_F(ServiceTest, FailingEnableStopsTheInstall) {
  ::setenv("QV_SYSTEMCTL_FAIL", "--user enable quorvane-host", 1);
  std::string exe = FakeExe("bin", true);
  CaptureOutput cap(root_);
  base::Error err = service::InstallExecutable(exe, false);
  std::string out = cap.Out();
  std::string errout = cap.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "systemctl --user enable quorvane-host: exit status 1");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable quorvane-host"}));
  EXPECT_TRUE(std::filesystem::exists(Unit()));       // the unit stays written
  EXPECT_FALSE(std::filesystem::exists(Desktop()));   // nothing further
  EXPECT_EQ(out.find("service installed"), std::string::npos);
  EXPECT_NE(errout.find("Failed: --user enable quorvane-host"), std::string::npos);
}

// With no systemctl on PATH, the first call, daemon-reload, fails, and its error carries the
// executable lookup failure.
TEST_F(ServiceTest, MissingSystemctlAndUnwritableUnit) {
  ::setenv("PATH", (root_ + "/nowhere").c_str(), 1);
  std::string exe = FakeExe("bin", false);
  {
    CaptureOutput cap(root_);
    base::Error err = service::InstallExecutable(exe, false);
    cap.Stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "systemctl --user daemon-reload: exec: \"systemctl\": executable file not found in $PATH");
  }
  // A file where the unit folder should be.
  std::filesystem::remove_all(home_ + "/.config");
  // A regular file at ~/.config makes creating the unit's folder fail, and the error carries the
  // "write unit file: " prefix.
  std::ofstream(home_ + "/.config") << "x";
  CaptureOutput cap(root_);
  base::Error err = service::InstallExecutable(exe, false);
  cap.Stop();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "write unit file: ")) << err.message();
}

// Start, Stop and Restart each issue a single systemctl call and print only what systemctl prints.
// On failure the error is just the exit status, without the command line that InstallExecutable
// adds.
TEST_F(ServiceTest, StartStopRestart) {
  struct Case {
    base::Error (*fn)();
    const char* args;
  } cases[] = {{service::Start, "--user start quorvane-host"},
               {service::Stop, "--user stop quorvane-host"},
               {service::Restart, "--user restart quorvane-host"}};
  for (const auto& c : cases) {
    // Clearing the log and the failure variable resets what the previous case left behind.
    std::filesystem::remove(log_);
    ::unsetenv("QV_SYSTEMCTL_FAIL");
    CaptureOutput cap(root_);
    base::Error err = c.fn();
    std::string out = cap.Out();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Calls(), std::vector<std::string>{c.args});
    EXPECT_EQ(out, std::string("stand-in systemctl ") + c.args + "\n");  // nothing of our own
    ::setenv("QV_SYSTEMCTL_FAIL", c.args, 1);
    CaptureOutput cap2(root_);
    err = c.fn();
    cap2.Stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 1");
  }
}

// Uninstall returns no error. After a full install it stops, disables and reloads, removes both
// the unit and the desktop entry, and passes through the output of stop and disable but not of
// daemon-reload. With nothing installed and no systemctl, it still prints only its closing line.
TEST_F(ServiceTest, UninstallAlwaysSucceeds) {
  std::string exe = FakeExe("bin", true);
  {
    CaptureOutput cap(root_);
    ASSERT_FALSE(service::InstallExecutable(exe, false));
  }
  ASSERT_TRUE(std::filesystem::exists(Unit()));
  ASSERT_TRUE(std::filesystem::exists(Desktop()));
  // Clearing the log leaves only the uninstall's calls for Calls to return.
  std::filesystem::remove(log_);
  {
    CaptureOutput cap(root_);
    EXPECT_FALSE(service::Uninstall());
    // daemon-reload's output is discarded.
    EXPECT_EQ(cap.Out(),
              "stand-in systemctl --user stop quorvane-host\n"
              "stand-in systemctl --user disable quorvane-host\n"
              "service uninstalled\n");
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user stop quorvane-host", "--user disable quorvane-host",
                                               "--user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::exists(Desktop()));
  // Nothing installed and every call failing: still fine.
  ::setenv("PATH", (root_ + "/nowhere").c_str(), 1);
  CaptureOutput cap(root_);
  EXPECT_FALSE(service::Uninstall());
  EXPECT_EQ(cap.Out(), "service uninstalled\n");
}

}  // namespace
