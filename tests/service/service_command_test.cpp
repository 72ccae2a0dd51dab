// The maintenance commands of the real executable with a stand-in systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace {

// SetUp skips every test when no executable exists at this path.
const std::string kBin = std::string(QV_BIN_DIR) + "/quorvane-host";

// Each test gets a temporary HOME and a systemctl script on PATH. The script appends its arguments
// as one line to root_/calls. When those arguments equal QV_SYSTEMCTL_FAIL, it prints "Failed:
// ..." to stderr and exits 1.
class ServiceCommand : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    if (!base::FileExists(kBin)) GTEST_SKIP() << "quorvane-host not built";
    root_ = tmp_.path();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root_ + "/standins");
    std::ofstream f(root_ + "/standins/systemctl");
    f << "#!/bin/sh\n"
         "echo \"$*\" >> \"" << root_ << "/calls\"\n"
         "if [ \"$*\" = \"$QV_SYSTEMCTL_FAIL\" ]; then echo \"Failed: $*\" >&2; exit 1; fi\n";
    f.close();
    ::chmod((root_ + "/standins/systemctl").c_str(), 0755);
    // realpath resolves links so that exe_ is comparable with the ExecStart path and the symlink
    // targets the executable writes.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(kBin.c_str(), real), nullptr);
    exe_ = real;
  }
  base::RunResult Run(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    base::SpawnOptions o;
    o.argv = {kBin};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Variables from the test's own environment that would change the program's output are
    // removed. HOME and PATH then point at the temporary tree, and env_extra is appended after
    // them.
    std::vector<std::string> env = base::EnvironWithout(
        {"HOME", "PATH", "DISPLAY", "QUORVANE_PORTAL", "INVOCATION_ID", "XPC_SERVICE_NAME", "QV_SYSTEMCTL_FAIL"});
    env.push_back("HOME=" + home_);
    env.push_back("PATH=" + root_ + "/standins:/usr/bin:/bin");
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    o.env = env;
    // A failed run is recorded as a test failure and yields a default RunResult, so the caller's
    // comparisons fail rather than dereference an empty result.
    auto r = base::Run(o, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : base::RunResult{};
  }
  // Returns the systemctl calls recorded since the previous call and deletes the record, so each
  // check sees only the runs made after the last one. pop_back drops the empty piece after the
  // final newline.
  std::vector<std::string> Calls() {
    auto s = base::ReadFile(root_ + "/calls");
    std::filesystem::remove(root_ + "/calls");
    if (!s) return {};
    auto v = base::Split(*s, "\n");
    v.pop_back();
    return v;
  }
  std::string Unit() { return home_ + "/.config/systemd/user/quorvane-host.service"; }
  std::string root_, home_, exe_;
};

// install writes a unit whose Environment lines carry the portal and display from the run's
// environment, then reloads, enables and starts the service. uninstall reverses this in the order
// stop, disable, reload.
TEST_F(ServiceCommand, InstallAndUninstall) {
  auto r = Run({"install", "--user", "alice", "--no-gui"}, {"DISPLAY=:7", "QUORVANE_PORTAL=wss://p.example/ws/host"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto unit = base::ReadFile(Unit());
  ASSERT_TRUE(unit.ok());
  EXPECT_EQ(*unit,
            "[Unit]\nDescription=quorvane-host\nAfter=network-online.target\nWants=network-online.target\n\n"
            "[Service]\nExecStart=" + exe_ +
                "\nEnvironment=QUORVANE_PORTAL=wss://p.example/ws/host\nEnvironment=DISPLAY=:7\n"
                "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable quorvane-host",
                                               "--user start quorvane-host"}));
  EXPECT_EQ(r.out, "wrote " + Unit() +
                       "\nservice installed and started\n  systemctl --user status quorvane-host\n"
                       "  journalctl --user -u quorvane-host -f\n");

  r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "service uninstalled\n");
  EXPECT_FALSE(base::FileExists(Unit()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user stop quorvane-host", "--user disable quorvane-host",
                                               "--user daemon-reload"}));
  // Every systemctl call failing: uninstall still exits 0.
  r = Run({"uninstall"}, {"PATH=/nonexistent"});
  // With no systemctl reachable on PATH, uninstall still exits 0.
  EXPECT_EQ(r.exit_code, 0);
  // "service uninstall" is accepted as a second spelling, and a failing stop changes neither the
  // exit code nor the output.
  r = Run({"service", "uninstall", "--no-gui"}, {"QV_SYSTEMCTL_FAIL=--user stop quorvane-host"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "service uninstalled\n");
}

