// qcp end to end over two managers in one process: the real command, the
// real relay socket and the real file copy target.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include "base/strings.h"
#include "cli/qcp.h"
#include "harness.h"
#include "relay/copy_target.h"
#include "relay/frame.h"
#include "support/tar_maker.h"
#include "support/temp_dir.h"

namespace {

using namespace relaytest;
using testsupport::File;
using testsupport::Folder;
using testsupport::Special;

class QcpPair : public RelayPair, public ::testing::WithParamInterface<bool> {
 protected:
  void Start() { StartPair(GetParam()); }
  // Each host gets the copy target's push and pull handlers. Without them, the qcp opens these
  // tests make would not be served by the copy target.
  void AddTargets(Host& h) override {
    h.mgr->OnQCPPush = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPush(s, p); };
    h.mgr->OnQCPPull = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPull(s, p); };
  }
};

TEST_P(QcpPair, FilesTravelBothWays) {
  Start();
  fs::create_directories(root_ / "w");
  const std::string dir = (root_ / "w").string();
  // Push: 5 MiB, equal on beta, the summary line.
  auto push = Sh(a_, "cd " + dir + " && head -c 5242880 /dev/urandom > a && $Q qcp a beta:x");
  EXPECT_EQ(push.code, 0) << push.err;
  EXPECT_EQ(push.err, "\ra \xE2\x86\x92 beta:x  5.0 MB\n");
  auto same = Sh(a_, "cmp " + dir + "/a " + (b_.home / "x").string() + " && echo same");
  EXPECT_EQ(same.out, "same\n") << same.err;
  // On a terminal a progress line with a percentage comes before the
  // summary (standard error a pipe, as above: none).
  auto tty = Sh(a_, "cd " + dir + " && SHELL=/bin/sh script -qec '$Q qcp a beta:y' /dev/null");
  size_t pct = tty.out.find("a  5.0 MB / 5.0 MB  100%");
  size_t summary = tty.out.find("a \xE2\x86\x92 beta:y  5.0 MB");
  EXPECT_NE(pct, std::string::npos) << tty.out;
  EXPECT_NE(summary, std::string::npos) << tty.out;
  EXPECT_LT(pct, summary);
  // Into a folder of beta, with the mode; then back into a folder here.
  fs::create_directories(b_.home / "docs");
  // The chmod runs before the push. docs exists on beta, so the file lands as docs/a, and its
  // permission bits must be 0750 there.
  auto mode = Sh(a_, "cd " + dir + " && chmod 0750 a && $Q qcp a beta:docs");
  EXPECT_EQ(mode.code, 0) << mode.err;
  struct stat st {};
  ASSERT_EQ(::stat((b_.home / "docs/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  fs::create_directories(root_ / "w/d");
  // This pulls into the existing local folder d. The check that follows requires that no .qcp-tmp
  // file is left behind once the copy is in place.
  auto pull = Sh(a_, "cd " + dir + " && $Q qcp beta:docs/a d && cmp a d/a && echo same");
  EXPECT_EQ(pull.out, "same\n") << pull.err;
  EXPECT_FALSE(fs::exists(root_ / "w/d/a.qcp-tmp"));
  // Content that is exactly a control object.
  auto tricky = Sh(a_, "cd " + dir + " && printf '{\"ctrl\":\"eof\"}' > t && $Q qcp t beta:t && $Q qcp beta:t t2 && "
                       "cmp t t2 && echo same");
  EXPECT_EQ(tricky.out, "same\n") << tricky.err;
  // Refusals.
  struct Case {
    std::string line;
    std::string err;
  };
  // Every refusal must exit 1 with exactly this standard error. For "nodir/", the trailing slash
  // asks for an existing folder, and the check after the loop requires that none was made.
  const std::vector<Case> cases = {
      {"$Q qcp beta:missing out", "qcp: stat: lstat " + (b_.home / "missing").string() + ": No such file or directory\n"},
      {"$Q qcp a gamma:x", "qcp: host not found: gamma\n"},
      {"$Q qcp a beta:nodir/", "\rqcp: not a directory: nodir/\n"},
      {"$Q qcp a b", "qcp: at least one path must be remote (host:path)\n"},
      {"$Q qcp a",
       "Usage:\n"
       "  qcp <src> <host>:<dst>                 (push file or dir)\n"
       "  qcp <host>:<src> <dst>                 (pull file or dir)\n"
       "  qcp <src1> <src2> ... <host>:<dst>     (push multiple to dir)\n"},
      {"$Q qcp beta:a beta:b", "qcp: cannot copy between two remote hosts\n"},
      {"$Q qcp beta:a x y", "qcp: multiple remote sources not supported\n"},
  };
  for (const auto& c : cases) {
    auto r = Sh(a_, "cd " + dir + " && " + c.line);
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  EXPECT_FALSE(fs::exists(b_.home / "nodir"));
  // A trailing slash onto a folder that does exist is accepted.
  auto onto_dir = Sh(a_, "cd " + dir + " && $Q qcp a beta:docs/");
  EXPECT_EQ(onto_dir.code, 0) << onto_dir.err;
  // "~" has no meaning: a folder of that name under the home folder.
  auto tilde = Sh(a_, "cd " + dir + " && $Q qcp t 'beta:~/t'");
  EXPECT_EQ(tilde.code, 0) << tilde.err;
  EXPECT_TRUE(fs::exists(b_.home / "~/t"));
}

TEST_P(QcpPair, FoldersTravelBothWays) {
  Start();
  fs::create_directories(root_ / "w");
  const std::string dir = (root_ / "w").string();
  const std::string beta = b_.home.string();
  // Long names, links, an empty folder and modes.
  auto tree = Sh(a_, "cd " + dir + " && mkdir -p tree/sub/deep tree/empty && printf a > tree/a && "
                     "head -c 300000 /dev/urandom > tree/sub/big && ln -s ../a tree/sub/l && ln -s sub tree/dl && "
                     "printf long > tree/$(printf 'n%.0s' $(seq 200)) && printf x > tree/sub/deep/x && "
                     "chmod 0750 tree/sub && chmod 0600 tree/a && chmod 0700 tree/empty");
  ASSERT_EQ(tree.code, 0) << tree.err;
  auto push = Sh(a_, "cd " + dir + " && $Q qcp tree beta:t");
  EXPECT_EQ(push.code, 0) << push.err;
  EXPECT_TRUE(base::HasPrefix(push.err, "\rtree/ \xE2\x86\x92 beta:t  ")) << push.err;
  // --no-dereference makes diff compare the links themselves, so the link targets must survive the
  // trip.
  auto diff = Sh(a_, "diff -r --no-dereference " + dir + "/tree " + beta + "/t && echo same");
  EXPECT_EQ(diff.out, "same\n") << diff.out << diff.err;
  EXPECT_EQ(fs::read_symlink(b_.home / "t/sub/l"), "../a");
  struct stat st {};
  ASSERT_EQ(::stat((b_.home / "t/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Onto the folder that now exists: beneath it under the source's name.
  auto again = Sh(a_, "cd " + dir + " && $Q qcp tree beta:t");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(fs::exists(b_.home / "t/tree/sub/deep/x"));
  // Back again: the contents land in the named folder.
  auto pull = Sh(a_, "cd " + dir + " && $Q qcp beta:t/tree back && diff -r --no-dereference tree back && echo same");
  EXPECT_EQ(pull.out, "same\n") << pull.err;
  EXPECT_TRUE(base::HasPrefix(pull.err, "\rbeta:t/tree/ \xE2\x86\x92 back/  ")) << pull.err;
  // Several sources in one stream.
  auto multi = Sh(a_, "cd " + dir + " && $Q qcp tree/a tree/sub beta:multi");
  EXPECT_EQ(multi.code, 0) << multi.err;
  // With two sources, the summary names a count ("2 files") instead of a path.
  EXPECT_TRUE(base::HasPrefix(multi.err, "\r2 files \xE2\x86\x92 beta:multi  ")) << multi.err;
  auto same = Sh(a_, "cmp " + dir + "/tree/sub/big " + beta + "/multi/sub/big && cmp " + dir + "/tree/a " + beta +
                         "/multi/a && echo same");
  EXPECT_EQ(same.out, "same\n") << same.err;
  // A middle argument that looks remote is a missing local source.
  auto odd = Sh(a_, "cd " + dir + " && $Q qcp tree/a beta:b beta:c");
  EXPECT_EQ(odd.code, 1);
  EXPECT_EQ(odd.err, "\rqcp: tar error: lstat beta:b: No such file or directory\n");
  // A folder holding a socket cannot be pulled.
  fs::create_directories(b_.home / "sockdir");
  // A bound unix socket inside sockdir gives the pulled folder an entry that cannot be archived.
  // The pull must fail with a gzip and tar error.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (b_.home / "sockdir/s").string();
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto sockpull = Sh(a_, "cd " + dir + " && $Q qcp beta:sockdir sd");
  ::close(fd);
  EXPECT_EQ(sockpull.code, 1);
  EXPECT_TRUE(base::HasPrefix(sockpull.err, "\rqcp: gzip: tar error: ")) << sockpull.err;
}

INSTANTIATE_TEST_SUITE_P(SealedAndPlain, QcpPair, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

// A stand-in relay socket that answers one pull with a folder stream of its
// own making.
TEST(QcpCrafted, AnUnsafeStreamWritesNothingOutside) {
  // HOME is set to this folder for the spawned qcp below, so it dials root/.quorvane/relay.sock,
  // the socket bound here.
  testsupport::TempDir tmp("/tmp", "qvcr");
  const fs::path root = tmp.path();
  fs::create_directories(root / ".quorvane");
  fs::create_directories(root / "w");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (root / ".quorvane/relay.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The archive holds a path leading above the target, a plain file, a link l pointing at root/w,
  // and a file placed through that link.
  const std::string stream = testsupport::MakeTarGz({
      File("../outside", "escaped"),
      File("ok", "fine"),
      Special('l', "l", (root / "w").string()),
      File("l/through", "escaped"),
  });
  std::string request;
  // The server takes one connection and reads the request frame. It answers that the source is a
  // folder, sends the archive in 100-byte frames and ends with eof.
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    // An ASSERT failing inside this lambda returns only from the thread's function, not from the
    // test.
    ASSERT_GE(c, 0);
    request = relay::ReadFrame(c).value_or("");
    (void)relay::WriteFrame(c, "{\"ok\":true,\"dir\":true}");
    for (size_t off = 0; off < stream.size(); off += 100) (void)relay::WriteFrame(c, stream.substr(off, 100));
    (void)relay::WriteFrame(c, "{\"ctrl\":\"eof\"}");
    ::close(c);
  });
  base::SpawnOptions opts;
  opts.argv = {kBin + "/quorvane-host", "qcp", "beta:x", "out"};
  opts.env = std::vector<std::string>{"HOME=" + root.string(), "PATH=/usr/bin:/bin"};
  opts.dir = (root / "w").string();
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  // Run waits up to 60 s for qcp to exit. The server thread is joined after that, so request is
  // set before it is read.
  auto r = base::Run(opts, std::chrono::milliseconds(60000));
  server.join();
  ::close(lfd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(request, "{\"cmd\":\"qcp-pull\",\"host\":\"beta\",\"remotePath\":\"x\"}");
  // qcp must exit 1 because it skipped entries, yet the plain file must still be written under
  // out.
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("qcp: skipping unsafe path: ../outside\n"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("qcp: skipping unsafe path: l/through\n"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("\rbeta:x/ \xE2\x86\x92 out/  "), std::string::npos) << r->err;
  EXPECT_FALSE(fs::exists(root / "w/outside"));
  EXPECT_FALSE(fs::exists(root / "w/through"));
  std::ifstream ok(root / "w/out/ok");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ok), {}), "fine");
}

TEST(QcpArgs, HostPaths) {
  // Each tuple is an input, the host it must yield and the path it must yield. The split is at the
  // first colon ("h:x:y" gives path "x:y"). "D:/x" and ":x" give no host, while "./a:b" gives host
  // "./a".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"h:a b c", "h", "a b c"}, {"D:/x", "", "D:/x"}, {":x", "", ":x"},
      {"./a:b", "./a", "b"},     {"a", "", "a"},       {"h:", "h", ""},
      {"h:x:y", "h", "x:y"},
  };
  for (const auto& [in, host, path] : cases) {
    auto [h, p] = cli::ParseHostPath(in);
    EXPECT_EQ(h, host) << in;
    EXPECT_EQ(p, path) << in;
  }
  // 2621440 of 5242880 bytes is half, so "2.5 MB / 5.0 MB  50%". With a total of 0, only the count
  // is shown, and 1024 bytes is "1.0 KB".
  EXPECT_EQ(cli::ProgressLine(2621440, 5242880, "a"), "\ra  2.5 MB / 5.0 MB  50%");
  EXPECT_EQ(cli::ProgressLine(1024, 0, "a"), "\ra  1.0 KB");
}

}  // namespace
