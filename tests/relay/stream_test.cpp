// Streams over a capturing send function: message forms byte for byte, the
// send window, acknowledgements, sealing, and delivery around Ready.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "e2e/relay.h"
#include "harness.h"
#include "relay/stream.h"

namespace {

using relay::RelayMsg;
using relay::Stream;

// Collects each message a stream sends instead of transmitting it, under a mutex so Count can run
// while another thread sends; the lambda from Func holds this, so the Capture must outlive every
// stream it is given to.
struct Capture {
  std::mutex mu;
  std::vector<RelayMsg> msgs;
  relay::StreamSendFunc Func() {
    return [this](const RelayMsg& m) -> base::Error {
      std::lock_guard<std::mutex> lock(mu);
      msgs.push_back(m);
      // Returning an empty Error makes every send count as successful.
      return {};
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return msgs.size();
  }
};

// Builds an unsealed message whose data is the payload in standard Base64, as an end without
// crypto sends it.
RelayMsg Plain(uint16_t sid, const std::string& type, std::string_view payload) {
  RelayMsg m;
  m.sid = sid;
  m.type = type;
  m.data = base::Base64Encode(payload);
  return m;
}

// The window is checked only on entry to SendData, so one call may overshoot: 300000 bytes go out
// although the limit is 262144.
TEST(RelayStream, WindowIsTestedOncePerCall) {
  Capture cap;
  Stream s(1, "beta", "qsh", true, cap.Func());
  std::string data(300000, 'x');
  EXPECT_TRUE(s.SendData(data));
  // With 32768-byte pieces, nine full pieces make 294912 bytes and the tenth holds the remaining
  // 5088, so ten messages in all.
  ASSERT_EQ(cap.Count(), 10u);
  for (size_t i = 0; i < 9; ++i) {
    auto payload = s.DecryptPayload(cap.msgs[i]);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->size(), 32768u);
  }
  EXPECT_EQ(s.DecryptPayload(cap.msgs[9])->size(), 5088u);
  // 300000 bytes are now unacknowledged, at least 262144, so the call is refused whole and nothing
  // is sent.
  EXPECT_FALSE(s.SendData("y"));
  EXPECT_EQ(cap.Count(), 10u);
  // An ack that brings the unacknowledged amount below 256 KiB reopens it.
  s.DispatchMsg(Plain(1, "ack", relay::MarshalAck(300000 - 262143)));
  // The ack before this acknowledged 37857 bytes, leaving 262143 outstanding, one under the limit;
  // the whole 1 MiB then goes out as 1048576 / 32768 = 32 messages.
  EXPECT_TRUE(s.SendData(std::string(1 << 20, 'z')));
  EXPECT_EQ(cap.Count(), 10u + 32u);
  // A larger ack opens fully, a smaller one narrows again.
  s.DispatchMsg(Plain(1, "ack", relay::MarshalAck(1 << 30)));
  EXPECT_TRUE(s.SendData("a"));
  // An ack replaces the acknowledged count rather than only raising it: acknowledging 0 makes
  // everything sent outstanding again, which closes the window.
  s.DispatchMsg(Plain(1, "ack", relay::MarshalAck(0)));
  EXPECT_FALSE(s.SendData("a"));
  // SendClose, then SendData still sends.
  s.DispatchMsg(Plain(1, "ack", relay::MarshalAck(s.bytes_sent())));
  // Everything is acknowledged first, so the window is open; this end's own close does not stop
  // later data from going out.
  s.SendClose(0, "");
  EXPECT_TRUE(s.SendData("after"));
}

TEST(RelayStream, AcknowledgementsEvery32KiB) {
  struct Case {
    int64_t size;
    std::vector<int> acked_at;  // 1-based message numbers
  };
  const std::vector<Case> cases = {
      {100, {328, 656}},
      {32768, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    int64_t total = 0;
    std::vector<int> at;
    // An ack falls due when the running total crosses a multiple of 32768: with 100-byte messages,
    // 328 × 100 = 32800 is the first total past 32768 (327 × 100 = 32700 is not) and 656 × 100 =
    // 65600 the first past 65536; 32768-byte messages make every one due. The loop stops once the
    // expected number is found, or after 700.
    for (int i = 1; i <= 700 && at.size() < c.acked_at.size(); ++i) {
      total += c.size;
      if (relay::AckDue(total, c.size)) at.push_back(i);
    }
    EXPECT_EQ(at, c.acked_at) << c.size;
  }
}

TEST(RelayStream, PlainMessagesByteForByte) {
  Capture cap;
  Stream s(7, "beta", "qsh", true, cap.Func());
  s.SendEOF();
  s.SendResize(120, 40);
  s.SendClose(-1, "a<b");
  ASSERT_EQ(cap.Count(), 3u);
  // Even an eof carries a data field, and the keys appear in the order sid, type, data.
  EXPECT_EQ(relay::MarshalRelayMsg(cap.msgs[0]), R"({"sid":7,"type":"eof","data":"e30="})");
  EXPECT_EQ(*s.DecryptPayload(cap.msgs[1]), R"({"cols":120,"rows":40})");
  EXPECT_EQ(*s.DecryptPayload(cap.msgs[2]), R"({"code":-1,"error":"a\u003cb"})");
  RelayMsg zero;
  zero.type = "ack";
  // With no data and no nonce both keys are left out, while sid is written even when it is zero.
  EXPECT_EQ(relay::MarshalRelayMsg(zero), R"({"sid":0,"type":"ack"})");
}

// Messages are written and read by a short path for plain text; every text
// gives the document writer's bytes and reads back whole, whichever byte
// stands wherever in it (the text is tested eight bytes at a time).
TEST(RelayStream, MessageTextsByteForByte) {
  // 32768 bytes encode to 43692 Base64 characters, so the split at 40000 below puts the special
  // character deep inside a long text.
  const std::string base64 = base::Base64Encode(std::string(32768, '\xa7'));
  std::vector<std::string> texts = {"", "data", base64, base64 + "x", "a b~c"};
  for (std::string c : {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\x7f", "\xc3\xa9"}) {
    // Lengths around multiples of eight put each special character first, last and on both sides
    // of every eight-byte step of the scan.
    for (size_t len : {1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33}) {
      for (size_t at = 0; at < len; ++at) {
        std::string t(len, 'Q');
        t.replace(at, 1, c);
        texts.push_back(t);
      }
    }
    texts.push_back(base64 + c);
    texts.push_back(base64.substr(0, 40000) + c + base64.substr(40000));
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::Message() << "text " << base::Quote(t.substr(0, 40)) << " of " << t.size());
    RelayMsg m;
    // 65535 is the largest value a uint16_t sid holds.
    m.sid = 65535;
    m.type = "data";
    m.nonce = t;
    m.data = t;
    base::Json doc = base::Json::object();
    doc["sid"] = m.sid;
    doc["type"] = m.type;
    // The reference document leaves out an empty nonce, so the writer must omit the nonce key when
    // it is empty, while data stays even when empty.
    if (!t.empty()) doc["nonce"] = t;
    doc["data"] = t;
    const std::string wire = relay::MarshalRelayMsg(m);
    // The relay writer must match the general JSON writer byte for byte.
    EXPECT_EQ(wire, base::Marshal(doc));
    auto back = relay::ParseRelayMsg(wire);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->sid, 65535);
    EXPECT_EQ(back->nonce, t);
    ASSERT_TRUE(back->data && back->data->is_string());
    EXPECT_EQ(back->data->get<std::string>(), t);
  }
}

TEST(RelayStream, ReadingRules) {
  struct Case {
    std::string name;
    RelayMsg msg;
    std::string want_close;  // "code|text"
  };
  // The data is valid Base64 but the payload is not JSON, yet the close still takes effect with
  // code 0 and empty text.
  RelayMsg not_json = Plain(3, "close", "not json");
  RelayMsg null_data;
  null_data.sid = 3;
  null_data.type = "close";
  // Data is present but is JSON null rather than a string.
  null_data.data = base::Json();
  std::vector<Case> cases = {
      {"close payload not JSON", not_json, "0|"},
      {"close with null data", null_data, "0|"},
      {"close with text", Plain(3, "close", R"({"code":1,"error":"x"})"), "1|x"},
  };
  for (auto& c : cases) {
    Capture cap;
    Stream s(3, "beta", "qsh", true, cap.Func());
    std::string got;
    s.OnClose = [&](int64_t code, std::string text) { got = std::to_string(code) + "|" + text; };
    s.DispatchMsg(c.msg);
    EXPECT_EQ(got, c.want_close) << c.name;
    // Every case closes the stream, whether or not its payload could be read.
    EXPECT_TRUE(s.closed());
  }
  // An eof whose payload cannot be read still reaches OnEOF.
  Capture cap;
  Stream s(3, "beta", "qsh", true, cap.Func());
  int eofs = 0;
  s.OnEOF = [&] { ++eofs; };
  RelayMsg eof;
  eof.sid = 3;
  eof.type = "eof";
  // This eof has no data at all.
  s.DispatchMsg(eof);
  EXPECT_EQ(eofs, 1);
}

// A sealed pair of ends over one key.
struct SealedPair {
  Capture a_out, b_out;
  std::shared_ptr<Stream> a, b;
  // Both ends share one random 32-byte key; a is the opening side and b the serving side, and each
  // decryptor is built from that end's own encryptor.
  SealedPair() {
    std::string key = base::RandomBytes(32);
    a = std::make_shared<Stream>(5, "beta", "qsh", true, a_out.Func());
    b = std::make_shared<Stream>(5, "alpha", "qsh", false, b_out.Func());
    auto ea = *e2e::NewRelayEncryptor(key, 5, e2e::RelaySide::kOpening);
    auto eb = *e2e::NewRelayEncryptor(key, 5, e2e::RelaySide::kServing);
    a->SetCrypto(ea, *e2e::NewRelayDecryptor(key, ea));
    b->SetCrypto(eb, *e2e::NewRelayDecryptor(key, eb));
  }
};

TEST(RelayStream, SealedMessagesRefuseReplaysAndShortNonces) {
  relaytest::LogCapture logs;
  SealedPair p;
  std::vector<std::string> got;
  p.b->OnData = [&](std::string d) { got.push_back(d); };
  p.b->Ready();
  p.a->SendData("one");
  ASSERT_EQ(p.a_out.Count(), 1u);
  RelayMsg m = p.a_out.msgs[0];
  // A sealed message leaves data empty and carries a nonce that decodes to 12 bytes.
  EXPECT_FALSE(m.data.has_value());
  EXPECT_EQ(base::Base64URLDecode(m.nonce)->size(), 12u);
  p.b->DispatchMsg(m);
  // The second arrival of the same nonce is refused.
  p.b->DispatchMsg(m);  // replayed
  RelayMsg short_nonce = m;
  // Only the first 8 of the 12 nonce bytes are kept.
  short_nonce.nonce = base::Base64URLEncode(base::Base64URLDecode(m.nonce)->substr(0, 8));
  p.b->DispatchMsg(short_nonce);
  // Our own message reflected back is refused too.
  p.b->SendData("mine");
  // b's own first message reaches b again and is refused, even though the key is the same.
  p.b->DispatchMsg(p.b_out.msgs[0]);
  // Of all those dispatches, only the first copy of "one" is delivered.
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_TRUE(logs.Has("relay: decrypt data error: "));
  // The serving end's nonces carry its side.
  EXPECT_EQ(static_cast<uint8_t>((*base::Base64URLDecode(p.b_out.msgs[0].nonce))[10]), 1);
  EXPECT_EQ(static_cast<uint8_t>((*base::Base64URLDecode(m.nonce))[10]), 0);
  // A sealed message on a plain stream is dropped.
  Capture cap;
  Stream plain(5, "alpha", "qsh", true, cap.Func());
  int n = 0;
  plain.OnData = [&](std::string) { ++n; };
  // The plain stream has no crypto set and the message has no data, so nothing is delivered.
  plain.DispatchMsg(m);
  EXPECT_EQ(n, 0);
}

TEST(RelayStream, HeldBackMessagesStayAheadOfLaterOnes) {
  Capture cap;
  // Built with false, the stream holds messages passed to EnqueueOrDispatch until Ready is called.
  auto s = std::make_shared<Stream>(9, "alpha", "qsh", false, cap.Func());
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> in_ready{false};
  s->OnData = [&](std::string d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(d);
    }
    // Slow delivery of the held-back messages, so the other thread's
    // messages arrive while it runs.
    if (in_ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // These 50 messages arrive before Ready and are held.
  for (int i = 0; i < 50; ++i) s->EnqueueOrDispatch(Plain(9, "data", "b" + std::to_string(i)));
  std::thread sender([&] {
    while (!in_ready.load()) std::this_thread::yield();
    // Spins until the main thread is about to run Ready, then sends 50 more that must queue behind
    // the held ones rather than overtake them.
    for (int i = 0; i < 50; ++i) s->EnqueueOrDispatch(Plain(9, "data", "l" + std::to_string(i)));
  });
  in_ready.store(true);
  // With in_ready set, OnData sleeps 2 ms per held message, stretching the flush to at least 100
  // ms so the sender's messages arrive while it runs.
  s->Ready();
  in_ready.store(false);
  sender.join();
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("b" + std::to_string(i));
  for (int i = 0; i < 50; ++i) want.push_back("l" + std::to_string(i));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, want);
}

TEST(RelayStream, WaitingSenderWakesOnAckAndEnd) {
  Capture cap;
  auto s = std::make_shared<Stream>(1, "beta", "qsh", true, cap.Func());
  // 262144 outstanding bytes equal the 256 KiB limit, so the window is closed and SendDataWait
  // must block.
  ASSERT_TRUE(s->SendData(std::string(262144, 'x')));
  std::atomic<int> result{-1};
  std::thread t([&] { result = s->SendDataWait("more") ? 1 : 0; });
  // Acknowledging all 262144 bytes wakes the waiter, which then sends and returns true.
  s->DispatchMsg(Plain(1, "ack", relay::MarshalAck(262144)));
  t.join();
  EXPECT_EQ(result.load(), 1);
  // 524288 bytes are now sent and 262144 acknowledged, so the window is closed again.
  ASSERT_TRUE(s->SendData(std::string(262144, 'x')));
  std::thread t2([&] { result = s->SendDataWait("more") ? 1 : 0; });
  // Marking the stream closed wakes the waiter, which returns false instead of sending.
  s->MarkClosed();
  t2.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace

// The wait for the answer to an open runs out only when no answer (and no
// end) stopped it, also when the stop came before the timer was armed.
TEST(RelayStream, AnswerTimerRunsOutOnlyWithoutAnAnswer) {
  struct Case {
    const char* name;
    bool stop_before_arming;
    bool stop_after_arming;
    int want_runs;
  };
  const Case cases[] = {
      {"no answer", false, false, 1},
      {"answer after the open was sent", false, true, 0},
      {"answer before the send returned", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Capture cap;
    Stream s(1, "beta", "qsh", true, cap.Func());
    int runs = 0;
    // Stopping before arming ends the wait in advance, so arming afterwards creates no timer at
    // all.
    if (c.stop_before_arming) s.StopAnswerTimer();
    // ArmAnswerTimer takes a factory; the Pending check shows it is called only if the wait has
    // not already ended.
    s.ArmAnswerTimer([&] { return clock.AfterFunc(std::chrono::seconds(10), [&] { runs++; }); });
    EXPECT_EQ(clock.Pending(), c.stop_before_arming ? 0u : 1u);
    if (c.stop_after_arming) s.StopAnswerTimer();
    // Nine seconds fall short of the 10-second timer; two more pass it at 11.
    clock.Advance(std::chrono::seconds(9));
    EXPECT_EQ(runs, 0);
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(runs, c.want_runs);
    // A second arming after the wait ended never starts another.
    s.StopAnswerTimer();
    s.ArmAnswerTimer([&] { return clock.AfterFunc(std::chrono::seconds(1), [&] { runs++; }); });
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(runs, c.want_runs);
  }
}
