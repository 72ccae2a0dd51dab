// The `status` command of the real executable against a live socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "status/server.h"
#include "support/temp_dir.h"

namespace {

// QV_BIN_DIR is supplied at build time. Tests are skipped when the executable is not there.
const std::string kBin = std::string(QV_BIN_DIR) + "/quorvane-host";

class StatusCommand : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    if (!base::FileExists(kBin)) GTEST_SKIP() << "quorvane-host not built";
    home_ = tmp_.path();
    ::setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directory(home_ + "/.quorvane");
  }
  // Runs the executable's status command with any extra arguments and a 60s limit. If the run
  // itself fails, an empty RunResult is returned so the field checks fail instead of the test
  // crashing.
  base::RunResult Run(std::vector<std::string> extra = {}) {
    base::SpawnOptions o;
    o.argv = {kBin, "status"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    // HOME, INVOCATION_ID and XPC_SERVICE_NAME are removed from the inherited environment, and
    // HOME is added back pointing at this test's folder, so the command looks for the test's
    // socket.
    std::vector<std::string> env = base::EnvironWithout({"HOME", "INVOCATION_ID", "XPC_SERVICE_NAME"});
    env.push_back("HOME=" + home_);
    o.env = env;
    auto r = base::Run(o, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : base::RunResult{};
  }
  // A hand-made daemon that answers one request with `reply` (or just closes).
  std::thread FakeDaemon(std::string reply) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = home_ + "/.quorvane/status.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return std::thread([fd, reply] {
      int c = ::accept(fd, nullptr, nullptr);
      std::string got;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') got.push_back(ch);
      EXPECT_EQ(got, "{\"cmd\":\"status\"}");
      // An empty reply means the connection is closed without writing anything.
      if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
      ::close(c);
      ::close(fd);
    });
  }
  std::string home_;
};

// With no socket file present, the command prints only to stderr and exits 1.
TEST_F(StatusCommand, WithoutDaemonHostNotRunning) {
  auto r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "host not running\n");
}

TEST_F(StatusCommand, PrintsTheAlignedLines) {
  status::Server srv("v0.9.12", "workstation", "wss://portal.example/ws/host", true);
  ASSERT_FALSE(srv.Listen());
  srv.SetState(status::kConnected);
  srv.SetClients(2);
  srv.SetUIPort(8123);
  // uiPort and portal are not printed. Labels are padded so the values line up.
  auto r = Run({"now"});  // extra words are ignored
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "version:  v0.9.12\n"
            "host:     workstation\n"
            "state:    streaming\n"
            "clients:  2\n"
            "paired:   true\n");
  srv.SetClients(0);
  srv.SetPaired(false);
  r = Run();
  EXPECT_EQ(r.out,
            "version:  v0.9.12\n"
            "host:     workstation\n"
            "state:    connected\n"
            "clients:  0\n"
            "paired:   false\n");
}

// A reply is printed whenever it carries a status object, even with ok false. An error member in
// the status adds an error line. A reply with no status, an error reply, an empty reply and
// non-JSON all give exit code 1.
TEST_F(StatusCommand, RepliesFromOtherDaemons) {
  struct Case {
    const char* reply;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"{\"ok\":true,\"status\":{\"state\":\"connecting\",\"clients\":0,\"version\":\"v1\",\"portal\":\"p\","
       "\"hostName\":\"h\",\"error\":\"portal down\",\"paired\":false}}\n",
       0, "version:  v1\nhost:     h\nstate:    connecting\nclients:  0\npaired:   false\nerror:    portal down\n", ""},
      // ok is not consulted
      {"{\"ok\":false,\"status\":{\"state\":\"starting\",\"clients\":1,\"version\":\"v\",\"portal\":\"\","
       "\"hostName\":\"x\",\"paired\":true}}",
       0, "version:  v\nhost:     x\nstate:    starting\nclients:  1\npaired:   true\n", ""},
      {"{\"ok\":true}\n", 1, "", "failed to get status\n"},
      {"{\"ok\":false,\"error\":\"unknown command: status\"}\n", 1, "", "failed to get status\n"},
      {"", 1, "", "failed to get status\n"},
      {"not json\n", 1, "", "failed to get status\n"},
  };
  for (const auto& c : cases) {
    // FakeDaemon's bind fails if the previous case's socket file is still there.
    std::filesystem::remove(home_ + "/.quorvane/status.sock");
    std::thread daemon = FakeDaemon(c.reply);
    auto r = Run();
    // Joined only after Run has returned, since the daemon thread ends once it has handled the
    // command's single connection.
    daemon.join();
    EXPECT_EQ(r.exit_code, c.code) << c.reply;
    EXPECT_EQ(r.out, c.out) << c.reply;
    EXPECT_EQ(r.err, c.err) << c.reply;
  }
}

}  // namespace
