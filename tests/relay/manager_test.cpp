// The relay manager: opens plain and sealed, routing of arriving messages,
// stream ids, the peer key file, and the waits for a link and an answer.
#include <sys/stat.h>

#include <fstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "harness.h"
#include "support/temp_dir.h"

namespace {

using namespace relaytest;
using relay::Manager;
using relay::RelayMsg;

// Builds an unsealed-form open of kind "qsh" with the given size. Callers that omit the size pass
// zeros.
relay::OpenPayload QshOpen(int64_t cols = 0, int64_t rows = 0) {
  relay::OpenPayload p;
  p.kind = "qsh";
  p.cols = cols;
  p.rows = rows;
  return p;
}

// Stands in for the manager's send function, recording each (host, bytes) pair under mu. While
// `fail` is set, every send returns a "no P2P connection" error and records nothing. Func captures
// `this`, so the Outbox must outlive the manager.
struct Outbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
  relay::SendFunc Func() {
    return [this](const std::string& host, std::string_view d) -> base::Error {
      std::lock_guard<std::mutex> lock(mu);
      if (fail) return base::Errorf("no P2P connection to {}", host);
      sent.emplace_back(host, std::string(d));
      return {};
    };
  }
  // Parses every recorded message and dereferences the result, so each recorded message is assumed
  // to be valid.
  std::vector<RelayMsg> Msgs() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<RelayMsg> out;
    for (auto& [h, d] : sent) out.push_back(*relay::ParseRelayMsg(d));
    return out;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder as the manager's data folder, which is where the peer key file
  // is kept.
  testsupport::TempDir tmp_{"/tmp", "qvrm"};
  void SetUp() override {
    dir_ = tmp_.path();
  }
  fs::path dir_;
};

TEST_F(ManagerTest, OpensPlainAndSealed) {
  LogCapture logs;
  Outbox out;
  auto key = *e2e::PrivateKey::Generate();
  auto peer = *e2e::PrivateKey::Generate();
  auto m = Manager::New("alpha", dir_.string(), out.Func(), key);
  // No peer keys are known yet, so this first stream (id 1) is sent in plaintext and logged as
  // such.
  auto plain = m->CreateStream("beta", "qsh", true);
  m->SendOpen(plain, QshOpen(80, 24));
  // Gamma's key fails to parse. That is logged, and the open to gamma still goes out with plain
  // data.
  m->SetPeerKeys({{"beta", e2e::PublicKeyBase64(peer)}, {"gamma", "not a key"}});
  auto sealed = m->CreateStream("beta", "qsh", true);
  m->SendOpen(sealed, QshOpen());
  auto bad = m->CreateStream("gamma", "qsh", true);
  m->SendOpen(bad, QshOpen());
  auto msgs = out.Msgs();
  ASSERT_EQ(msgs.size(), 3u);
  // The exact wire form: sid, type, then data with kind, cols and rows, in that order.
  EXPECT_EQ(out.sent[0].second, R"({"sid":1,"type":"open","data":{"kind":"qsh","cols":80,"rows":24}})");
  EXPECT_TRUE(logs.Has("relay: stream 1 to beta: no peer key, plaintext"));
  // A sealed open carries ephPub, nonce and ct in place of a data field.
  EXPECT_FALSE(msgs[1].ephPub.empty());
  EXPECT_EQ(msgs[1].ephPub.size(), 43u);
  EXPECT_EQ(msgs[1].nonce.size(), 16u);
  EXPECT_FALSE(msgs[1].ct.empty());
  EXPECT_FALSE(msgs[1].data.has_value());
  EXPECT_TRUE(sealed->sealed());
  EXPECT_TRUE(logs.Has("relay: stream 3 to beta: E2E encrypted"));
  EXPECT_TRUE(logs.Has("relay: parse peer key for gamma: "));
  EXPECT_TRUE(msgs[2].data.has_value());
  EXPECT_FALSE(bad->sealed());
}

