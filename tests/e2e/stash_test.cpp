// The stash and the shared documents from a client's side: a quorvane-host
// process behind the stand-in portal, real aiortc clients on its control
// channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "datachannel/frame.h"
#include "peers/client_peer.h"
#include "stash/manifest.h"
#include "stash/sha256.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AiortcPeer;

// Builds a four-byte header: the type, two zero bytes (session 0 in the layout SessionOf reads)
// and the flags at byte 3, followed by the payload.
std::string Frame(uint8_t type, uint8_t flags, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(0);
  f.push_back(0);
  f.push_back(static_cast<char>(flags));
  return f + payload;
}

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One client on the daemon's control channel, reassembling chunked replies.
class Client {
 public:
  // Offers only the control channel. The pinger starts only if that channel opened.
  Client(devportal::Server& portal, const std::string& id) : peer_(portal, id, "stash-host") {
    peer_.Offer({.labels = {"control"}});
    opened_ = peer_.WaitOpen("control");
    // Keep-alive pings, as a client sends them, so long transfers are not
    // taken for a dead client.
    if (opened_) {
      pinger_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(ping_mu_);
        // wait_for returns false on each 1 s timeout, which sends a 0xFE ping. It returns true
        // once stop_ is set. The predicate keeps a notify sent before the wait from being lost.
        while (!ping_cv_.wait_for(lock, 1s, [this] { return stop_; })) {
          peer_.peer().SendMessage("control", Frame(0xFE, 0, ""));
        }
      });
    }
  }
  // Stops and joins the pinger here because it calls peer_. peer_ is destroyed only after this
  // body runs, so the thread must be gone before then.
  ~Client() {
    {
      std::lock_guard<std::mutex> lock(ping_mu_);
      stop_ = true;
    }
    ping_cv_.notify_all();
    if (pinger_.joinable()) pinger_.join();
  }
  bool Opened() const { return opened_; }
  void Send(uint8_t type, const std::string& payload, uint8_t flags = 0) {
    peer_.peer().SendMessage("control", Frame(type, flags, payload));
  }
  // The next whole control message of that type (its payload).
  std::optional<std::string> Next(uint8_t type, std::chrono::milliseconds timeout = 30s) {
    return NextWhere(type, [](const std::string&) { return true; }, timeout);
  }
  // The next state (0x72) of one document; earlier states of others stay.
  std::optional<base::Json> NextState(const std::string& name) {
    auto p = NextWhere(0x72, [&](const std::string& payload) {
      auto j = base::ParseJSON(payload);
      return j.ok() && j->value("name", "") == name;
    });
    if (!p) return std::nullopt;
    return *base::ParseJSON(*p);
  }
  template <typename Pred>
  std::optional<std::string> NextWhere(uint8_t type, Pred pred, std::chrono::milliseconds timeout = 30s) {
    // The deadline is fixed once, so the total wait stays within `timeout` however many messages
    // arrive. Already reassembled messages are searched first, oldest first, so replies of other
    // types that arrived while waiting for this one are kept.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = done_.begin(); it != done_.end(); ++it) {
        if (it->type == type && pred(it->payload)) {
          std::string p = std::move(it->payload);
          done_.erase(it);
          return p;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = peer_.peer().Wait("message", [](const base::Json& ev) { return ev.value("label", "") == "control"; },
                                 left);
      if (!e) return std::nullopt;
      const std::string data = AiortcPeer::Data(*e);
      // Ping replies have no use here and would only confuse the reassembler.
      if (!data.empty() && static_cast<uint8_t>(data[0]) == 0xFE) continue;  // a ping echo
      // Feed returns an empty result for a partial chunk and a message once the last chunk
      // arrives. Feed errors are dropped.
      auto m = reasm_.Feed(data);
      if (m.ok() && *m) done_.push_back(std::move(**m));
    }
  }
  std::optional<base::Json> NextJSON(uint8_t type, std::chrono::milliseconds timeout = 30s) {
    auto p = Next(type, timeout);
    if (!p) return std::nullopt;
    auto j = base::ParseJSON(*p);
    if (!j.ok()) return std::nullopt;
    return *j;
  }
  // Whole messages received so far that nobody took (types only).
  std::vector<uint8_t> Untaken() {
    std::vector<uint8_t> out;
    for (auto& m : done_) out.push_back(m.type);
    return out;
  }

 private:
  peertest::ClientPeer peer_;
  bool opened_ = false;
  std::thread pinger_;
  std::mutex ping_mu_;
  std::condition_variable ping_cv_;
  bool stop_ = false;
  datachannel::Reassembler reasm_;
  // Holds whole messages no call has taken yet, in arrival order.
  std::deque<datachannel::Reassembler::Message> done_;
};

