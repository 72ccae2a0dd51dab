// A real WebRTC client (Debian's aiortc) opening its control channel to the
// engine, routed through the channel router.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "datachannel/file_ops.h"
#include "datachannel/router.h"
#include "e2e/keys.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"
#include "support/aiortc_peer.h"
#include "support/answering_host.h"
#include "test_util.h"
#include "support/temp_dir.h"

namespace datachannel {
namespace {

using testsupport::AiortcPeer;
using testsupport::AnsweringHost;

class IgnoreSigpipeEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipeEnv);

class RealPeerAllowlist : public AllowlistDCHandler {
 public:
  State CurrentText() override { return {"Bash(git status)\n", "al1"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&) override { return std::string("x"); }
};

class RealPeerShared : public SharedDCHandler {
 public:
  Doc Get(const std::string& name) override { return {"h-" + name, R"({"v":1})"}; }
  std::vector<std::string> Names() override { return {"settings", "allowlist"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&, const std::string&) override {
    return std::string("h");
  }
};

// Sends a ping once the channel is open and returns the types of every
// control message that arrived before its echo, the echo excluded.
std::vector<int> TypesBeforeEcho(AiortcPeer& peer) {
  const std::string ping("\xFE\x01\x02\x03", 4);
  peer.SendMessage("control", ping);
  std::vector<int> types;
  while (true) {
    auto m = peer.Wait("message", [](const base::Json& e) { return e["label"] == "control"; });
    if (!m) {
      ADD_FAILURE() << "no echo";
      return types;
    }
    std::string data = AiortcPeer::Data(*m);
    if (data == ping) return types;
    types.push_back(data.empty() ? -1 : static_cast<uint8_t>(data[0]));
  }
}

TEST(RealPeerTest, ControlChannelOpenTimeMessagesArriveInOrder) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  auto key = e2e::PrivateKey::Generate();
  ASSERT_TRUE(key.ok());

  Handler router(nullptr);
  router.ControlChannel.GetHostKeys = [] { return HostKeys{"desk", "PUB", {{"lab", "L"}}}; };
  router.ControlChannel.KeyMap = []() -> base::Result<std::string> { return std::string(R"({"layout":"us","charMap":{}})"); };
  router.ControlChannel.Capturer = []() -> base::Result<base::Json> {
    return base::Json::array({{{"id", 0}, {"name", "DP-1"}, {"width", 1920}, {"height", 1080}}});
  };
  router.ControlChannel.E2EKey = std::make_shared<e2e::PrivateKey>(*key);
  router.ControlChannel.AllowlistMgr = std::make_shared<RealPeerAllowlist>();
  router.ControlChannel.SharedMgr = std::make_shared<RealPeerShared>();
  router.SetUsageData(R"({"current":{},"history":[]})");
  router.SetCapabilities(R"({"agents":["claude"]})");

  AnsweringHost host([&](auto dc) { router.HandleDataChannel("phone-1", std::move(dc)); });
  auto linked = host.Connect(peer);
  ASSERT_FALSE(linked) << linked.message();
  EXPECT_EQ(TypesBeforeEcho(peer), (std::vector<int>{0x62, 0x44, 0x45, 0x47, 0x46, 0x61, 0x68, 0x72, 0x72}));
  auto control = router.Control("phone-1");
  ASSERT_NE(control, nullptr);
  peer.Close();
}

TEST(RealPeerTest, ControlChannelWithNothingAvailableSendsNothing) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  Handler router(nullptr);
  AnsweringHost host([&](auto dc) { router.HandleDataChannel("phone-1", std::move(dc)); });
  auto linked = host.Connect(peer);
  ASSERT_FALSE(linked) << linked.message();
  EXPECT_TRUE(TypesBeforeEcho(peer).empty());
  peer.Close();
}

// ---- bulk transfers: replies larger than the channel's send queue ----

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kReadRange = 4 * kMiB;  // the most one read request returns

// Bytes no two offsets of which repeat within a MiB, so a lost or repeated
// chunk shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 0x9e3779b9u;
  for (size_t i = 0; i < size; i++) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// The client's side of the control channel: frames to send, replies
// reassembled from the peer's message events.
class ControlClient {
 public:
  explicit ControlClient(AiortcPeer& peer) : peer_(peer) {}

  void Send(uint8_t type, uint8_t flags, std::string_view payload) {
    peer_.SendMessage("control", Encode(type, 0, flags, payload));
  }

  // The next whole reply of `type` (other types are skipped).
  std::optional<std::string> Next(uint8_t type) {
    for (;;) {
      auto m = peer_.Wait("message", [](const base::Json& e) { return e["label"] == "control"; },
                          std::chrono::seconds(60));
      if (!m) return std::nullopt;
      auto fed = reassembler_.Feed(AiortcPeer::Data(*m));
      if (!fed.ok()) {
        ADD_FAILURE() << fed.error().message();
        return std::nullopt;
      }
      if (*fed && (*fed)->type == type) return std::move((*fed)->payload);
    }
  }

  void RequestRead(const std::string& path, size_t offset, size_t length) {
    Send(ctl::kFileRead, 0,
         base::Marshal(base::Json{{"reqId", std::to_string(offset)},
                                  {"path", path},
                                  {"offset", offset},
                                  {"length", length}}));
  }

