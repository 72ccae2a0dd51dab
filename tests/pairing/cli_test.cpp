// The pairing commands of the real executable against the stand-in portal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/keys.h"
#include "fake_portal.h"
#include "localui/server.h"
#include "pairing/http_client.h"
#include "support/host_process.h"

// Declared here for HostEnv, which copies the inherited environment by walking this array; POSIX
// leaves the declaration to the program.
extern char** environ;

namespace {

using pairtest::ModeOf;
using pairtest::TempDir;

using testsupport::DevPortal;
using testsupport::HostProcesses;
using testsupport::ReadLine;
using testsupport::RunHost;

// The environment of a command run: its own HOME, the stand-in portal, no
// inherited QUORVANE_ settings.
std::vector<std::string> HostEnv(const std::string& home, const std::string& portal, const std::string& path_prefix = "") {
  // Every inherited entry is kept except QUORVANE_ settings, HOME and PATH, which are then set
  // anew, so no outer setting can reach the run.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (base::HasPrefix(kv, "QUORVANE_") || base::HasPrefix(kv, "HOME=") || base::HasPrefix(kv, "PATH=")) continue;
    env.push_back(kv);
  }
  const char* path = std::getenv("PATH");
  // path_prefix is pasted in front as is, so it must end with a colon: prefix "/t/bin:" with PATH
  // "/usr/bin" gives "PATH=/t/bin:/usr/bin", and an unset PATH falls back to "/usr/bin:/bin".
  env.push_back("PATH=" + path_prefix + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home);
  env.push_back("QUORVANE_PORTAL=" + portal);
  env.push_back("QUORVANE_NAME=cli-host");
  return env;
}

TEST(PairCommand, ClaimCodeAgainstStandInPortal) {
  TempDir tmp;
  DevPortal portal({"-claim-code", "AbC123=tok-from-portal"});
  const std::string data = tmp / "home/.quorvane";

  // The code is sent with its case; a lower-cased one is unknown.
  auto wrong = RunHost({"pair", "abc123"}, HostEnv(tmp / "home", portal.ws()));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("pairing failed: invalid or expired code"), std::string::npos) << wrong.err;
  EXPECT_FALSE(base::FileExists(data + "/token"));

  // Arguments after the code do not change the claim; the token lands in HOME/.quorvane with
  // owner-only mode, and the success line names that path.
  auto ok = RunHost({"pair", "AbC123", "ignored"}, HostEnv(tmp / "home", portal.ws()));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(*base::ReadFile(data + "/token"), "tok-from-portal");
  EXPECT_EQ(ModeOf(data + "/token"), 0600u);
  EXPECT_NE(ok.err.find("paired successfully! Token saved to " + data + "/token"), std::string::npos) << ok.err;
}

