// Subscription usage over the real channels: a real quorvane-host whose home
// holds Claude Code's and Codex's credential files and whose two usage
// services are HTTPS stand-ins, the stand-in portal giving it the poller
// role, and real aiortc clients that receive the usage document (control
// message 0x46) when it changes and when their control channel opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "peers/client_peer.h"
#include "support/host_process.h"
#include "support/https_standin.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHost[] = "usage-host";
constexpr uint8_t kUsage = 0x46;

class UsageRoad : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-usage-road"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_ / ".claude");
    fs::create_directories(home_ / ".codex");
    standin_ = std::make_unique<testsupport::HttpsStandin>(root_ / "standin");
    ASSERT_TRUE(standin_->ok()) << standin_->error();
    fs::create_directories(standin_->root() / "api/oauth");
    fs::create_directories(standin_->root() / "backend-api/wham");
    // Utilization 42.7 carries a +02:00 offset, and seven_day uses Z. The test later expects
    // percent 42, so the fraction is truncated, not rounded. It also expects both reset times as
    // plain Unix seconds.
    std::ofstream(standin_->root() / "api/oauth/usage")
        << R"({"five_hour":{"utilization":42.7,"resets_at":"2030-06-01T14:00:00+02:00"},)"
           R"("seven_day":{"utilization":17,"resets_at":"2030-06-05T12:00:00Z"}})";
    // This Codex body is served but never read into the document, because the injected role
    // enables Claude polling only (the log line shows codex=false).
    std::ofstream(standin_->root() / "backend-api/wham/usage")
        << R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_at":1900000000}}})";
    // These credential files make both "claude" and "codex" appear in the host-caps list and let
    // the monitor log that OAuth credentials were loaded.
    std::ofstream(home_ / ".claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"road-token"}})";
    std::ofstream(home_ / ".codex/auth.json") << R"({"tokens":{"access_token":"codex-token","account_id":"a"}})";
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override {
    StopDaemon(SIGKILL);
    standin_.reset();
  }
  void StartDaemon() {
    // The log is opened in append mode, so a restarted daemon adds to the same file. Counted waits
    // such as the second "sent host-caps" depend on this.
    pid_ = testsupport::StartRoadHost(kHost,
                                      {"PATH=/usr/bin:/bin", "HOME=" + home_.string(),
                                       "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host",
                                       "QUORVANE_ANTHROPIC_URL=" + standin_->url(),
                                       "QUORVANE_CHATGPT_URL=" + standin_->url(), "SSL_CERT_FILE=" + standin_->ca_file()},
                                      LogPath(), /*append=*/true);
    ASSERT_GT(pid_, 0);
  }
  void StopDaemon(int sig) {
    // Setting pid_ to -1 makes a second call a no-op. The explicit SIGTERM stop and the SIGKILL in
    // TearDown can therefore both run.
    if (pid_ > 0) {
      base::KillGroup(pid_, sig);
      base::WaitExit(pid_);
      pid_ = -1;
    }
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  bool WaitLog(const std::string& text, int count = 1) {
    return testsupport::WaitLog(LogPath(), text, 30s, static_cast<size_t>(count));
  }
  // The next usage document on a client's control channel.
  std::optional<base::Json> NextUsage(peertest::ClientPeer& client) {
    // Waits for the next data-channel message on the "control" label whose first byte is the usage
    // type. Other control traffic is skipped.
    auto msg = client.peer().Wait("message", [](const base::Json& e) {
      const std::string d = testsupport::AiortcPeer::Data(e);
      return e.value("label", "") == "control" && !d.empty() && static_cast<uint8_t>(d[0]) == kUsage;
    });
    if (!msg) return std::nullopt;
    // The first four bytes are the frame head, starting with the type byte that was matched above.
    // The JSON document begins after them.
    auto doc = base::ParseJSON(testsupport::AiortcPeer::Data(*msg).substr(4));
    if (!doc.ok()) return std::nullopt;
    return *doc;
  }
  bool Inject(const std::string& type, const base::Json& payload) {
    return portal_->portal().Inject(
        base::Json{{"type", type}, {"to", std::string("host:") + kHost}, {"payload", payload}}, "");
  }

  fs::path root_, home_;
  std::unique_ptr<testsupport::HttpsStandin> standin_;
  std::unique_ptr<devportal::Server> portal_;
  pid_t pid_ = -1;
};

// The role is injected only after the first client's control channel is open, so that client must
// receive the usage document when the poller publishes it, not just on connect.
TEST_F(UsageRoad, PollerPublishesToPortalAndClients) {
  StartDaemon();
  auto caps = portal_->portal().WaitRecord(
      [](const base::Json& r) { return r.value("kind", "") == "message" && r.value("type", "") == "host-caps"; }, 30s);
  ASSERT_TRUE(caps) << Log();
  const base::Json& list = (*caps)["envelope"]["payload"]["caps"];
  EXPECT_NE(std::find(list.begin(), list.end(), "claude"), list.end()) << list.dump();
  EXPECT_NE(std::find(list.begin(), list.end(), "codex"), list.end()) << list.dump();
  EXPECT_TRUE(WaitLog("usage-monitor: OAuth credentials loaded"));
  // This log text would mean the usage monitor is not compiled in, so its absence proves the
  // feature is part of this build.
  EXPECT_EQ(Log().find("not part of this build (usage-monitor"), std::string::npos);

  peertest::ClientPeer first(*portal_, "usage-client-1", kHost);
  first.Offer({.labels = {"control"}});
  ASSERT_TRUE(first.WaitOpen("control"));

  ASSERT_TRUE(Inject("role", {{"role", "claude-poller"}, {"active", true}}));
  // The log echoes which providers the role enables. Waiting for it orders the test, so usage-data
  // is awaited only after the role took effect.
  ASSERT_TRUE(WaitLog("usage-monitor: role claude-poller active=true (claude=true codex=false)")) << Log();
  auto published = portal_->portal().WaitRecord(
      [](const base::Json& r) { return r.value("kind", "") == "message" && r.value("type", "") == "usage-data"; }, 30s);
  ASSERT_TRUE(published) << Log();
  const base::Json doc = (*published)["envelope"]["payload"];
  // The published envelope has no recipient field, unlike the envelopes the test injects.
  EXPECT_FALSE((*published)["envelope"].contains("to"));
  const base::Json& entries = doc["current"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << doc.dump();
  // The session reset is 14:00 at +02:00, which is 12:00 UTC. The week reset is 12:00 Z four days
  // later: 1906891200 − 1906545600 = 345600 s = 4 days. This confirms both offsets are applied
  // before conversion.
  EXPECT_EQ(entries[0], base::Json::parse(R"({"label":"Current session","percent":42,"resetsAt":1906545600})"));
  EXPECT_EQ(entries[1],
            base::Json::parse(R"j({"label":"Current week (all models)","percent":17,"resetsAt":1906891200})j"));
  EXPECT_FALSE(doc["current"].contains("codex")) << "no Codex role";
  ASSERT_EQ(doc["history"].size(), 1u);
  const base::Json& point = doc["history"][0];
  EXPECT_EQ(point["s"], 42);
  EXPECT_EQ(point["w"], 17);
  // A history point has exactly three keys: s (session percent), w (week percent), and one more,
  // which the later check shows is t.
  EXPECT_EQ(point.size(), 3u) << point.dump();

  // The connected client gets the same document; a later one when its
  // control channel opens.
  auto got = NextUsage(first);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, doc);
  {
    peertest::ClientPeer later(*portal_, "usage-client-2", kHost);
    later.Offer({.labels = {"control"}});
    ASSERT_TRUE(later.WaitOpen("control"));
    got = NextUsage(later);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, doc);
  }

  // After a restart the cached document goes to a new client at once.
  StopDaemon(SIGTERM);
  StartDaemon();
  ASSERT_TRUE(WaitLog("usage-monitor: loaded cached data from disk")) << Log();
  // The first run already wrote this line once into the appended log. Waiting for the second
  // occurrence ensures the restarted daemon has reconnected to the portal before the new client
  // offers.
  ASSERT_TRUE(WaitLog("signaling: sent host-caps", 2));
  {
    peertest::ClientPeer after(*portal_, "usage-client-3", kHost);
    after.Offer({.labels = {"control"}});
    ASSERT_TRUE(after.WaitOpen("control"));
    got = NextUsage(after);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, doc);

    // Another host's reading, published through the portal: ingested, and
    // passed to the client unchanged.
    base::Json remote = base::Json::parse(
        R"({"current":{"entries":[{"label":"Current session","percent":77,"resetsAt":1906545600}],)"
        R"("fetchedAt":"2030-06-01T10:00:00.5+02:00"},"history":[{"t":1906530000,"s":77,"w":0}],"extra":"kept"})");
    ASSERT_TRUE(Inject("usage-data", remote));
    got = NextUsage(after);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, remote);
  }
  // Polls up to 500 × 20 ms, about 10 s, for the ingested remote reading (percent 77) to reach the
  // current-usage file on disk.
  for (int i = 0; i < 500; ++i) {
    auto file = base::ReadFile((home_ / ".quorvane/usage-current.json").string());
    if (file.ok() && file->find("77") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  // A missing or unreadable file becomes an empty string, which fails to parse and is caught by
  // the assertion below.
  auto current = base::ParseJSON(base::ReadFile((home_ / ".quorvane/usage-current.json").string()).value_or(""));
  ASSERT_TRUE(current.ok());
  EXPECT_EQ((*current)["entries"][0]["percent"], 77);
  // One remote point is not more than the one local point: the local history
  // stays and gets a point for the remote reading.
  auto history = base::ParseJSON(base::ReadFile((home_ / ".quorvane/usage-history.json").string()).value_or(""));
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u) << history->dump();
  EXPECT_EQ((*history)[0], doc["history"][0]);
  // The stored t, 1906531200, is the remote fetchedAt in Unix seconds with its half second
  // dropped. It lies 14400 s, which is four hours, before the 14:00+02:00 reset. The remote
  // history's own t of 1906530000 is not used.
  EXPECT_EQ((*history)[1], base::Json::parse(R"({"t":1906531200,"s":77,"w":0})"));
}

}  // namespace