TEST_F(ManagerTest, ServedKindsAndRefusals) {
  LogCapture logs;
  Outbox out;
  // Without a key pair and with no kind handlers set, every known kind is refused as unsupported.
  auto m = Manager::New("beta", dir_.string(), out.Func(), std::nullopt);
  struct Case {
    std::string open;
    std::string reply;  // open-err text, "" for none
  };
  const std::vector<Case> cases = {
      {R"({"sid":4,"type":"open","data":{"kind":"qsh"}})", "qsh not supported"},
      {R"({"sid":5,"type":"open","data":{"kind":"qcp-push"}})", "qcp-push not supported"},
      {R"({"sid":6,"type":"open","data":{"kind":"x"}})", "unknown stream kind: x"},
      // A sealed open at a host without a key pair: no data, nothing answered.
      {R"({"sid":7,"type":"open","ephPub":"AAAA","nonce":"AAAA","ct":"AAAA"})", ""},
  };
  for (const auto& c : cases) {
    size_t before = out.Msgs().size();
    m->HandleIncoming("alpha", c.open);
    auto msgs = out.Msgs();
    if (c.reply.empty()) {
      EXPECT_EQ(msgs.size(), before) << c.open;
      continue;
    }
    // Each refusal is exactly one open-err whose data is the base64 of MarshalOpenErr(text).
    ASSERT_EQ(msgs.size(), before + 1) << c.open;
    EXPECT_EQ(msgs.back().type, "open-err");
    EXPECT_EQ(*msgs.back().data, base::Base64Encode(relay::MarshalOpenErr(c.reply)));
  }
  // The sealed open at sid 7 could not be read, so it is only logged. It is not among the three
  // registered refusals (4, 5, 6).
  EXPECT_TRUE(logs.Has("relay: invalid open payload from alpha: "));
  // Refused streams stay registered until a close for their id arrives.
  EXPECT_EQ(m->ServedCount(), 3u);
  m->HandleIncoming("alpha", R"({"sid":6,"type":"close","data":"eyJjb2RlIjowfQ=="})");
  EXPECT_EQ(m->ServedCount(), 2u);
  // Three malformed inputs are each only logged: an unknown type, data for an unknown sid, and a
  // message with sid 70000 that fails at unmarshal.
  m->HandleIncoming("alpha", R"({"sid":1,"type":"ping"})");
  EXPECT_TRUE(logs.Has("relay: unknown message type \"ping\" from alpha"));
  m->HandleIncoming("alpha", R"({"sid":99,"type":"data","data":"eA=="})");
  EXPECT_TRUE(logs.Has("relay: no stream for sid=99 from alpha type=data"));
  m->HandleIncoming("alpha", R"({"sid":70000,"type":"data"})");
  EXPECT_TRUE(logs.Has("relay: unmarshal from alpha: "));
}

TEST_F(ManagerTest, IdsAlternateByNameAndSkipHeldOnes) {
  Outbox out;
  auto m = Manager::New("beta", dir_.string(), out.Func(), std::nullopt);
  // Towards a host after ours: odd; before ours: even.
  EXPECT_EQ(m->CreateStream("gamma", "qsh", true)->ID, 1);
  EXPECT_EQ(m->CreateStream("alpha", "qsh", true)->ID, 2);
  EXPECT_EQ(m->CreateStream("gamma", "qsh", true)->ID, 3);
  // A served stream's id is skipped for that host.
  m->HandleIncoming("gamma", R"({"sid":5,"type":"open","data":{"kind":"x"}})");
  EXPECT_EQ(m->CreateStream("gamma", "qsh", true)->ID, 7);
}