class StashE2E : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-stash-e2e"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    // Created before the daemon starts so tests can place an allow-list or stash files first.
    fs::create_directories(Data());
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override {
    Stop();
  }
  fs::path Home() { return root_ / "home"; }
  fs::path Data() { return Home() / ".quorvane"; }
  void Start() {
    // The log is appended across restarts. starts_ counts the starts, so the wait looks for the
    // Nth host-caps line rather than one left by an earlier run.
    pid_ = testsupport::StartRoadHost("stash-host",
                                      {"HOME=" + Home().string(), "PATH=/usr/bin:/bin",
                                       "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host"},
                                      LogPath(), /*append=*/true);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitLog("signaling: sent host-caps", ++starts_)) << Log();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    EXPECT_EQ(base::WaitExit(pid_), 0);
    pid_ = -1;
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  size_t CountLog(const std::string& text) { return testsupport::CountLog(LogPath(), text); }
  bool WaitLog(const std::string& text, size_t count = 1, std::chrono::seconds limit = 30s) {
    return testsupport::WaitLog(LogPath(), text, limit, count);
  }

  fs::path root_;
  std::unique_ptr<devportal::Server> portal_;
  pid_t pid_ = -1;
  size_t starts_ = 0;
};

TEST_F(StashE2E, SharedDocumentsOverTheControlChannel) {
  std::ofstream(Data() / "allowlist.txt") << "Bash(ls)\n";
  Start();
  Client a(*portal_, "docs-a");
  ASSERT_TRUE(a.Opened()) << Log();
  // On open: the allow-list and one state per document.
  auto allow = a.NextJSON(0x68);
  ASSERT_TRUE(allow) << Log();
  EXPECT_EQ((*allow)["text"], "Bash(ls)\n");
  const std::string v1 = (*allow)["hash"];
  auto state = a.NextState("allowlist");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (base::Json{{"name", "allowlist"}, {"hash", v1}, {"body", "Bash(ls)\n"}}));

  // b drains its open messages so that its later NextJSON(0x68) sees the broadcast and not the
  // initial copy.
  Client b(*portal_, "docs-b");
  ASSERT_TRUE(b.Opened());
  ASSERT_TRUE(b.NextJSON(0x68));
  ASSERT_TRUE(b.NextState("allowlist"));

  // A settings replace reaches both clients.
  a.Send(0x73, R"({"name":"settings","baseHash":"","body":{"theme":"dark"}})");
  auto ack = a.NextJSON(0x74);
  ASSERT_TRUE(ack) << Log();
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["name"], "settings");
  const std::string settings_hash = (*ack)["hash"];
  for (Client* c : {&a, &b}) {
    auto s = c->NextState("settings");
    ASSERT_TRUE(s) << Log();
    EXPECT_EQ(*s, (base::Json{{"name", "settings"}, {"hash", settings_hash}, {"body", {{"theme", "dark"}}}}));
  }

  // A stale allow-list replace: refused, then the current state.
  a.Send(0x69, R"({"baseHash":"0123456789abcdef","text":"Bash(pwd)\n"})");
  ack = a.NextJSON(0x6a);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (base::Json{{"ok", false}, {"error", "stale base (have " + v1.substr(0, 12) + ", client had 0123456789ab)"}}));
  allow = a.NextJSON(0x68);
  ASSERT_TRUE(allow);
  EXPECT_EQ((*allow)["hash"], v1);
  // Not JSON: refused without a state.
  a.Send(0x69, "{nope");
  ack = a.NextJSON(0x6a);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["error"].get<std::string>().rfind("invalid request: ", 0), 0u);

  // "allowlist" through 0x73 is checked like 0x69.
  a.Send(0x73, R"({"name":"allowlist","baseHash":"","body":"Bash(ls)\nRead(/etc)\n"})");
  ack = a.NextJSON(0x74);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false);
  EXPECT_EQ((*ack)["error"].get<std::string>().rfind("parse: line 2: unsupported tool", 0), 0u) << *ack;
  state = a.NextState("allowlist");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["hash"], v1);
  // A good one is installed and broadcast as both states.
  a.Send(0x69, R"({"baseHash":")" + v1 + R"(","text":"Bash(git status)\n"})");
  ack = a.NextJSON(0x6a);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], true);
  auto on_b = b.NextJSON(0x68);
  ASSERT_TRUE(on_b);
  EXPECT_EQ((*on_b)["text"], "Bash(git status)\n");
  EXPECT_EQ(ReadFile(Data() / "allowlist.txt"), "Bash(git status)\n");

  // Bodies: a string holding JSON comes back as the JSON value; null is the
  // empty body.
  a.Send(0x73, R"({"name":"layout","baseHash":"","body":"[1,2]"})");
  ASSERT_TRUE(a.NextJSON(0x74));
  state = a.NextState("layout");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["body"], base::Json::array({1, 2}));
  a.Send(0x73, R"({"name":"layout","baseHash":"","body":null})");
  ack = a.NextJSON(0x74);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], true);
  state = a.NextState("layout");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (base::Json{{"name", "layout"}, {"hash", (*ack)["hash"]}, {"body", nullptr}}));
  // Even for a 0x71 read request, an empty name is answered with a 0x74 failure.
  a.Send(0x71, R"({"name":""})");
  ack = a.NextJSON(0x74);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (base::Json{{"name", ""}, {"ok", false}, {"error", "invalid request"}}));
  a.Send(0x71, R"({"name":"missing"})");
  // An unknown document is reported with an empty hash and a null body, not as an error.
  state = a.NextState("missing");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (base::Json{{"name", "missing"}, {"hash", ""}, {"body", nullptr}}));
}

