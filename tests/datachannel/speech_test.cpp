// Speech over the control channel with the daemon's speech group, fake
// engines and a recording channel.
#include "datachannel/speech_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "datachannel/rtc_channel.h"
#include "test_util.h"

namespace datachannel {
namespace {

using chantest::Msg;
using namespace std::chrono_literals;

// Samples 0, 1, 2, ... as many as the text has characters times a factor.
class FakeTTS : public TTSDCHandler {
 public:
  // per_char scales the output: a text of n characters gives n * per_char samples valued 0, 1, 2
  // and so on.
  explicit FakeTTS(size_t per_char = 1) : per_char_(per_char) {}
  base::Result<std::vector<float>> Generate(const base::Context&, const std::string& text, const std::string& voice,
                                            float speed) override {
    {
      // Each text is recorded before the checks below, so failed requests show up in Texts too;
      // the mutex covers calls from worker threads.
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    }
    if (voice == "../x") return base::Error("invalid voice name");
    // A request whose text strips down to nothing lands here, and this message becomes the failure
    // reply's detail.
    if (text.empty()) return base::Error("empty tokenization (text=\"\")");
    std::vector<float> out(text.size() * per_char_);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i);
    return out;
  }
  int SampleRate() override { return 24000; }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  size_t per_char_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// Answers "heard <n>" for n samples; fails on a clip of 13 samples.
class FakeSTT : public STTDCHandler {
 public:
  int SampleRate() override { return 16000; }
  // Clips are recorded under the mutex before any outcome, including failures.
  base::Result<std::string> Transcribe(const std::vector<float>& samples) override {
    {
      std::lock_guard lock(mu_);
      clips_.push_back(samples);
    }
    if (samples.size() == 13) return base::Error("stt: process: whisper_full returned 3");
    // This reply is treated as non-speech, so UploadAnswers expects a bare ok with no text.
    if (samples.size() == 7) return std::string(" Thank you. ");
    // The padding spaces are trimmed by the caller; replies and submissions carry "heard n
    // samples".
    return " heard " + std::to_string(samples.size()) + " samples";
  }
  std::vector<std::vector<float>> Clips() {
    std::lock_guard lock(mu_);
    return clips_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<float>> clips_;
};

// Raw float bytes in host order, four per sample, as the audio frames carry them.
std::string Floats(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A four-byte header whose first byte holds the flags (1 ends the utterance, 0 continues it) and
// whose other three bytes are filler. The samples follow, then `extra` trailing bytes that make no
// whole sample.
std::string Upload(uint8_t flags, const std::vector<float>& samples, std::string extra = "") {
  return std::string(1, static_cast<char>(flags)) + std::string(3, '\x55') + Floats(samples) + extra;
}

class SpeechTest : public ::testing::Test {
 protected:
  // If PATH was unset, old_path_ stays empty and TearDown leaves /nonexistent in place.
  void SetUp() override {
    // No summariser program: the stripped text is spoken.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", "/nonexistent", 1);
  }
  // The handler and what it started end before PATH comes back: they may
  // still be looking for programs.
  void TearDown() override {
    if (h) {
      rtc->CloseChannel(*dc);
      h->WaitWorkerDone();
      // The group is owned by the handler, so the raw pointer is cleared before the handler is
      // released.
      group = nullptr;
      h.reset();
    }
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }
  // Leaving out TTS gives "no-synth" refusals, and leaving out STT gives "unavailable" upload
  // replies. Managers are set before InstallOps and the open, so the speech group sees them from
  // the first frame.
  void Make(bool with_tts = true, bool with_stt = true, size_t per_char = 1) {
    ControlHandler::Options o;
    o.sessions = std::make_shared<chantest::FakeSessions>();
    o.client_id = "c1";
    o.dc = WrapDataChannel(dc);
    o.clock = &clock;
    h = ControlHandler::New(std::move(o));
    if (with_tts) h->TTSMgr = tts = std::make_shared<FakeTTS>(per_char);
    if (with_stt) h->STTMgr = stt = std::make_shared<FakeSTT>();
    ControlOpsFactories f;
    // The speech group's submit hooks report a session as existing only if it is in `live`, and
    // record "sid text" for each submission. They signal `submitted_cv` so tests can wait for
    // them.
    f.speech = [this](ControlHandler& handler) {
      SpeechSubmit submit;
      submit.exists = [this](uint16_t sid) { return live.count(sid) > 0; };
      submit.submit = [this](uint16_t sid, const std::string& text) {
        std::lock_guard lock(mu);
        submitted.push_back(std::to_string(sid) + " " + text);
        submitted_cv.notify_all();
      };
      auto g = std::make_unique<SpeechGroup>(handler, submit);
      group = g.get();
      return g;
    };
    h->InstallOps(f);
    rtc->Open(*dc);
  }
  void Deliver(std::string_view m) { rtc->Deliver(*dc, m); }
  // Waits for at least n messages and returns all sent so far. On timeout it records a failure but
  // still returns fewer, so callers that index should check the size.
  std::vector<testsupport::FakeRtc::Message> WaitSent(size_t n) {
    EXPECT_TRUE(rtc->WaitForSent(*dc, n)) << "waiting for " << n << " messages";
    return rtc->Sent(*dc);
  }

  chantest::LogCapture logs;
  std::shared_ptr<testsupport::FakeRtc> rtc = testsupport::FakeRtc::Make();
  std::shared_ptr<rtc::DataChannel> dc = rtc->NewChannel("control");
  base::FakeClock clock;
  // What the speech group's submit reaches: declared before the handler, so
  // it outlives it.
  std::set<uint16_t> live = {5, 6};
  std::mutex mu;
  std::vector<std::string> submitted;
  std::condition_variable submitted_cv;
  std::shared_ptr<FakeTTS> tts;
  std::shared_ptr<FakeSTT> stt;
  std::shared_ptr<ControlHandler> h;
  SpeechGroup* group = nullptr;
  std::optional<std::string> old_path_;
};

// AudioPieces puts the 4-byte id before the floats and cuts the result into pieces of at most
// 49152 bytes. 12287 samples give 4 + 49148 = 49152 bytes in one piece, flag 0. 12288 samples give
// 49156 bytes, split as 49152 (flag 1) and 4 (flag 2). 30000 samples give 120004 bytes: 49152,
// 49152 and 21700, flagged 1, 3 and 2. With no samples only the id is sent.
TEST(AudioPieces, FramingTable) {
  struct Case {
    size_t samples;
    std::vector<std::pair<int, size_t>> pieces;  // flags, bytes
  };
  const Case cases[] = {
      {0, {{0, 4}}},
      {12287, {{0, 49152}}},
      {12288, {{1, 49152}, {2, 4}}},
      {30000, {{1, 49152}, {3, 49152}, {2, 21700}}},
  };
  for (const auto& c : cases) {
    std::vector<float> s(c.samples);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) * 0.5f;
    auto pieces = AudioPieces(7, s);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.samples;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].flags, c.pieces[i].first) << c.samples << " piece " << i;
      EXPECT_EQ(pieces[i].payload.size(), c.pieces[i].second) << c.samples << " piece " << i;
      joined += pieces[i].payload;
    }
    EXPECT_EQ(joined, std::string("\x07\x00\x00\x00", 4) + Floats(s));
  }
}

