// Runs the built executable as real child processes: role dispatch, help and
// version output, flag errors, the daemon's start, log lines and shutdown, and
// the single-instance lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/ring.h"
#include "app/single_instance.h"
#include "app/usage.h"
#include "app_test_util.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "HH:MM:SS file.cpp:LINE: message": time of day, a source file's base name,
// the line number, then the message.
bool MatchesLogFormat(const std::string& line) {
  // Bounds-checked, so a read past the end counts as no digit.
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // Nine characters is the length of "HH:MM:SS ".
  if (line.size() < 9) return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!digit(i)) return false;
  }
  if (line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
  // Both fields are exactly two digits, so string comparison orders them as numbers; seconds may
  // reach 60.
  if (line.substr(0, 2) > "23" || line.substr(3, 2) > "59" || line.substr(6, 2) > "60") return false;
  // The first colon after the time ends the file name, so a name containing a colon fails.
  size_t colon = line.find(':', 9);
  if (colon == std::string::npos) return false;
  std::string file = line.substr(9, colon - 9);
  // Only a base name passes: no slash and no space.
  if (file.empty() || file.find_first_of(" /") != std::string::npos) return false;
  if (!base::HasSuffix(file, ".cpp") && !base::HasSuffix(file, ".h")) return false;
  size_t i = colon + 1;
  if (!digit(i)) return false;
  while (digit(i)) ++i;
  // After the line number must come ": ".
  return line.compare(i, 2, ": ") == 0;
}

// The logger's line for `message`.
bool IsLogLine(const std::string& line, const std::string& message) {
  // The last test makes the first ": " in the line the one just before the message, so nothing
  // stands between the "file:LINE" prefix and the message; the time's colons are followed by
  // digits, never a space.
  return MatchesLogFormat(line) && base::HasSuffix(line, ": " + message) &&
         line.find(": ") + 2 == line.size() - message.size();
}

// The shutdown's first line, then only the chats' resume list being written.
bool EndsWithShutdown(const std::vector<std::string>& lines) {
  // Steps back over trailing resume-manifest lines, then checks the line before them.
  size_t i = lines.size();
  while (i > 0 && lines[i - 1].find("resume-manifest: ") != std::string::npos) --i;
  return i > 0 && IsLogLine(lines[i - 1], "shutting down");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::Split(text, "\n");
  // Drops the empty piece left by a final newline.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string Usage(const std::string& home) {
  // Only the start of the daemon's flag usage; callers compare just this prefix.
  return "Usage: quorvane-host [flags]\n       quorvane-host service install\n       quorvane-host service uninstall\n\nFlags:\n";
}

// One row of the role table: the name the program is run under, its arguments, extra environment,
// and the expected exit code and outputs.
struct Invocation {
  std::string name;                       // base name of the program ("" = quorvane-host)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;                          // -1: the role of another component (see below)
  std::string out;                        // "HELP" = the help text
  std::string err;                        // exact standard error, or that role's name
  bool err_is_prefix_after_log = false;   // err follows one "starting" log line
};

