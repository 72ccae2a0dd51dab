/*
 * Tests how a control handler treats end-to-end key messages from client c1 over a fake RTC
 * channel. Make builds the handler with an optional data directory and hooks that record every
 * host key exchange and serve the fixture's `known` table. Sync delivers a frame of a type the
 * handler does not know and waits for its log line. Frames are handled in order, so once that line
 * appears every earlier delivery has been processed. Tests then check the authorised-clients file,
 * the log lines and what was sent back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "datachannel/control_handler.h"
#include "datachannel/rtc_channel.h"
#include "e2e/keys.h"
#include "test_util.h"
#include "support/temp_dir.h"

namespace datachannel {
namespace {

using chantest::Msg;

class KeysTest : public ::testing::Test {
 protected:
  // Gives each test its own directory; SetUp copies its path into `dir`, which tests pass to Make
  // as the data directory.
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir = tmp_.path();
  }
  // An empty data_dir means no data directory is configured, which ClientKeyWithoutDataDir relies
  // on.
  void Make(std::string data_dir) {
    ControlHandler::Options o;
    o.client_id = "c1";
    o.dc = WrapDataChannel(dc);
    o.clock = &clock;
    o.data_dir = std::move(data_dir);
    h = ControlHandler::New(o);
    // Hooks are set after New; KnownHostKeys reads `known` at call time, so a test may fill it
    // after Make.
    h->OnHostKeyExchange = [this](const HostKeyTable& k) { exchanges.push_back(k); };
    h->KnownHostKeys = [this] { return known; };
  }
  // Only runs when Make was called; the channel is closed before waiting for the handler's worker.
  void TearDown() override {
    if (h) {
      rtc->CloseChannel(*dc);
      h->WaitWorkerDone();
    }
  }
  // WaitCount takes a running total, so each call raises `syncs` to wait for one more occurrence
  // than the last call saw.
  void Sync() {
    ++syncs;
    rtc->Deliver(*dc, Msg(0x7b));
    ASSERT_TRUE(logs.WaitCount("unknown message type 0x7b", syncs));
  }
  // A missing file reads as "", the same as an empty file.
  std::string AuthorizedFile() {
    auto r = base::ReadFile(dir + "/e2e_authorized_clients");
    return r ? *r : "";
  }

  chantest::LogCapture logs;
  std::shared_ptr<testsupport::FakeRtc> rtc = testsupport::FakeRtc::Make();
  std::shared_ptr<rtc::DataChannel> dc = rtc->NewChannel("control");
  base::FakeClock clock;
  std::shared_ptr<ControlHandler> h;
  std::string dir;
  std::vector<HostKeyTable> exchanges;
  HostKeyTable known;
  int syncs = 0;
};

// The same key sent twice is written once but logged both times, with only its first eight
// characters shown.
TEST_F(KeysTest, ClientKeyIsStoredOnceAndLoggedEachTime) {
  Make(dir);
  const std::string key = "AbCdEfGh0123456789abcdefghijklmnopqrstuvwxy";
  rtc->Deliver(*dc, Msg(0x61, 0, 0, R"({"pubKey":")" + key + R"("})"));
  rtc->Deliver(*dc, Msg(0x61, 0, 0, R"({"pubKey":")" + key + R"("})"));
  Sync();
  EXPECT_EQ(AuthorizedFile(), key + "\n");
  EXPECT_EQ(logs.Count("control: stored E2E client key from c1 (key=AbCdEfGh…)"), 2);
  EXPECT_TRUE(rtc->Sent(*dc).empty());  // no reply
}

TEST_F(KeysTest, InvalidClientKeysAreLoggedAndStoreNothing) {
  Make(dir);
  // Covers an empty key, a missing key, non-JSON, a non-string key and a JSON array; each gives
  // one invalid-key log line.
  for (const char* p : {R"({"pubKey":""})", "{}", "not json", R"({"pubKey":5})", "[]"}) {
    rtc->Deliver(*dc, Msg(0x61, 0, 0, p));
  }
  Sync();
  EXPECT_EQ(logs.Count("control: invalid E2E key from c1: "), 5);
  EXPECT_EQ(AuthorizedFile(), "");
}

TEST_F(KeysTest, ClientKeyWithoutDataDir) {
  Make("");
  rtc->Deliver(*dc, Msg(0x61, 0, 0, R"({"pubKey":"abc"})"));
  Sync();
  EXPECT_TRUE(logs.Has("control: received E2E key from c1 but no dataDir configured"));
}

// Empty or missing rings are ignored silently; the array ring and the garbage count as the two
// invalid ones. Only the two-entry ring reaches OnHostKeyExchange and is compared with `known`.
// Only desk changed, so only desk logs a change, with both keys cut to eight characters.
TEST_F(KeysTest, HostKeyRingFromClient) {
  Make(dir);
  known = {{"desk", "OLDKEYAAAAAA"}, {"lab", "LABKEY"}};
  rtc->Deliver(*dc, Msg(0x62, 0, 0, R"({"keys":{}})"));
  rtc->Deliver(*dc, Msg(0x62, 0, 0, R"({})"));
  rtc->Deliver(*dc, Msg(0x62, 0, 0, R"({"keys":[1]})"));
  rtc->Deliver(*dc, Msg(0x62, 0, 0, "garbage"));
  rtc->Deliver(*dc, Msg(0x62, 0, 0, R"({"keys":{"desk":"NEWKEYBBBBBB","lab":"LABKEY"}})"));
  Sync();
  EXPECT_EQ(logs.Count("control: invalid host key exchange from c1: "), 2);
  EXPECT_EQ(logs.Count("control: received 2 peer keys from client c1"), 1);
  EXPECT_EQ(logs.Count("peer keys from client"), 1);  // the empty rings logged nothing
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0], (HostKeyTable{{"desk", "NEWKEYBBBBBB"}, {"lab", "LABKEY"}}));
  EXPECT_TRUE(logs.Has("control: host key of \"desk\" changed (was OLDKEYAA…, now NEWKEYBB…) according to client c1"));
  EXPECT_FALSE(logs.Has("host key of \"lab\""));
}

// With no own key and no peers the host still appears with "". In the second call the table's
// entry for desk wins over the own key "OWN".
TEST_F(KeysTest, HostKeysAnnouncement) {
  Make(dir);
  rtc->Open(*dc);
  h->SendHostKeys("desk", "", {});
  h->SendHostKeys("desk", "OWN", {{"lab", "L"}, {"desk", "FROMPEERS"}});
  auto sent = rtc->Sent(*dc);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Str(), Msg(0x62, 0, 0, R"({"host":"desk","keys":{"desk":""}})"));
  EXPECT_EQ(sent[1].Str(), Msg(0x62, 0, 0, R"({"host":"desk","keys":{"desk":"FROMPEERS","lab":"L"}})"));
}

// No E2EKey is set on the handler, so opening sends nothing.
TEST_F(KeysTest, NoKeyPairSendsNoPublicKeyOnOpen) {
  Make(dir);
  rtc->Open(*dc);
  EXPECT_TRUE(rtc->Sent(*dc).empty());
}

}  // namespace
}  // namespace datachannel