TEST_F(StashE2E, UploadsDownloadsAndDeletes) {
  Start();
  EXPECT_TRUE(WaitLog("stash: initialized (0 blobs)")) << Log();
  EXPECT_EQ(CountLog("not part of this build (stash"), 0u);
  EXPECT_EQ(CountLog("not part of this build (allowlist"), 0u);
  Client c(*portal_, "stash-a");
  ASSERT_TRUE(c.Opened()) << Log();

  // The listing request ignores its payload.
  c.Send(0x63, "anything");
  EXPECT_EQ(c.Next(0x63), "[]");

  // Start, piece, piece flagged 3, last piece.
  c.Send(0x64, R"({"name":"pics/a.png"})", 0);
  c.Send(0x64, "first-", 2);
  c.Send(0x64, "middle-", 3);
  c.Send(0x64, "last", 1);
  auto put = c.NextJSON(0x64);
  ASSERT_TRUE(put) << Log();
  ASSERT_TRUE(put->contains("hash")) << *put;
  const std::string hash = (*put)["hash"];
  EXPECT_EQ(ReadFile(Data() / "stash/blobs" / hash), "first-middle-last");
  // The mirror copy sits under the first 12 hex characters of the hash and keeps only the last
  // path element, "a.png".
  EXPECT_EQ(ReadFile(Home() / ".quorvane/stash/files" / hash.substr(0, 12) / "a.png"), "first-middle-last");
  // A listing arrives after the upload without being requested.
  auto list = c.NextJSON(0x63);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "pics/a.png");
  EXPECT_EQ((*list)[0]["from"], "client");
  EXPECT_EQ((*list)[0]["size"], 17);

  // A name without a last element is refused and nothing is stored.
  c.Send(0x64, R"({"name":"x/.."})", 0);
  c.Send(0x64, "bytes", 1);
  auto refused = c.NextJSON(0x64);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error")) << *refused;
  c.Send(0x63, "");
  list = c.NextJSON(0x63);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  // A probe answers in JSON only; a download sends the marker, header, bytes.
  const std::string prefix = hash.substr(0, 10);
  c.Send(0x65, R"({"hash":")" + prefix + R"(","probe":true})");
  auto probe = c.NextJSON(0x65);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, (base::Json{{"hash", prefix}, {"name", "pics/a.png"}, {"probe", true}, {"size", 17}}));
  c.Send(0x65, R"({"hash":")" + prefix + R"("})");
  auto data = c.Next(0x65);
  ASSERT_TRUE(data);
  ASSERT_GT(data->size(), 5u);
  EXPECT_EQ((*data)[0], '\0');
  // The reply is a 0 marker, then a 4-byte little-endian header length n, the JSON header at bytes
  // 5 to 5+n, and the content.
  const uint32_t n = static_cast<uint8_t>((*data)[1]) | static_cast<uint8_t>((*data)[2]) << 8 |
                     static_cast<uint8_t>((*data)[3]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>((*data)[4])) << 24;
  auto header = base::ParseJSON(data->substr(5, n));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(*header, (base::Json{{"hash", prefix}, {"name", "pics/a.png"}, {"size", 17}}));
  EXPECT_EQ(data->substr(5 + n), "first-middle-last");

  // Unknown hashes: an error, and no reply at all for a probe.
  const std::string unknown(64, 'f');
  // The probe is sent first. The later listing reply comes after any reply to it, so once the
  // error has been taken, a leftover 0x65 in Untaken would be the probe's.
  c.Send(0x65, R"({"hash":")" + unknown + R"(","probe":true})");
  c.Send(0x65, R"({"hash":")" + unknown + R"("})");
  auto err = c.NextJSON(0x65);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (base::Json{{"error", "stash: not found"}}));
  c.Send(0x63, "");
  ASSERT_TRUE(c.NextJSON(0x63));
  for (uint8_t t : c.Untaken()) EXPECT_NE(t, 0x65);  // nothing came for the probe

  // Deletes send the listing, also for an unknown hash.
  c.Send(0x66, R"({"hash":")" + unknown + R"("})");
  list = c.NextJSON(0x63);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(WaitLog("stash: delete error: stash: not found"));
  c.Send(0x66, R"({"hash":")" + hash + R"("})");
  list = c.NextJSON(0x63);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, base::Json::array());
  EXPECT_FALSE(fs::exists(Data() / "stash/blobs" / hash));
  // The mirror copy stays.
  EXPECT_TRUE(fs::exists(Home() / ".quorvane/stash/files" / hash.substr(0, 12) / "a.png"));
}