// The dropped column covers stock phrases, bracketed or parenthesised tags, dash-wrapped words,
// very short or repeated-letter strings, blanks and bare punctuation. Short real answers such as
// "yes" and "a1b" are kept.
TEST(Hallucination, Table) {
  for (const char* dropped : {"Thank you.", "[Music]", "- okay -", "ab", "\u00e9\u00e9\u00e9", "", "  ", "(Applause)",
                              "...", "Bye!"}) {
    EXPECT_TRUE(IsWhisperHallucination(dropped)) << dropped;
  }
  for (const char* kept : {"yes", "thank you very much", "hi Anna", "Run the tests.", "a1b"}) {
    EXPECT_FALSE(IsWhisperHallucination(kept)) << kept;
  }
}

TEST_F(SpeechTest, RequestGetsAcknowledgementHeaderAndFrames) {
  // 15000 samples take 60004 bytes with the id, split into 49152 and 10852.
  Make(true, true, 1000);  // 15 characters -> 15,000 samples: two frames
  Deliver(Msg(0x75, 9, 0, R"({"reqId":7,"text":"**All tests pass.**","voice":"","speed":0})"));
  auto sent = WaitSent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].data[0], 0x76);
  // The first 0x76 is an acknowledgement with rate and count zero; the second is the real header.
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"reqId":7,"sampleRate":0,"samples":0})");
  EXPECT_EQ(sent[1].data[0], 0x76);
  EXPECT_EQ(chantest::SentPayload(sent[1]), R"({"reqId":7,"sampleRate":24000,"samples":15000})");
  EXPECT_EQ(tts->Texts(), std::vector<std::string>{"All tests pass."});  // markdown stripped
  std::string body;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(sent[i].data[0], 0x77);
    // Frames carry session 0 even though the request came on session 9.
    EXPECT_EQ(sent[i].data[1] << 8 | sent[i].data[2], 0);
    EXPECT_EQ(sent[i].data[3], i == 2 ? 1 : 2);
    body += chantest::SentPayload(sent[i]);
  }
  std::vector<float> want(15000);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<float>(i);
  // The body starts with the request id 7 as four bytes, then the samples.
  EXPECT_EQ(body, std::string("\x07\x00\x00\x00", 4) + Floats(want));
}