TEST_F(ManagerTest, PeerKeyFile) {
  LogCapture logs;
  // From the expectations: each line is trimmed, then split at its first space, and the value is
  // kept as is, so "gamma  KG" yields " KG". Blank lines and lines without a space are skipped.
  std::ofstream(dir_ / "relay_peer_keys") << "alpha KA\n\n   beta KB  \nnospace\ngamma  KG\n";
  Outbox out;
  auto m = Manager::New("delta", dir_.string(), out.Func(), std::nullopt);
  auto keys = m->GetAllPeerKeys();
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["alpha"], "KA");
  EXPECT_EQ(keys["beta"], "KB");
  EXPECT_EQ(keys["gamma"], " KG");
  EXPECT_TRUE(logs.Has("relay: loaded 3 peer keys from disk"));
  // Our own name or an unchanged table writes nothing.
  m->SetPeerKeys({{"delta", "KD"}, {"alpha", "KA"}});
  EXPECT_FALSE(logs.Has("updated peer keys"));
  std::map<std::string, std::string> ten;
  ten["alpha"] = "KA";
  ten["beta"] = "KB";
  ten["gamma"] = " KG";
  for (int i = 0; i < 6; ++i) ten["old" + std::to_string(i)] = "K";
  m->SetPeerKeys(ten);  // 9 entries, six new
  struct stat before {};
  ::stat((dir_ / "relay_peer_keys").c_str(), &before);
  ten["new"] = "KN";
  // After this ten-key update the file has a new inode and mode 0600, and a fresh manager on the
  // same folder loads the same table.
  m->SetPeerKeys(ten);  // ten given, one new
  EXPECT_TRUE(logs.Has("relay: updated peer keys from client key ring (10 keys)"));
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "relay_peer_keys").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by rename
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  auto again = Manager::New("delta", dir_.string(), out.Func(), std::nullopt);
  EXPECT_EQ(again->GetAllPeerKeys(), m->GetAllPeerKeys());
  // No temporary file is left beside it.
  int files = 0;
  // Only relay_peer_keys remains as a regular file, so no temporary file is left behind.
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ManagerTest, OnlineHosts) {
  Outbox out;
  auto m = Manager::New("alpha", dir_.string(), out.Func(), std::nullopt);
  // Each call replaces the whole online list; an empty list clears it.
  m->SetOnlineHosts({"beta", "gamma"});
  EXPECT_TRUE(m->IsHostOnline("beta"));
  m->SetOnlineHosts({});
  EXPECT_FALSE(m->IsHostOnline("beta"));
  EXPECT_TRUE(m->OnlineHostsList().empty());
}