// The reply is larger than the send queue: the sender waits for room.
TEST_F(StashE2E, ALargeBlobDownloadsWhole) {
  // 40 MiB, more than the channel's 16 MiB send queue, placed in the stash
  // before the daemon starts.
  std::string big(40 << 20, '\0');
  // 40 << 20 = 41,943,040 bytes, filled with (i*7919)>>3 truncated to a byte so the content is not
  // uniform. The blob's file name is its SHA-256, and the manifest records the size.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string hash = stash::Sha256Hex(big);
  fs::create_directories(Data() / "stash/blobs");
  std::ofstream(Data() / "stash/blobs" / hash, std::ios::binary) << big;
  stash::Entries entries;
  entries[hash] = stash::BlobMeta{"big.bin", static_cast<int64_t>(big.size()), 1, "local", false, 0, "", 1};
  std::ofstream(Data() / "stash/manifest.json") << stash::EncodeManifest(1, entries);
  Start();
  EXPECT_TRUE(WaitLog("stash: initialized (1 blobs)")) << Log();
  Client c(*portal_, "stash-big");
  ASSERT_TRUE(c.Opened()) << Log();
  c.Send(0x65, R"({"hash":")" + hash + R"("})");
  // Allows 240 s for 40 MiB. Only two length bytes are read here, since this header is far below
  // 65536 bytes.
  auto data = c.Next(0x65, 240s);
  ASSERT_TRUE(data) << "no download";
  ASSERT_GT(data->size(), 5u);
  const uint32_t n = static_cast<uint8_t>((*data)[1]) | static_cast<uint8_t>((*data)[2]) << 8;
  EXPECT_EQ(data->size(), 5 + n + big.size());
  EXPECT_TRUE(data->compare(5 + n, std::string::npos, big) == 0);
}

