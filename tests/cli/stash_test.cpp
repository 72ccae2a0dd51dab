// The stash command against a raw server on the relay socket: the frames it
// writes and the texts it prints.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "relay/frame.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
// This is the build directory of the quorvane-host binary the tests run, supplied at compile time.
const std::string kBin = QV_BIN_DIR;

class StashCommand : public ::testing::Test {
 protected:
  // A short base under /tmp keeps the full relay.sock path within sun_path, which the snprintf in
  // Serve would otherwise cut short.
  testsupport::TempDir tmp_{"/tmp", "qvst"};
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_ / ".quorvane");
  }
  // Cleans up after a test that stopped before joining its server thread or closing the socket
  // itself.
  void TearDown() override {
    if (server_.joinable()) server_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  // Serves one connection: reads the request and every frame up to "eof",
  // then answers with `reply` frames.
  void Serve(std::vector<std::string> reply_after_request, std::vector<std::string> reply_after_eof) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (home_ / ".quorvane/relay.sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 1), 0);
    // The reply lists are copied into the thread; it stores the first frame as request_ and the
    // size of each upload frame in frames_.
    server_ = std::thread([this, reply_after_request, reply_after_eof] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      auto req = relay::ReadFrame(fd);
      if (req.ok()) request_ = *req;
      for (auto& r : reply_after_request) (void)relay::WriteFrame(fd, r);
      // Upload frames are read only when replies follow eof; otherwise the connection closes right
      // after the first replies.
      if (!reply_after_eof.empty()) {
        for (;;) {
          auto f = relay::ReadFrame(fd);
          if (!f.ok()) break;
          // A control frame with ctrl eof ends the upload and is not counted.
          if (auto c = relay::ParseControl(*f); c && c->ctrl == "eof") break;
          frames_.push_back(f->size());
        }
        for (auto& r : reply_after_eof) (void)relay::WriteFrame(fd, r);
      }
      ::close(fd);
    });
  }
  struct Result {
    int code;
    std::string out, err;
  };
  Result Stash(const std::string& args) {
    base::SpawnOptions opts;
    // Changing into HOME makes relative names such as f and out resolve in the temporary
    // directory.
    opts.argv = {"/bin/sh", "-c", "cd \"$HOME\" && \"$Q\" stash " + args};
    opts.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "Q=" + kBin + "/quorvane-host"};
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    // Waits up to 30 seconds for the command to exit.
    auto r = base::Run(opts, std::chrono::seconds(30));
    EXPECT_TRUE(r.ok());
    return Result{r->exit_code, r->out, r->err};
  }

  fs::path home_;
  int listen_fd_ = -1;
  std::thread server_;
  std::string request_;
  std::vector<size_t> frames_;
};

// The hash has 64 hex digits; the put output shows only its first 12.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(StashCommand, UsageAndLocalErrors) {
  const std::string usage =
      "Usage:\n"
      "  stash put <file>         \xE2\x80\x94 store a file\n"
      "  stash get <hash> [path]  \xE2\x80\x94 download a file\n"
      "  stash ls                 \xE2\x80\x94 list all files\n"
      "  stash rm <hash>          \xE2\x80\x94 delete a file\n";
  struct Case {
    std::string args;
    std::string err;
  };
  fs::create_directories(home_ / "folder");
  // Each row exits 1 with no server running; del without a hash prints the rm usage, and put
  // rejects a directory or a missing file itself.
  const std::vector<Case> cases = {
      {"", usage},
      {"frob", usage},
      {"get", "Usage: stash get <hash> [path]\n"},
      {"put", "Usage: stash put <file>\n"},
      {"del", "Usage: stash rm <hash>\n"},
      {"put folder", "stash: folder is a directory\n"},
      {"put missing", "stash: open: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = Stash(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  auto none = Stash("ls");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err.rfind("stash: cannot connect to quorvane host: dial unix ", 0), 0u) << none.err;
}

TEST_F(StashCommand, PutSendsFramesOfAtMost64KiB) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
    std::string out;
  };
  // Files go out in frames of at most 65536 bytes: 65537 bytes give 65536 then 1, and an empty
  // file sends no data frame. The printed size 65537/1024 rounds to 64.0 KB.
  const std::vector<Case> cases = {
      {0, {}, "0123456789ab  f (0 B)\n"},
      {65536, {65536}, "0123456789ab  f (64.0 KB)\n"},
      {65537, {65536, 1}, "0123456789ab  f (64.0 KB)\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(home_ / "f") << std::string(c.size, 'x');
    frames_.clear();
    Serve({R"({"ok":true})"}, {R"({"ctrl":"done","hash":")" + kHash + R"("})"});
    auto r = Stash("put f");
    // Join and close before the next case so that its Serve can bind the path again.
    server_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(frames_, c.frames) << c.size;
    EXPECT_EQ(request_, R"({"cmd":"stash-put","remotePath":"f"})");
  }
}

TEST_F(StashCommand, GetAndListAnswers) {
  // An unknown key: the daemon's text after the prefix, no file.
  Serve({R"({"ok":false,"error":"stash: not found"})"}, {});
  auto r = Stash("get 0123");
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  EXPECT_EQ(r.code, 1);
  // The daemon's error text comes after the command's own "stash: " prefix, hence the doubled
  // prefix.
  EXPECT_EQ(r.err, "stash: stash: not found\n");
  EXPECT_FALSE(fs::exists(home_ / "0123"));
  // A short key without a path names the file; a control other than eof
  // and error is data.
  Serve({R"({"ok":true})", "ab", R"({"ctrl":"other"})", R"({"ctrl":"eof"})"}, {});
  r = Stash("get 0123");
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  EXPECT_EQ(r.code, 0) << r.err;
  // The body is "ab" plus the 16-byte other control, 18 bytes in all, and the file takes the key
  // as its name when no path is given.
  EXPECT_EQ(r.out, "0123 (18 B)\n");
  std::ifstream in(home_ / "0123");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, R"(ab{"ctrl":"other"})");
  // An error control removes the output file.
  Serve({R"({"ok":true})", "ab", R"({"ctrl":"error","error":"disk"})"}, {});
  r = Stash("get 0123 out");
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  EXPECT_EQ(r.err, "stash: disk\n");
  // The partial file named out is gone after the error control.
  EXPECT_FALSE(fs::exists(home_ / "out"));
  // Listing.
  Serve({R"({"ok":true})", "[]"}, {});
  r = Stash("ls");
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // An empty JSON list prints (empty).
  EXPECT_EQ(r.out, "(empty)\n");
}

}  // namespace