TEST_F(ManagerTest, OpenWaitsForTheLinkThenGivesUp) {
  base::FakeClock clock;
  Outbox out;
  out.fail = true;
  relay::ManagerOptions opts;
  opts.clock = &clock;
  // The fake clock lets the test drive the open's timeouts. Outbox failures make the open wait for
  // a link.
  auto m = Manager::New("alpha", dir_.string(), out.Func(), std::nullopt, opts);
  // No link: the open waits 15 s, then ends.
  auto s = m->CreateStream("beta", "qsh", true);
  std::string err;
  s->OnOpenErr = [&](std::string t) { err = t; };
  std::thread t([&] { m->SendOpen(s, QshOpen()); });
  // WaitForTimers(1) blocks until SendOpen has registered its timer, so the Advance below cannot
  // land before the wait starts.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(15));
  t.join();
  // After 15 s the open gives up, passing the send error's text to OnOpenErr, and the stream is no
  // longer counted as opened.
  EXPECT_EQ(err, "no P2P connection to beta");
  EXPECT_EQ(m->OpenedCount(), 0u);
  // The link opens while the open waits: it goes out then.
  auto s2 = m->CreateStream("beta", "qsh", true);
  std::thread t2([&] { m->SendOpen(s2, QshOpen()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  {
    std::lock_guard<std::mutex> lock(out.mu);
    out.fail = false;
  }
  // LinkUp releases the waiting open before its 15 s run out, and the open is sent.
  m->LinkUp("beta");
  t2.join();
  EXPECT_EQ(out.Msgs().size(), 1u);
  // Unanswered for 30 s: refused with "did not answer" and closed.
  std::string err2;
  s2->OnOpenErr = [&](std::string t) { err2 = t; };
  // No open-ok arrives within 30 s, so the opener is refused with "did not answer" and a close is
  // sent. The timeout fires on another thread, hence the polling.
  clock.Advance(std::chrono::seconds(30));
  for (int i = 0; i < 500 && out.Msgs().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(err2, "host beta did not answer");
  ASSERT_EQ(out.Msgs().size(), 2u);
  EXPECT_EQ(out.Msgs()[1].type, "close");
}

// Both hosts open to each other at once; each session gets only its own
// bytes (sealed and plain).
class CrossOpen : public RelayPair, public ::testing::WithParamInterface<bool> {};

TEST_P(CrossOpen, EachSessionGetsItsOwnBytes) {
  StartPair(GetParam());
  // Served streams echo every byte with their host's name in front.
  for (Host* h : {&a_, &b_}) {
    std::string name = h->name;
    // This replaces the handler StartPair installed. The echo captures a weak_ptr because
    // capturing `s` would make the stream hold a shared pointer to itself.
    h->mgr->OnQSHOpen = [name](relay::StreamPtr s, relay::OpenPayload) {
      std::weak_ptr<relay::Stream> weak = s;
      s->OnData = [weak, name](std::string d) {
        if (auto st = weak.lock()) st->SendData(name + ":" + d);
      };
      s->Ready();
      s->SendOpenOK(relay::OpenOKPayload{"qsh"});
    };
  }
  struct Side {
    relay::StreamPtr s;
    std::mutex mu;
    std::string got;
  };
  Side from_a, from_b;
  auto open = [](Host& h, const std::string& to, Side& side) {
    side.s = h.mgr->CreateStream(to, "qsh", true);
    // OnData is set before SendOpen so no echo can arrive without a handler. Each Side outlives
    // both threads.
    side.s->OnData = [&side](std::string d) {
      std::lock_guard<std::mutex> lock(side.mu);
      side.got += d + ";";
    };
    h.mgr->SendOpen(side.s, QshOpen());
  };
  std::thread ta([&] { open(a_, "beta", from_a); });
  std::thread tb([&] { open(b_, "alpha", from_b); });
  ta.join();
  tb.join();
  // Waits up to 2.5 s for both openers' state to reach 1 before sending.
  for (int i = 0; i < 500 && (from_a.s->state() != 1 || from_b.s->state() != 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  from_a.s->SendData("A");
  from_b.s->SendData("B");
  for (int i = 0; i < 500; ++i) {
    std::lock_guard<std::mutex> la(from_a.mu), lb(from_b.mu);
    if (!from_a.got.empty() && !from_b.got.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The extra 50 ms lets any stray echo arrive, so a misrouted byte would show up as extra text
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> la(from_a.mu), lb(from_b.mu);
  EXPECT_EQ(from_a.got, "beta:A;");
  EXPECT_EQ(from_b.got, "alpha:B;");
}

INSTANTIATE_TEST_SUITE_P(SealedAndPlain, CrossOpen, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

// A peer may choose any id for its opens: here both hosts open stream 1 to
// each other, so each holds (other host, 1) in both of its tables. Every
// message still reaches the right one of the two streams: open-ok and
// open-err ours, eof and resize the served one, sealed data, acks and closes
// by their nonce's direction.
TEST(SameIds, EachMessageFindsItsTable) {
  // What each of the four streams hears; outlives the managers, whose
  // closing still reaches the streams.
  std::mutex mu;
  std::vector<std::string> heard;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    heard.push_back(what);
  };
  testsupport::TempDir tmp("/tmp", "qvrs");
  const fs::path dir = tmp.path();
  auto ka = *e2e::PrivateKey::Generate();
  auto kb = *e2e::PrivateKey::Generate();
  // Each Wire carries one direction, and each manager's send goes into its own host's Wire.
  Wire from_alpha("alpha"), from_beta("beta");
  auto ma = Manager::New("alpha", (dir / "a").string(), [&](const std::string&, std::string_view d) {
    return from_alpha.Send(d);
  }, ka);
  // Beta's own name sorts before "alpha", so it picks odd ids towards alpha
  // as alpha does towards beta.
  auto mb = Manager::New("aaa", (dir / "b").string(), [&](const std::string&, std::string_view d) {
    return from_beta.Send(d);
  }, kb);
  from_alpha.SetTarget([mb](const std::string& from, const std::string& msg) { mb->HandleIncoming(from, msg); });
  from_beta.SetTarget([ma](const std::string& from, const std::string& msg) { ma->HandleIncoming(from, msg); });
  ma->SetOnlineHosts({"beta"});
  mb->SetOnlineHosts({"alpha"});
  ma->SetPeerKeys({{"beta", e2e::PublicKeyBase64(kb)}});
  mb->SetPeerKeys({{"alpha", e2e::PublicKeyBase64(ka)}});

  // Tags every event a stream hears with `who`, so the cases can tell which of the four streams
  // got it.
  auto listen = [&](relay::StreamPtr s, const std::string& who) {
    s->OnData = [=](std::string d) { note(who + " data " + d); };
    s->OnEOF = [=] { note(who + " eof"); };
    s->OnResize = [=](int64_t c, int64_t r) { note(who + " resize " + std::to_string(c) + "x" + std::to_string(r)); };
    s->OnClose = [=](int64_t code, std::string) { note(who + " close " + std::to_string(code)); };
    s->OnOpenOK = [=](relay::OpenOKPayload) { note(who + " open-ok"); };
  };
  relay::StreamPtr served_a, served_b;
  // The served streams are stored under mu because the kind handlers run on other tasks.
  ma->OnQSHOpen = [&](relay::StreamPtr s, relay::OpenPayload) {
    {
      std::lock_guard<std::mutex> lock(mu);
      served_a = s;
    }
    listen(s, "alpha-served");
    s->Ready();
    s->SendOpenOK(relay::OpenOKPayload{"qsh"});
  };
  mb->OnQSHOpen = [&](relay::StreamPtr s, relay::OpenPayload) {
    {
      std::lock_guard<std::mutex> lock(mu);
      served_b = s;
    }
    listen(s, "beta-served");
    s->Ready();
    s->SendOpenOK(relay::OpenOKPayload{"qsh"});
  };
  auto oa = ma->CreateStream("beta", "qsh", true);
  auto ob = mb->CreateStream("alpha", "qsh", true);
  ASSERT_EQ(oa->ID, 1);
  ASSERT_EQ(ob->ID, 1);
  listen(oa, "alpha-opened");
  listen(ob, "beta-opened");
  ma->SendOpen(oa, QshOpen());
  mb->SendOpen(ob, QshOpen());
  // Three rounds on each direction also flush messages produced while earlier ones were being
  // delivered.
  auto settle = [&] {
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(from_alpha.Drain());
      ASSERT_TRUE(from_beta.Drain());
    }
  };
  // The kind handlers run in tasks of their own.
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (served_a && served_b && heard.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  settle();
  ASSERT_TRUE(served_a && served_b);
  ASSERT_TRUE(oa->sealed() && served_a->sealed());
  // Alpha now holds (beta, 1) both as an opened and as a served stream.
  EXPECT_EQ(ma->OpenedCount(), 1u);
  EXPECT_EQ(ma->ServedCount(), 1u);

  struct Case {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"open-ok went to each opener", [] {}, {"alpha-opened open-ok", "beta-opened open-ok"}},
      {"data from beta's opener reaches alpha's served stream", [&] { ob->SendData("to-served"); },
       {"alpha-served data to-served"}},
      {"data from beta's served stream reaches alpha's opener", [&] { served_b->SendData("to-opener"); },
       {"alpha-opened data to-opener"}},
      {"resize goes to the served stream", [&] { ob->SendResize(80, 24); }, {"alpha-served resize 80x24"}},
      {"eof goes to the served stream", [&] { ob->SendEOF(); }, {"alpha-served eof"}},
      {"a close from beta's server ends alpha's opener", [&] { served_b->SendClose(3, ""); },
       {"alpha-opened close 3"}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Entries are cleared between cases. Only the first case counts beta's entries too (its
    // expectation names beta-opened); later cases count only alpha's.
    if (i > 0) {
      std::lock_guard<std::mutex> lock(mu);
      heard.clear();
    }
    c.act();
    settle();
    std::vector<std::string> got;
    for (int k = 0; k < 1000; k++) {
      {
        got.clear();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& h : heard) {
          if (h.rfind("alpha-", 0) == 0 || i == 0) got.push_back(h);
        }
      }
      if (got.size() >= c.heard.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    settle();
    std::lock_guard<std::mutex> lock(mu);
    // Sorting makes the comparison independent of arrival order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.heard);
  }
  // Alpha's served stream is still there; its opener is gone.
  EXPECT_EQ(ma->OpenedCount(), 0u);
  EXPECT_EQ(ma->ServedCount(), 1u);
  // Both wires are stopped before the managers they deliver to are destroyed.
  from_alpha.Stop();
  from_beta.Stop();
}

}  // namespace