TEST_F(SpeechTest, RefusalsAndBadRequests) {
  Make();
  // Non-JSON gets only a log line and no reply, so the two messages waited for both belong to
  // reqId 3.
  Deliver(Msg(0x75, 0, 0, "not json"));
  Deliver(Msg(0x75, 0, 0, R"({"reqId":3,"text":"  "})"));
  auto sent = WaitSent(2);
  ASSERT_TRUE(logs.WaitFor("tts: invalid request from c1: "));
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"reqId":3,"sampleRate":0,"samples":0})");
  EXPECT_EQ(sent[1].data[0], 0x78);
  // Whitespace-only text is acknowledged and then fails in the synthesiser, whose error text
  // becomes the detail.
  EXPECT_EQ(chantest::SentPayload(sent[1]), R"J({"reqId":3,"reason":"failed","detail":"empty tokenization (text=\"\")"})J");
  EXPECT_TRUE(logs.WaitFor("tts: generate for c1 failed: empty tokenization"));

  Deliver(Msg(0x75, 0, 0, R"({"reqId":4,"text":"hi","voice":"../x"})"));
  // The bad voice adds its own acknowledgement and failure, as messages 2 and 3.
  sent = WaitSent(4);
  EXPECT_EQ(chantest::SentPayload(sent[3]), R"({"reqId":4,"reason":"failed","detail":"invalid voice name"})");
}

TEST_F(SpeechTest, NoSynthesiser) {
  Make(false, false);
  Deliver(Msg(0x75, 0, 0, R"({"reqId":9,"text":"hello"})"));
  // Without a synthesiser the request is refused at once, with no acknowledgement first.
  auto sent = WaitSent(1);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"reqId":9,"reason":"no-synth"})");
}

TEST_F(SpeechTest, BroadcastsAndConcurrentRequestsStayWhole) {
  Make(true, true, 2000);  // 15 characters -> 30,000 samples: three frames each
  // An empty push sends nothing at all; the two-sample push then sends a header with reqId 0 and
  // one frame flagged 0 whose id prefix is zero.
  h->PushTTS({}, 24000);   // nothing
  h->PushTTS({0.5f, 0.25f}, 24000);
  auto sent = WaitSent(2);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"reqId":0,"sampleRate":24000,"samples":2})");
  EXPECT_EQ(sent[1].data[3], 0);
  EXPECT_EQ(chantest::SentPayload(sent[1]), std::string(4, '\0') + Floats({0.5f, 0.25f}));

  Deliver(Msg(0x75, 0, 0, R"({"reqId":1,"text":"All tests pass."})"));
  Deliver(Msg(0x75, 0, 0, R"({"reqId":2,"text":"All tests pass."})"));
  // The push runs on another thread while both requests may still be in flight, so frames from
  // different sources could interleave.
  std::thread pusher([&] { h->PushTTS(std::vector<float>(30000, 1.0f), 24000); });
  pusher.join();
  // 2 acknowledgements + 3 audio headers + 9 frames.
  sent = WaitSent(2 + 14);
  // After each real header, its three frames follow at once.
  for (size_t i = 2; i < sent.size(); ++i) {
    if (sent[i].data[0] != 0x76) continue;
    auto header = base::ParseJSON(chantest::SentPayload(sent[i]));
    ASSERT_TRUE(header.ok());
    // A zero sample rate marks an acknowledgement, which has no frames after it.
    if (base::GetInt(*header, "sampleRate") == 0) continue;
    ASSERT_LT(i + 3, sent.size());
    uint32_t req = static_cast<uint32_t>(base::GetInt(*header, "reqId"));
    for (size_t k = 1; k <= 3; ++k) {
      ASSERT_EQ(sent[i + k].data[0], 0x77) << "message " << i + k;
      // 30000 samples make three frames flagged 1, 3 and 2, as in the framing table.
      EXPECT_EQ(sent[i + k].data[3], k == 1 ? 1 : (k == 2 ? 3 : 2));
    }
    std::string first = chantest::SentPayload(sent[i + 1]);
    uint32_t in_body;
    std::memcpy(&in_body, first.data(), 4);
    // The first frame's id matching its header shows that no other stream's frames got in between.
    EXPECT_EQ(in_body, req);
  }
}