 private:
  AiortcPeer& peer_;
  Reassembler reassembler_;
};

// A read reply: [u32 little-endian n][n bytes of JSON][data].
struct ReadReply {
  base::Json header;
  std::string data;
};
ReadReply ParseRead(const std::string& payload) {
  ReadReply r;
  if (payload.size() < 4) return r;
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n |= uint32_t{static_cast<uint8_t>(payload[i])} << (8 * i);
  auto header = base::ParseJSON(std::string_view(payload).substr(4, n));
  if (header.ok()) r.header = *header;
  r.data = payload.substr(4 + n);
  return r;
}

class BulkTransferTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"bulk"};
  void SetUp() override {
    auto started = AiortcPeer::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    peer_ = std::move(*started);
    router_.ControlChannel.Ops.files = [](ControlHandler& h) { return NewFileOps(h); };
    host_ = std::make_unique<AnsweringHost>([this](auto dc) { router_.HandleDataChannel("phone-1", std::move(dc)); });
    auto linked = host_->Connect(*peer_);
    ASSERT_FALSE(linked) << linked.message();
    dir_ = tmp_.path();
  }
  void TearDown() override {
    host_.reset();
    peer_.reset();
  }

  Handler router_{nullptr};
  std::unique_ptr<AiortcPeer> peer_;
  std::unique_ptr<AnsweringHost> host_;
  std::filesystem::path dir_;
};

// 40 MiB go up as one upload and come back as ten pipelined 4 MiB reads,
// whose replies together are far more than the send queue holds: every byte
// arrives, in order, and no send fails.
TEST_F(BulkTransferTest, FortyMebibytesUploadedAndReadBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "moving 80 MiB through aiortc takes minutes under ThreadSanitizer";
#endif
  chantest::LogCapture logs;
  const size_t size = 40 * kMiB;
  const std::string content = Pattern(size);
  const std::string path = (dir_ / "big.bin").string();
  ControlClient client(*peer_);

  client.Send(ctl::kFileUpload, 0,
              base::Marshal(base::Json{{"reqId", "up"}, {"path", path}, {"size", size}, {"mode", "overwrite"}}));
  constexpr size_t kPiece = 60 * 1024;
  for (size_t off = 0; off < size; off += kPiece) {
    const size_t end = std::min(off + kPiece, size);
    client.Send(ctl::kFileUpload, end == size ? 1 : 2, std::string_view(content).substr(off, end - off));
  }
  auto uploaded = client.Next(ctl::kFileUpload);
  ASSERT_TRUE(uploaded);
  auto reply = base::ParseJSON(*uploaded);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["ok"], true) << *uploaded;
  {
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), size);
    EXPECT_TRUE(written == content);
  }

  for (size_t off = 0; off < size; off += kReadRange) client.RequestRead(path, off, kReadRange);
  std::string back;
  for (size_t off = 0; off < size; off += kReadRange) {
    auto payload = client.Next(ctl::kFileReadResult);
    ASSERT_TRUE(payload) << "read reply at offset " << off;
    auto r = ParseRead(*payload);
    ASSERT_FALSE(r.header.contains("error")) << r.header.dump();
    EXPECT_EQ(r.header["offset"], off);
    EXPECT_EQ(r.header["eof"], off + kReadRange >= size);
    back += r.data;
  }
  ASSERT_EQ(back.size(), size);
  EXPECT_TRUE(back == content);
  EXPECT_FALSE(logs.Has("aborted")) << "a chunked send failed";
  EXPECT_FALSE(logs.Has("failed"));
}

// A client that stops reading (its process stopped) leaves the host's sender
// waiting on a full queue; closing the connection ends that wait at once and
// the control worker finishes.
TEST_F(BulkTransferTest, ClosingTheChannelEndsAWaitingSender) {
  chantest::LogCapture logs;
  const size_t size = 40 * kMiB;
  const std::string path = (dir_ / "big.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << Pattern(size);
  }
  ControlClient client(*peer_);
  // Twice the file: more than the queue and everything in flight together.
  for (int round = 0; round < 2; round++) {
    for (size_t off = 0; off < size; off += kReadRange) client.RequestRead(path, off, kReadRange);
  }
  ASSERT_TRUE(peer_->Wait("message", [](const base::Json& e) { return e["label"] == "control"; }));
  ASSERT_EQ(::kill(peer_->Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{peer_->Pid()};

  auto dc = host_->Channel("control");
  ASSERT_NE(dc, nullptr);
  // The queue fills up to the last frame that fits: the sender now waits.
  for (int i = 0; i < 6000 && static_cast<size_t>(dc->BufferedAmount()) + 65536 <= rtcengine::kMaxBufferedAmount; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(static_cast<size_t>(dc->BufferedAmount()) + 65536, rtcengine::kMaxBufferedAmount);
  auto control = router_.Control("phone-1");
  ASSERT_NE(control, nullptr);

  host_->Close();
  auto done = std::async(std::launch::async, [&] { control->WaitWorkerDone(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the sender still waits";
  EXPECT_TRUE(logs.Has("channel closed")) << "the waiting send ended with the close";
}

}  // namespace
}  // namespace datachannel