TEST_F(StashE2E, ABlobOverTheDownloadCapIsRefused) {
  // The record says 300 MiB (what a download is judged by); the file is small.
  const std::string content = "pretend this is huge";
  const std::string hash = stash::Sha256Hex(content);
  fs::create_directories(Data() / "stash/blobs");
  std::ofstream(Data() / "stash/blobs" / hash, std::ios::binary) << content;
  stash::Entries entries;
  // 300 << 20 = 314,572,800 bytes. The refusal shows the manifest size is checked, not the size of
  // the file on disk.
  entries[hash] = stash::BlobMeta{"huge.iso", int64_t{300} << 20, 1, "local", false, 0, "", 1};
  std::ofstream(Data() / "stash/manifest.json") << stash::EncodeManifest(1, entries);
  Start();
  Client c(*portal_, "stash-huge");
  ASSERT_TRUE(c.Opened()) << Log();
  c.Send(0x65, R"({"hash":")" + hash + R"("})");
  auto reply = c.NextJSON(0x65);
  ASSERT_TRUE(reply) << Log();
  EXPECT_EQ(*reply, (base::Json{{"error", "too large"}}));
}

TEST_F(StashE2E, EverythingSurvivesARestart) {
  Start();
  std::string hash, settings_hash, allow_hash;
  {
    Client c(*portal_, "restart-a");
    ASSERT_TRUE(c.Opened()) << Log();
    c.Send(0x64, R"({"name":"keep.txt"})", 0);
    c.Send(0x64, "kept", 1);
    auto put = c.NextJSON(0x64);
    ASSERT_TRUE(put) << Log();
    hash = (*put)["hash"];
    c.Send(0x73, R"({"name":"settings","baseHash":"","body":{"theme":"light"}})");
    auto ack = c.NextJSON(0x74);
    ASSERT_TRUE(ack);
    settings_hash = (*ack)["hash"];
    c.Send(0x69, R"({"baseHash":"","text":"Bash(make)\n"})");
    ack = c.NextJSON(0x6a);
    ASSERT_TRUE(ack);
    allow_hash = (*ack)["hash"];
  }
  Stop();
  Start();
  // Expects three blobs after one upload and two document writes.
  EXPECT_TRUE(WaitLog("stash: initialized (3 blobs)")) << Log();
  Client c(*portal_, "restart-b");
  ASSERT_TRUE(c.Opened()) << Log();
  auto allow = c.NextJSON(0x68);
  ASSERT_TRUE(allow);
  EXPECT_EQ(*allow, (base::Json{{"hash", allow_hash}, {"text", "Bash(make)\n"}}));
  std::map<std::string, base::Json> states;
  // The two document states may arrive in either order, so they are collected by name.
  for (int i = 0; i < 2; ++i) {
    auto s = c.NextJSON(0x72);
    ASSERT_TRUE(s);
    states[(*s)["name"]] = *s;
  }
  EXPECT_EQ(states["settings"]["hash"], settings_hash);
  EXPECT_EQ(states["settings"]["body"], (base::Json{{"theme", "light"}}));
  EXPECT_EQ(states["allowlist"]["hash"], allow_hash);
  c.Send(0x63, "");
  auto list = c.NextJSON(0x63);
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& e : *list) found |= e["hash"] == hash && e["name"] == "keep.txt";
  EXPECT_TRUE(found) << *list;
  EXPECT_EQ(ReadFile(Data() / "allowlist.txt"), "Bash(make)\n");
}

TEST_F(StashE2E, WithoutAStashTheDaemonStillServesClients) {
  // A plain file at the stash path makes directory creation fail on start.
  std::ofstream(Data() / "stash") << "a plain file";
  Start();
  EXPECT_TRUE(WaitLog("stash: init failed: stash: create dirs: ")) << Log();
  EXPECT_EQ(CountLog("stash: initialized"), 0u);
  Client c(*portal_, "no-stash");
  ASSERT_TRUE(c.Opened()) << Log();
  // Sessions still work; stash and document requests get no answer.
  c.Send(0x63, "");
  c.Send(0x71, R"({"name":"settings"})");
  c.Send(0x24, "");
  // The 0x24 request goes last. By the time its 0x10 reply arrives, any answer to the earlier
  // requests would already be queued, so checking Untaken shows none came.
  ASSERT_TRUE(c.Next(0x10)) << Log();
  for (uint8_t t : c.Untaken()) {
    EXPECT_NE(t, 0x63);
    EXPECT_NE(t, 0x72);
    EXPECT_NE(t, 0x68);
  }
}

}  // namespace