// Each case gets a fresh home and portal, so a token file left by an earlier case cannot hide a
// failure.
TEST(PairCommand, PortalRefusalsFailAndWriteNothing) {
  struct Case {
    int status;
    base::Json body;
    std::string want;
  } cases[] = {
      {403, base::Json::parse(R"({"error":"code already used"})"), "pairing failed: code already used"},
      {500, "internal trouble", "pairing failed: HTTP 500: internal trouble"},
      {200, base::Json::parse(R"({"portalUrl":"wss://x/ws/host"})"), "pairing failed: invalid response: empty token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir tmp;
    DevPortal portal({"-claim-code", "Code9=tok"});
    // The override gives /api/pair/claim the case's status and body in place of its normal reply,
    // with a count of 1.
    portal.Post("/test/override", {{"path", "/api/pair/claim"}, {"status", c.status}, {"body", c.body}, {"count", 1}});
    auto r = RunHost({"pair", "Code9"}, HostEnv(tmp / "home", portal.ws()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(base::FileExists(tmp / "home/.quorvane/token"));
  }
}

TEST(PairCommand, UsageWithoutCode) {
  TempDir tmp;
  // Nothing is expected to serve port 1 on loopback, so the exact usage text and exit 1 must come
  // from the argument check.
  auto r = RunHost({"pair"}, HostEnv(tmp / "home", "ws://127.0.0.1:1/ws/host"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "usage: quorvane-host pair <code|github>\n");
}

// The host runs as a piped child so its output can be read while it waits; a Python peer seals a
// client key to the printed host key, and the claim posted to the portal must end the wait.
TEST(PairCommand, NewCodeCompletesWithSealedRegistration) {
  TempDir tmp;
  DevPortal portal({});
  HostProcesses hosts;
  auto child = hosts.StartPiped({"pair", "new"}, HostEnv(tmp / "home", portal.ws()));
  ASSERT_TRUE(child.ok()) << child.error().message();

  std::string pending, out;
  std::string code, key;
  // The block is exactly 12 lines up to the blank after the waiting line, so 12 reads stop before
  // the child blocks; code and key come from whichever lines match.
  for (int i = 0; i < 12; ++i) {
    std::string line = ReadLine(child->stdout_fd, &pending, std::chrono::seconds(20));
    out += line + "\n";
    RE2::FullMatch(line, R"(  Code:   (.*))", &code);
    RE2::FullMatch(line, R"(  Key:    (.*))", &key);
  }
  EXPECT_EQ(out, "\n=== Host Pairing ===\n\n  Code:   " + code + "\n  Key:    " + key +
                     "\n\n  Scan or paste this into the web client:\n\n  " + code + ":" + key +
                     "\n\n  Waiting for client to claim...\n\n");
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9A-F]{10}")) << code;
  EXPECT_EQ(key.size(), 43u);

  // A client seals its key to the host key (independent implementation) and
  // claims the code at the portal.
  const std::string client_key = "UGhvbmVDbGllbnRLZXlfZm9yX3RoZV9DTElfdGVzdDA";
  base::SpawnOptions py;
  py.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e_crypto/e2e_peer.py", "seal-registration",
             "--host-key", key, "--client-key", client_key};
  py.stdout_mode = base::StdioMode::kPipe;
  auto sealed = base::Run(py, std::chrono::seconds(60));
  ASSERT_TRUE(sealed.ok() && sealed->exit_code == 0);
  portal.Post("/test/pair/claim",
              {{"code", code}, {"token", "tok-new"}, {"encryptedClientKey", *base::ParseJSON(sealed->out)}});

  std::string rest;
  // Collects stdout until ReadLine yields an empty string; only the success line should remain.
  for (std::string line; !(line = ReadLine(child->stdout_fd, &pending, std::chrono::seconds(30))).empty();) rest += line + "\n";
  // stderr is drained after the child has exited, so the reads end at end of file.
  int exit_code = base::WaitExit(child->pid);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stderr_fd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  EXPECT_EQ(exit_code, 0) << err;
  EXPECT_EQ(rest, "  Paired successfully!\n");
  const std::string data = tmp / "home/.quorvane";
  EXPECT_EQ(*base::ReadFile(data + "/token"), "tok-new");
  EXPECT_EQ(ModeOf(data + "/token"), 0600u);
  EXPECT_EQ(*base::ReadFile(data + "/e2e_authorized_clients"), client_key + "\n");
  // The key reloaded from the data directory must equal the printed one, so the host kept the
  // keypair it advertised.
  EXPECT_EQ(e2e::PublicKeyBase64(*e2e::LoadOrCreateKeypair(data)), key);
  EXPECT_NE(err.find("e2e: authorized client key registered"), std::string::npos) << err;
}

TEST(PairCommand, GitHubSignInThroughStandInBrowser) {
  TempDir tmp;
  DevPortal portal({"-github-token", "gh-token-1"});
  // The "browser": follows the sign-in URL and the portal's redirect back to
  // the host's one-off listener.
  const std::string bin = tmp / "bin";
  ASSERT_FALSE(base::MakeDirs(bin));
  // The script records its argument in "opened" beside itself, then unsets proxy variables so
  // Python's urllib reaches the loopback portal directly.
  ASSERT_FALSE(base::WriteFileAtomic(
      bin + "/xdg-open",
      "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/opened\"\n"
      "unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY\n"
      "exec /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()' \"$1\"\n",
      0755));
  // The colon-ended prefix puts the script first in PATH; the mixed-case "GitHub" still selects
  // this flow.
  auto r = RunHost({"pair", "GitHub"}, HostEnv(tmp / "home", portal.ws(), bin + ":"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(tmp / "home/.quorvane/token"), "gh-token-1");
  EXPECT_TRUE(RE2::FullMatch(*base::ReadFile(bin + "/opened"),
                             portal.base() + R"(/auth/github\?host=1&host_port=\d+\n)"));
  EXPECT_NE(r.err.find("Paired successfully! Token saved to "), std::string::npos) << r.err;
}

// The page runs in-process with a keypair made in the data directory; pair-start-once must print
// only the code, the portal must list it with the page's public key, and a claim must reach the
// page's callback.
TEST(PairStartOnceCommand, PageStartsPairingAndClaimIsPickedUp) {
  TempDir tmp;
  DevPortal portal({});
  const std::string data = tmp / "home/.quorvane";
  auto key = e2e::LoadOrCreateKeypair(data);
  ASSERT_TRUE(key.ok());
  std::mutex mu;
  std::vector<std::string> paired;
  auto page = localui::New(*key, "page-host", portal.base(), data, [&](const std::string& t) {
    std::lock_guard<std::mutex> g(mu);
    paired.push_back(t);
  });
  ASSERT_TRUE(page->Start().ok());

  auto r = RunHost({"pair-start-once"}, HostEnv(tmp / "home", portal.ws()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string code(base::TrimSpace(r.out));
  EXPECT_EQ(r.out, code + "\n");
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9A-F]{10}"));
  auto pending = portal.Get("/test/pair/pending");
  ASSERT_TRUE(pending.is_array() && !pending.empty()) << pending.dump();
  EXPECT_EQ(pending.back()["code"], code);
  EXPECT_EQ(pending.back()["pubkey"], e2e::PublicKeyBase64(*key));

  // The user claims it; the page's poller saves the token and reports it.
  portal.Post("/test/pair/claim", {{"code", code}, {"token", "tok-page"}});
  // Waits up to 1000 × 10 ms, about 10 s, checking under the lock.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!paired.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing the page before the checks stops its poller, so paired no longer changes.
  page->Close();
  EXPECT_EQ(paired, std::vector<std::string>{"tok-page"});
  EXPECT_EQ(*base::ReadFile(data + "/token"), "tok-page");
  EXPECT_EQ(ModeOf(data + "/token"), 0600u);

  // Without a running page.
  ASSERT_FALSE(base::WriteFileAtomic(data + "/localui.port", "1\n", 0644));
  auto down = RunHost({"pair-start-once"}, HostEnv(tmp / "home", portal.ws()));
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(down.err, "pair-start-once: POST http://127.0.0.1:1/api/pair/start: ")) << down.err;
}

}  // namespace