TEST(InvocationTest, RoleTable) {
  const std::string help = HelpText();
  // Setting INVOCATION_ID or XPC_SERVICE_NAME to empty still gives help, commands are
  // case-sensitive ("Version" is unknown), and a program named "notify" prints the version while
  // "notify" as an argument reaches the ring role.
  const std::vector<Invocation> cases = {
      {"", {}, {}, 0, "HELP", ""},
      {"", {}, {{"INVOCATION_ID", ""}, {"XPC_SERVICE_NAME", ""}}, 0, "HELP", ""},
      {"", {"help"}, {}, 0, "HELP", ""},
      {"", {"-h"}, {}, 0, "HELP", ""},
      {"", {"--help", "extra"}, {}, 0, "HELP", ""},
      {"", {"version"}, {}, 0, "v0.9.12\n", ""},
      {"", {"-v"}, {}, 0, "v0.9.12\n", ""},
      {"", {"--version"}, {}, 0, "v0.9.12\n", ""},
      {"", {"x"}, {}, 1, "HELP", "unknown command: x\n\n"},
      {"", {""}, {}, 1, "HELP", "unknown command: \n\n"},
      {"", {"Version"}, {}, 1, "HELP", "unknown command: Version\n\n"},
      {"", {"service"}, {}, 1, "", "usage: quorvane-host service [install|uninstall]\n"},
      {"", {"service", "foo"}, {}, 1, "",
       "unknown service command: foo\nusage: quorvane-host service [install|uninstall] [--no-gui]\n"},
      {"", {"pair"}, {}, 1, "", "usage: quorvane-host pair <code|github>\n"},
      // Roles of other components: reached, whatever they then do.
      {"", {"status", "now"}, {}, -1, "", "status"},
      {"", {"notify", "hi"}, {}, -1, "", "ring"},
      {"", {"ring", "hi"}, {}, -1, "", "ring"},
      {"", {"import-claude"}, {}, -1, "", "import-chat"},
      {"", {"import-chat"}, {}, -1, "", "import-chat"},
      {"", {"approval-mcp"}, {}, -1, "", "approval-mcp"},
      {"", {"qsh", "box"}, {}, -1, "", "qsh"},
      {"", {"pair-start-once"}, {}, -1, "", "pair-start-once"},
      {"qsh", {"version"}, {}, -1, "", "qsh"},
      {"qcp", {}, {{"INVOCATION_ID", "x"}}, -1, "", "qcp"},
      {"stash", {"ls"}, {}, -1, "", "stash"},
      {"speak", {"--help"}, {}, -1, "", "speak"},
      {"notify", {"version"}, {}, 0, "v0.9.12\n", ""},
      {"quorvane-host-old", {"version"}, {}, 0, "v0.9.12\n", ""},
      // Words beginning with "-" go to the daemon and its flag parser.
      {"", {"-x"}, {}, 2, "", "flag provided but not defined: -x\n" + Usage(""), true},
      {"", {"-cols", "abc"}, {}, 2, "", "invalid value \"abc\" for flag -cols: parse error\n" + Usage(""), true},
      {"", {"-cols"}, {}, 2, "", "flag needs an argument: -cols\n" + Usage(""), true},
      {"", {"---x"}, {}, 2, "", "bad flag syntax: ---x\n" + Usage(""), true},
      {"", {"-help"}, {}, 0, "", Usage(""), true},
      {"", {"run", "-version"}, {}, 2, "", "flag provided but not defined: -version\n" + Usage(""), true},
      {"", {"run", "--help"}, {}, 0, "", Usage(""), true},
  };
  TempDir links;
  // Symlinks to the built binary under other base names, so the table can show roles being chosen
  // by the name the program is run under.
  for (const char* name : {"qsh", "qcp", "stash", "speak", "notify", "quorvane-host-old"}) {
    ASSERT_EQ(::symlink(kBin.c_str(), (links.path() + "/" + name).c_str()), 0);
  }
  for (const Invocation& c : cases) {
    std::string what = (c.name.empty() ? "quorvane-host" : c.name) + " " + base::Join(c.args, " ");
    SCOPED_TRACE(what);
    // A fresh home per case, so the lock file check below sees only this run.
    TempDir home;
    std::string program = c.name.empty() ? kBin : links.path() + "/" + c.name;
    base::RunResult r = RunBin(program, c.args, Env(home.path(), c.env));
    if (c.exit_code == -1) {
      // Dispatched to that role's entry: neither help, version, the daemon nor
      // an unknown command. A role that is not built yet names itself.
      EXPECT_THAT(r.out, Not(HasSubstr("Commands:")));
      EXPECT_THAT(r.out, Not(HasSubstr("v0.9.12")));
      EXPECT_THAT(r.err, Not(HasSubstr("unknown command")));
      EXPECT_THAT(r.err, Not(HasSubstr(" starting")));
      // No lock file means the daemon's single-instance step never ran.
      EXPECT_FALSE(base::FileExists(home.path() + "/.quorvane/quorvane-host.lock"));
      // A role not built yet prints "<role>: not built yet" and exits 1; otherwise that role's
      // output is not checked.
      if (base::HasSuffix(r.err, ": not built yet\n")) {
        EXPECT_EQ(r.err, c.err + ": not built yet\n");
        EXPECT_EQ(r.exit_code, 1);
      }
      continue;
    }
    EXPECT_EQ(r.exit_code, c.exit_code);
    // "HELP" in a row stands for the full help text.
    EXPECT_EQ(r.out, c.out == "HELP" ? help : c.out);
    if (c.err_is_prefix_after_log) {
      // The daemon logs its starting line before anything else, so the expected text begins after
      // the first newline.
      size_t nl = r.err.find('\n');
      ASSERT_NE(nl, std::string::npos) << r.err;
      EXPECT_TRUE(IsLogLine(r.err.substr(0, nl), "quorvane-host v0.9.12 starting")) << r.err;
      // Only the usage's start is compared here; the config tests check the whole text.
      EXPECT_EQ(r.err.substr(nl + 1, c.err.size()), c.err);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(InvocationTest, PtyWorkerFailsThroughTheLogger) {
  TempDir home;
  base::RunResult r = RunBin(kBin, {"ptyworker"}, Env(home.path()));
  // Here ptyworker writes exactly one log line and exits 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(IsLogLine(lines[0], "ptyworker: ptyworker is Windows-only")) << r.err;
}

TEST(InvocationTest, HelpTextBytes) {
  std::string h = HelpText();
  EXPECT_EQ(h.rfind("quorvane-host v0.9.12 \xE2\x80\x94 remote desktop & terminal access over WebRTC\n\nCommands:\n", 0), 0u);
  EXPECT_THAT(h, HasSubstr("\n  run [-portal ...]       Run the host in the foreground (what the service does)\n"));
  EXPECT_THAT(h, HasSubstr("\n\nEnvironment:\n  QUORVANE_PORTAL     Portal URL (default: wss://"));
  EXPECT_TRUE(base::HasSuffix(h, "/ws/host)\n"
                                 "  QUORVANE_TOKEN      Auth token (default: read from ~/.quorvane/token)\n"
                                 "  QUORVANE_NAME       Host display name (default: hostname)\n"
                                 "  QUORVANE_DATA       Data directory (default: ~/.quorvane)\n"));
  // Lines drops the final empty piece, so this counts the help text's lines.
  EXPECT_EQ(Lines(h).size(), 25u);
}

TEST(InvocationTest, TokenNeverShownByTheFlagParser) {
  TempDir home;
  ASSERT_FALSE(base::MakeDirs(home.path() + "/.quorvane"));
  ASSERT_FALSE(base::WriteFileAtomic(home.path() + "/.quorvane/token", "file-secret\n", 0600));
  // Flag errors, help and an invalid value must not show the token from the file, the environment
  // or a flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x"}, {"-h", "-token", "flag-secret"}, {"-token", "flag-secret", "-cols", "z"}}) {
    base::RunResult r = RunBin(kBin, args, Env(home.path(), {{"QUORVANE_TOKEN", "env-secret"}}));
    EXPECT_NE(r.exit_code, -1);
    for (const char* secret : {"file-secret", "env-secret", "flag-secret"}) {
      EXPECT_THAT(r.err + r.out, Not(HasSubstr(secret)));
    }
  }
}

TEST(InvocationTest, RoleArgumentHelpers) {
  // "--user" takes the next word as its value, so a "--no-gui" right after it is the name, not the
  // flag; "--user=bob" takes nothing more.
  EXPECT_TRUE(InstallNoGUI({"--user", "alice", "--no-gui"}));
  EXPECT_FALSE(InstallNoGUI({"--user"}));
  EXPECT_FALSE(InstallNoGUI({"--user", "--no-gui"}));  // the name is consumed
  EXPECT_TRUE(InstallNoGUI({"--user=bob", "x", "--no-gui"}));
  EXPECT_FALSE(InstallNoGUI({}));
  EXPECT_TRUE(ServiceNoGUI({"uninstall", "--no-gui"}));
  // The first word is taken as the subcommand, so a leading "--no-gui" is not seen.
  EXPECT_FALSE(ServiceNoGUI({"--no-gui"}));
}

// A daemon child with its standard error on a pipe.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string program = kBin) {
    base::SpawnOptions opts;
    // argv[0] is the program path; both stdout and stderr go to pipes read by Wait.
    opts.argv = {std::move(program)};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = env;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    base::Result<base::Child> c = base::Spawn(opts);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) child_ = *c;
  }
  // Kills and reaps a child Wait never collected, then closes whichever descriptors are open.
  ~Daemon() {
    if (!done_ && child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      base::WaitExit(child_.pid);
    }
    for (int fd : {child_.stdout_fd, child_.stderr_fd, child_.stdin_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  pid_t pid() const { return child_.pid; }

  // True once the process has registered its SIGTERM handler (the last
  // start-up step), or false when it ended first.
  bool WaitUntilServing() {
    // Polls /proc/<pid>/status every 5 ms, for at most 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(child_.pid) + "/status");
      std::string line;
      bool zombie = false;
      while (std::getline(status, line)) {
        // A zombie state means the process ended before it was serving.
        if (base::HasPrefix(line, "State:") && line.find('Z') != std::string::npos) zombie = true;
        if (base::HasPrefix(line, "SigCgt:")) {
          // SigCgt is a hexadecimal mask of caught signals in which bit n-1 stands for signal n.
          uint64_t mask = std::stoull(std::string(base::TrimSpace(line.substr(7))), nullptr, 16);
          if (mask & (1ull << (SIGTERM - 1))) return true;
        }
      }
      // A status file that cannot be opened means the process is gone.
      if (zombie || !status.is_open()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits for the end; returns the exit code and collects the output.
  int Wait() {
    // Both pipes are read to end of file only after the child has exited.
    int code = base::WaitExit(child_.pid);
    done_ = true;
    out_ = Drain(child_.stdout_fd);
    err_ = Drain(child_.stderr_fd);
    return code;
  }
  int Stop(int sig = SIGTERM) {
    ::kill(child_.pid, sig);
    return Wait();
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  base::Child child_;
  bool done_ = false;
  std::string out_, err_;
};

TEST(DaemonTest, ServiceManagerStartsTheDaemonAndEveryLineIsALogLine) {
  // Run as a service, with either variable set and no arguments, the daemon starts, exits 0 on
  // SIGTERM, and every stderr line is a log line, from the starting line to the shutdown.
  for (const char* var : {"INVOCATION_ID", "XPC_SERVICE_NAME"}) {
    SCOPED_TRACE(var);
    TempDir home;
    Daemon d({}, Env(home.path(), {{var, "x"}}));
    ASSERT_TRUE(d.WaitUntilServing());
    EXPECT_EQ(d.Stop(SIGTERM), 0);
    std::vector<std::string> lines = Lines(d.err());
    ASSERT_GE(lines.size(), 3u) << d.err();
    EXPECT_TRUE(IsLogLine(lines.front(), "quorvane-host v0.9.12 starting")) << lines.front();
    EXPECT_TRUE(EndsWithShutdown(lines)) << d.err();
    for (const std::string& l : lines) EXPECT_TRUE(MatchesLogFormat(l)) << l;
    EXPECT_EQ(d.out(), "");
    // The default data folder is created under the home folder.
    EXPECT_TRUE(base::FileExists(home.path() + "/.quorvane")) << "data folder";
  }
}

TEST(DaemonTest, RunReadsFlagsAndSigintShutsDown) {
  TempDir home;
  std::string data = home.path() + "/elsewhere/d";
  Daemon d({"run", "-data", data, "-name", "box"}, Env(home.path()));
  ASSERT_TRUE(d.WaitUntilServing());
  // The nested -data folder is created before the daemon serves.
  EXPECT_TRUE(base::FileExists(data));
  EXPECT_EQ(d.Stop(SIGINT), 0);
  EXPECT_TRUE(EndsWithShutdown(Lines(d.err()))) << d.err();
}

TEST(DaemonTest, SecondDaemonOfTheSameUserIsRefused) {
  TempDir home;
  Daemon first({"-name", "a"}, Env(home.path()));
  ASSERT_TRUE(first.WaitUntilServing());

  std::string other_data = home.path() + "/second-data";
  // The lock is per home folder whatever -data says, so both runs are refused with exit 1, the
  // starting line and one refusal line that is not in log format and names the first daemon's pid.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "-data", other_data}, {"run", "-pair", "CODE", "-data", other_data}}) {
    base::RunResult r = RunBin(kBin, args, Env(home.path()));
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(IsLogLine(lines[0], "quorvane-host v0.9.12 starting"));
    EXPECT_EQ(lines[1], "quorvane-host: another instance is already running (pid=" + std::to_string(first.pid()) +
                            ") \xE2\x80\x94 refusing to start");
    // Refused before the configuration was read: its data folder was never made.
    EXPECT_FALSE(base::FileExists(other_data));
  }
  EXPECT_EQ(first.Stop(), 0);
  // Once the first has ended, a new daemon starts.
  Daemon again({}, Env(home.path(), {{"INVOCATION_ID", "1"}}));
  ASSERT_TRUE(again.WaitUntilServing());
  EXPECT_EQ(again.Stop(), 0);
}

TEST(DaemonTest, OtherProcessesNamedLikeUsDoNotBlockAStart) {
  // A process whose command name is ours but which is no daemon (an orphaned
  // approval server, say) and a daemon of another home folder.
  TempDir bin;
  std::string fake = bin.path() + "/quorvane-host";
  // A copy of sleep under the daemon's file name gives a process with the same command name that
  // is no daemon.
  ASSERT_EQ(std::system(("cp /bin/sleep '" + fake + "'").c_str()), 0);
  Daemon impostor({"60"}, Env(bin.path()), fake);
  TempDir other_home;
  Daemon other_user({"run"}, Env(other_home.path()));
  // The other home's daemon is serving while this home's daemon starts, and neither blocks the
  // other.
  ASSERT_TRUE(other_user.WaitUntilServing());

  TempDir home;
  Daemon d({"run"}, Env(home.path()));
  ASSERT_TRUE(d.WaitUntilServing()) << d.err();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(other_user.Stop(), 0);
  impostor.Stop(SIGKILL);
}

TEST(DaemonTest, KilledDaemonsLockNeverBlocksAStart) {
  // A killed daemon leaves its lock file (with its old id) behind.
  TempDir home;
  Daemon d({"run"}, Env(home.path()));
  ASSERT_TRUE(d.WaitUntilServing());
  // SIGKILL skips shutdown and leaves the lock file in place; the next start must still succeed.
  d.Stop(SIGKILL);
  ASSERT_TRUE(base::FileExists(home.path() + "/.quorvane/quorvane-host.lock"));
  Daemon next({"run"}, Env(home.path()));
  ASSERT_TRUE(next.WaitUntilServing());
  EXPECT_EQ(next.Stop(), 0);
}

TEST(SingleInstanceTest, LockRecordsOurPid) {
  TempDir dir;
  // With no lock in the folder, no other daemon is found, and the lock is written with our pid and
  // a newline.
  EXPECT_EQ(FindOtherHostPIDIn(dir.path()), 0);
  base::Result<std::string> content = base::ReadFile(dir.path() + "/quorvane-host.lock");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, std::to_string(::getpid()) + "\n");
  // Asking again in the same process finds no other daemon.
  EXPECT_EQ(FindOtherHostPIDIn(dir.path()), 0);
}

// `ring -file` stores the file by running the executable as `stash put
// <path>`; here stand-in executables play the stash command's outcomes.
TEST(RingStashTest, StashPutOutcomes) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    const char* want;  // the short hash, or the error text
  } cases[] = {
      {"stored", "echo \"$@\" > \"$0.args\"; echo '0123456789abcdef  pic.png'", true, "0123456789ab"},
      {"short output", "echo ' abc '", false, "unexpected stash put output: \"abc\""},
      {"command's message", "echo '  stash: /x is a directory ' >&2; exit 1", false, "stash: /x is a directory"},
      {"silent failure", "exit 3", false, "exit status 3"},
      {"killed", "kill -9 $$", false, "signal: Killed"},
  };
  for (const auto& c : cases) {
    std::string exe = dir.path() + "/" + c.name;
    // A script with an sh interpreter line, then made executable.
    std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    ::chmod(exe.c_str(), 0755);
    auto r = StashPutForRing("/some where/pic.png", exe);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.name;
  }
  // The "stored" script saved its arguments next to itself, showing the call was "stash put" and
  // then the path.
  auto args = base::ReadFile(dir.path() + "/stored.args");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, "stash put /some where/pic.png\n");
  // An executable that does not exist gives an error naming its path.
  auto missing = StashPutForRing("/x", dir.path() + "/nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("nothing-here"));
}

}  // namespace
}  // namespace app
