// qcp end to end over two managers in one process: the real command, the
// real relay socket and the real file copy target.
#include <sys/stat.h>

#include <fstream>

#include "cli/qcp.h"
#include "harness.h"
#include "relay/copy_target.h"

namespace {

using namespace relaytest;

class QcpPair : public RelayPair, public ::testing::WithParamInterface<bool> {
 protected:
  void Start() {
    StartPair(GetParam());
    for (Host* h : {&a_, &b_}) {
      h->mgr->OnQCPPush = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPush(s, p); };
      h->mgr->OnQCPPull = [](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQCPPull(s, p); };
    }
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
  auto mode = Sh(a_, "cd " + dir + " && chmod 0750 a && $Q qcp a beta:docs");
  EXPECT_EQ(mode.code, 0) << mode.err;
  struct stat st {};
  ASSERT_EQ(::stat((b_.home / "docs/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  fs::create_directories(root_ / "w/d");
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
  const std::vector<Case> cases = {
      {"$Q qcp beta:missing out", "qcp: stat: lstat " + (b_.home / "missing").string() + ": No such file or directory\n"},
      {"$Q qcp a gamma:x", "qcp: host not found: gamma\n"},
      {"$Q qcp a beta:nodir/", "\rqcp: not a directory: nodir/\n"},
      {"$Q qcp a b", "qcp: at least one path must be remote (host:path)\n"},
      {"$Q qcp beta:a beta:b", "qcp: cannot copy between two remote hosts\n"},
      {"$Q qcp beta:a x y", "qcp: multiple remote sources not supported\n"},
  };
  for (const auto& c : cases) {
    auto r = Sh(a_, "cd " + dir + " && " + c.line);
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  EXPECT_FALSE(fs::exists(b_.home / "nodir"));
  auto onto_dir = Sh(a_, "cd " + dir + " && $Q qcp a beta:docs/");
  EXPECT_EQ(onto_dir.code, 0) << onto_dir.err;
  // "~" has no meaning: a folder of that name under the home folder.
  auto tilde = Sh(a_, "cd " + dir + " && $Q qcp t 'beta:~/t'");
  EXPECT_EQ(tilde.code, 0) << tilde.err;
  EXPECT_TRUE(fs::exists(b_.home / "~/t"));
}

INSTANTIATE_TEST_SUITE_P(SealedAndPlain, QcpPair, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST(QcpArgs, HostPaths) {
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
  EXPECT_EQ(cli::ProgressLine(2621440, 5242880, "a"), "\ra  2.5 MB / 5.0 MB  50%");
  EXPECT_EQ(cli::ProgressLine(1024, 0, "a"), "\ra  1.0 KB");
}

}  // namespace