// Session 5 collects 1, 2, 3 (the trailing three bytes are dropped) and then 4. The three-byte
// frame is shorter than the header and adds nothing. The empty end mark then gives 4 samples.
// Session 6 collects 9 and ends with 8. Replies may come in either order, so they are compared as
// sets keyed by the session in bytes 1 and 2.
TEST_F(SpeechTest, UploadsAreTranscribedPerSession) {
  Make();
  // 4 + 4k + 3 bytes give k samples; 3 bytes are dropped.
  Deliver(Msg(0x79, 5, 0, Upload(0, {1, 2, 3}, "xyz")));
  Deliver(Msg(0x79, 6, 0, Upload(0, {9})));
  Deliver(Msg(0x79, 5, 0, std::string("\x01\x00\x00", 3)));
  Deliver(Msg(0x79, 5, 0, Upload(0, {4})));
  Deliver(Msg(0x79, 6, 0, Upload(1, {8})));
  Deliver(Msg(0x79, 5, 0, Upload(1, {})));
  auto sent = WaitSent(2);
  std::set<std::string> replies;
  for (const auto& m : sent) {
    EXPECT_EQ(m.data[0], 0x7a);
    replies.insert(std::to_string(m.data[1] << 8 | m.data[2]) + " " + chantest::SentPayload(m));
  }
  EXPECT_EQ(replies, (std::set<std::string>{R"(5 {"ok":true,"text":"heard 4 samples"})",
                                            R"(6 {"ok":true,"text":"heard 2 samples"})"}));
  auto clips = stt->Clips();
  std::set<std::vector<float>> got(clips.begin(), clips.end());
  EXPECT_EQ(got, (std::set<std::vector<float>>{{1, 2, 3, 4}, {9, 8}}));
  std::unique_lock lock(mu);
  // Submission can happen after the reply is sent, so the test waits on the condition variable
  // instead of reading at once.
  ASSERT_TRUE(submitted_cv.wait_for(lock, 30s, [&] { return submitted.size() >= 2; }));
  std::set<std::string> subs(submitted.begin(), submitted.end());
  EXPECT_EQ(subs, (std::set<std::string>{"5 heard 4 samples", "6 heard 2 samples"}));
}

TEST_F(SpeechTest, UploadAnswers) {
  Make();
  struct Case {
    uint16_t session;
    std::vector<float> samples;
    std::string reply;
  };
  const Case cases[] = {
      {5, {}, R"({"ok":true})"},                                  // an end mark alone
      {9, {1, 2}, R"({"ok":false,"reason":"no-session"})"},       // the session is gone
      {5, std::vector<float>(13, 0.f), R"({"ok":false,"reason":"transcribe-failed"})"},
      {6, std::vector<float>(7, 0.f), R"({"ok":true})"},          // non-speech
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Deliver(Msg(0x79, c.session, 0, Upload(1, c.samples)));
    auto sent = WaitSent(++n);
    EXPECT_EQ(sent.back().data[1] << 8 | sent.back().data[2], c.session);
    EXPECT_EQ(chantest::SentPayload(sent.back()), c.reply);
  }
  EXPECT_TRUE(logs.WaitFor("audio-up: session 5 transcribe: stt: process: whisper_full returned 3"));
  EXPECT_TRUE(logs.WaitFor("audio-up: session 6 dropped as non-speech: \"Thank you.\""));
  std::lock_guard lock(mu);
  // None of the four cases yields text, so nothing reaches submit.
  EXPECT_TRUE(submitted.empty());
}

TEST_F(SpeechTest, UtteranceOverTheCapIsDropped) {
  Make();
  // One minute at 16000 Hz is 960000 samples; five frames reach exactly 4800000, which is still
  // within the cap.
  std::vector<float> minute(16000 * 60, 0.1f);
  std::string frame = Upload(0, minute);
  for (int i = 0; i < 5; ++i) group->HandleAudioUp(5, frame);  // exactly 5 minutes: kept
  EXPECT_TRUE(rtc->Sent(*dc).empty());
  // The first sample past the cap gets an immediate failure reply, before any end mark.
  group->HandleAudioUp(5, Upload(0, {0.1f}));  // one more sample: over
  auto sent = WaitSent(1);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"ok":false,"reason":"transcribe-failed"})");
  EXPECT_TRUE(logs.WaitFor("audio-up: session 5 utterance dropped"));
  // The rest of the dropped utterance, its end mark included, produces no reply.
  group->HandleAudioUp(5, Upload(1, {0.2f}));  // its end mark: nothing more
  // A new utterance works again.
  group->HandleAudioUp(5, Upload(1, {0.3f, 0.4f, 0.5f}));
  sent = WaitSent(2);
  EXPECT_EQ(chantest::SentPayload(sent[1]), R"({"ok":true,"text":"heard 3 samples"})");
  // The over-long utterance never reached the transcriber; only the 3-sample one did.
  EXPECT_EQ(stt->Clips().size(), 1u);
}

TEST_F(SpeechTest, WithoutTranscriberNothingIsKept) {
  Make(true, false);
  Deliver(Msg(0x79, 5, 0, Upload(0, {1, 2})));
  Deliver(Msg(0x79, 5, 0, Upload(1, {3})));
  auto sent = WaitSent(1);
  // Without a transcriber the upload is answered with "unavailable".
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"ok":false,"reason":"unavailable"})");
}

}  // namespace
}  // namespace datachannel