// For both spellings, a failing enable ends the run with exit 1. The unit file stays written and
// start is never called. stderr carries systemctl's own message and ends with the command-prefixed
// error, and stdout holds only the "wrote" line.
TEST_F(ServiceCommand, FailingEnable) {
  struct Case {
    std::vector<std::string> args;
    const char* log;
  } cases[] = {
      {{"install"}, ": install: systemctl --user enable quorvane-host: exit status 1\n"},
      {{"service", "install"}, ": service install: systemctl --user enable quorvane-host: exit status 1\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, {"QV_SYSTEMCTL_FAIL=--user enable quorvane-host"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(base::HasSuffix(r.err, c.log)) << r.err;
    EXPECT_NE(r.err.find("Failed: --user enable quorvane-host\n"), std::string::npos);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable quorvane-host"}));
    EXPECT_TRUE(base::FileExists(Unit()));
    EXPECT_EQ(r.out, "wrote " + Unit() + "\n");
  }
}

TEST_F(ServiceCommand, StartStopRestart) {
  struct Case {
    const char* word;
    const char* done;
  } cases[] = {{"start", "service started\n"}, {"stop", "service stopped\n"}, {"restart", "service restarted\n"}};
  for (const auto& c : cases) {
    // Each action runs once successfully and once with that exact systemctl call failing. On
    // failure nothing reaches stdout, and stderr holds systemctl's message followed by the word
    // and the exit status.
    auto r = Run({c.word});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.done);
    EXPECT_EQ(Calls(), std::vector<std::string>{std::string("--user ") + c.word + " quorvane-host"});
    std::string args = std::string("--user ") + c.word + " quorvane-host";
    r = Run({c.word}, {"QV_SYSTEMCTL_FAIL=" + args});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed: " + args + "\n" + c.word + ": exit status 1\n");
    // Called only to clear the record, so the next case starts empty.
    Calls();
  }
}

// install-tools links qsh, qcp, stash, ring and speak in ~/.local/bin to the executable. A file of
// the user's own already named ring is left untouched and reported on stderr, while the others are
// still linked and the exit code stays 0.
TEST_F(ServiceCommand, InstallToolsKeepsAUsersOwnFile) {
  std::string bin = home_ + "/.local/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ring") << "#!/bin/sh\necho mine\n";
  auto r = Run({"install-tools"});
  EXPECT_EQ(r.exit_code, 0);
  std::string want;
  for (const char* n : {"qsh", "qcp", "stash", "speak"}) want += "  " + bin + "/" + n + " \u2192 " + exe_ + "\n";
  want += "\nEnsure " + bin + " is in your PATH.\n";
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.err.find("install-tools: ring: "), std::string::npos) << r.err;
  auto ring = base::ReadFile(bin + "/ring");
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(*ring, "#!/bin/sh\necho mine\n");
  for (const char* n : {"qsh", "qcp", "stash", "speak"}) {
    EXPECT_EQ(std::filesystem::read_symlink(bin + "/" + n).string(), exe_);
  }
  // Without the user's file all five are linked.
  std::filesystem::remove(bin + "/ring");
  // The four links from the first run already exist; the output still lists all five, so existing
  // links don't stop the run.
  r = Run({"install-tools"});
  want.clear();
  for (const char* n : {"qsh", "qcp", "stash", "ring", "speak"}) {
    want += "  " + bin + "/" + n + " \u2192 " + exe_ + "\n";
  }
  EXPECT_EQ(r.out, want + "\nEnsure " + bin + " is in your PATH.\n");

  // uninstall-tools removes every link it made, leaving the folder empty, and reports one
  // "removed" line per link, starting with qsh.
  r = Run({"uninstall-tools"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(base::HasPrefix(r.out, "  removed " + bin + "/qsh\n"));
  EXPECT_TRUE(std::filesystem::is_empty(bin));

  // Without HOME.
  base::SpawnOptions o;
  // Spawned directly, not through Run, so that HOME is absent rather than pointed at the temporary
  // folder.
  o.argv = {kBin, "install-tools"};
  o.env = base::EnvironWithout({"HOME"});
  auto nohome = base::Run(o, std::chrono::seconds(60));
  ASSERT_TRUE(nohome.ok());
  EXPECT_EQ(nohome->exit_code, 1);
  EXPECT_EQ(nohome->err, "install-tools: $HOME is not defined\n");
}

}  // namespace
