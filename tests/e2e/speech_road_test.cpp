// Speech from a client's side: the daemon with a speech bundle (the stand-in
// Kokoro model, a voice, ONNX Runtime, espeak-ng, a whisper library and its
// tiny model), an aiortc client on the control and terminal channels, and
// the real Claude Code as summariser and chat agent against the stand-in
// model service (all inside a loopback-only namespace).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/speech.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "chat_device.h"
#include "support/agents.h"
#include "support/host_process.h"
#include "support/scoped_env.h"
#include "tts/synth.h"
#include "tts/synth_slot.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace roadtest;

// Both paths come from build-time macros: the fetched speech bundle and the test fixtures. SetUp
// checks that every file it needs under them exists.
const std::string kSpeechDir = QV_SPEECH_DIR;
const std::string kFixtures = QV_SPEECH_FIXTURES;

// This one library path goes to the daemon as TTS_ORT_LIB and to the test's own synthesiser, so
// both load the same runtime.
std::string OrtLib() { return kSpeechDir + "/onnxruntime/libonnxruntime.so.1"; }

// A voice whose value (r, c) is r + c/1000.
std::string Voice() {
  // The voice has 510 rows of 256 four-byte floats, 522,240 bytes in all. memcpy stores each float
  // in host byte order. For example, row 2, column 5 holds 2.005 at byte offset (2*256+5)*4 =
  // 2068.
  std::string out(510 * 256 * 4, '\0');
  for (size_t r = 0; r < 510; ++r) {
    for (size_t c = 0; c < 256; ++c) {
      float v = static_cast<float>(r) + static_cast<float>(c) / 1000.0f;
      std::memcpy(&out[(r * 256 + c) * 4], &v, 4);
    }
  }
  return out;
}

// Copies the raw host-order floats, 4 bytes each, so three samples give 12 bytes. This is the same
// layout the daemon's audio frames are compared against.
std::string Bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// One audio message as a client gets it: the header and the 0x77 frames.
struct Audio {
  base::Json header;
  // Filled from byte 4 onward of every frame, in arrival order.
  std::string body;  // the frames' payloads joined: request id, then samples
  // Holds one flag byte per frame (byte 3 of the frame), in arrival order.
  std::vector<int> flags;
};

// Reads bytes 1 and 2 as a big-endian session id. For example, 0x01 and 0x02 give 258. The message
// must hold at least three bytes.
uint16_t SessionOf(const std::string& m) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
}

bool IsControl(const base::Json& e, uint8_t type) {
  return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
}

// Skips the 4-byte frame header and parses the rest as JSON. On a parse failure it returns a
// default Json instead of failing the test.
base::Json Payload(const base::Json& e) {
  auto j = base::ParseJSON(testsupport::AiortcPeer::Data(e).substr(4));
  return j.ok() ? *j : base::Json();
}

// SetUp checks the prerequisites and lays out the bundle. Each test then calls StartStandin before
// StartDaemon, because StartDaemon reads standin_'s port and portal_'s URL.
class SpeechRoad : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed after every other member.
  testsupport::TempDir tmp_{"qv-speech-road"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "project");
    for (const auto& p : {OrtLib(), kFixtures + "/kokoro/kokoro_sig.onnx", kFixtures + "/whisper/en.bin",
                          std::string(QV_WHISPER_STANDIN)}) {
      // Each missing prerequisite overwrites skip_, so the message names the last one found. The
      // agent check runs only when nothing else is missing.
      if (!fs::exists(p)) skip_ = p + " is missing (scripts/fetch-speech, the speech fixtures)";
    }
    if (base::LookPath("espeak-ng").empty()) skip_ = "espeak-ng is not installed";
    if (skip_.empty()) skip_ = testsupport::AgentsUnavailable();
    // An early return leaves synth_ null and pid_ at -1. Every test checks skip_ before touching
    // either.
    if (!skip_.empty()) return;
    // The bundle the daemon finds under its runtime folder.
    rt_ = root_ / "rt";
    // This is the layout the daemon searches under QUORVANE_RUNTIME_DIR. The test that removes
    // rt_/stt relies on exactly this tree.
    fs::create_directories(rt_ / "tts" / "kokoro" / "voices");
    fs::create_directories(rt_ / "stt" / "models");
    fs::copy_file(kFixtures + "/kokoro/kokoro_sig.onnx", rt_ / "tts" / "kokoro" / "model.onnx");
    std::ofstream(rt_ / "tts" / "kokoro" / "voices" / "bm_lewis.bin", std::ios::binary) << Voice();
    fs::copy_file(kFixtures + "/whisper/en.bin", rt_ / "stt" / "models" / "ggml-tiny.en.bin");
    // The test's own synthesiser over the same files.
    ort_env_.emplace("TTS_ORT_LIB", OrtLib());
    // Reads the same model and voice as the daemon, so the test can compute the expected samples
    // locally and compare them byte for byte.
    synth_ = std::make_unique<tts::Synth>((rt_ / "tts" / "kokoro").string());
  }
  void TearDown() override {
    if (pid_ > 0) {
      // Kills the daemon's whole process group. KillProcessesUnder then catches anything else
      // still running under the temp tree.
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
    testsupport::KillProcessesUnder(root_.string());
    synth_.reset();
    standin_.reset();
  }
  void StartStandin() {
    // Each turn is keyed by its "when" text, and the reply arrives in the listed chunks. "Hello
    // wor" / "ld. How" / " are you?" splits words and sentences across chunks. The read-aloud test
    // therefore only passes if the reply is reassembled and then cut at the sentence ends, "Hello
    // world." and "How are you?".
    const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "All tests pass", "replies": [{"text": ["Tests ", "pass now."]}]},
      {"when": "say hello", "replies": [{"text": ["Hello wor", "ld. How", " are you?"]}]},
      {"when": "Run the tests", "replies": [{"text": ["Running."]}]}]})");
    auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(*standin);
    // PrepareAgentHome returns a falsy value on success, which is why this is ASSERT_FALSE.
    ASSERT_FALSE(testsupport::PrepareAgentHome((root_ / "home").string(), standin_->port()));
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  // The daemon with the bundle; `whisper_lib` is the library it transcribes
  // with. Its standard error goes to daemon.log.
  void StartDaemon(const std::string& whisper_lib, const std::vector<std::string>& over = {}) {
    // QV_WHISPER_SEGMENTS carries a leading space. The dictation test expects "Run the tests."
    // back without it.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "SHELL=/bin/sh",
                                    "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                    "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host",
                                    "QUORVANE_RUNTIME_DIR=" + rt_.string(), "TTS_ORT_LIB=" + OrtLib(),
                                    "STT_WHISPER_LIB=" + whisper_lib, "QV_WHISPER_SEGMENTS= Run the tests."};
    for (auto& e : testsupport::AgentEnv(standin_->port())) env.push_back(e);
    // Entries of `over` replace those of the same name.
    for (const auto& o : over) {
      // The name keeps its '=', so overriding "PATH=..." removes "PATH=..." but not "PATHX=...".
      // Every entry of `over` must contain '='. Without one, find gives npos, npos + 1 is 0, the
      // name is empty, and every entry matches.
      const std::string name = o.substr(0, o.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return base::HasPrefix(e, name); });
      env.push_back(o);
    }
    pid_ = testsupport::StartRoadHost("chat-host", env, LogPath());
    ASSERT_GT(pid_, 0);
    // The host-caps line is the readiness signal; tests open clients only after it.
    ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 60s) {
    return testsupport::WaitLog(LogPath(), text, limit);
  }
  // Gives the offset of the first occurrence in the log as it stands now, or npos. Tests use it to
  // check that log lines come in order.
  size_t At(const std::string& text) { return Log().find(text); }
  // The speak command from a shell of the same user.
  std::pair<int, std::string> Speak(const std::string& args, const std::string& env = "") {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", env + " \"$Q\" speak " + args};
    opts.env = std::vector<std::string>{"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin",
                                        "Q=" + std::string(QV_BIN_DIR) + "/quorvane-host"};
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, 120s);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {-1, ""};
    return {r->exit_code, r->err};
  }
  // The next audio message (header with samples, then its frames).
  std::optional<Audio> NextAudio(testsupport::AiortcPeer& peer, uint32_t req) {
    // Only a 0x76 with this reqId and a positive sampleRate counts as the header. The immediate
    // ack, which has sampleRate 0, is skipped. Broadcasts carry reqId 0.
    auto h = peer.Wait("message", [req](const base::Json& e) {
      if (!IsControl(e, 0x76)) return false;
      auto j = Payload(e);
      return j.value("reqId", -1) == static_cast<int64_t>(req) && j.value("sampleRate", 0) > 0;
    }, 120s);
    if (!h) return std::nullopt;
    Audio a;
    a.header = Payload(*h);
    // Collects 0x77 frames until one has flag 0 or 2. In the pause case the flags run 1, 3…, 2, so
    // a single-frame message ends on 0. A 30 s gap before any frame gives nullopt.
    for (;;) {
      auto f = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x77); }, 30s);
      if (!f) return std::nullopt;
      const std::string d = testsupport::AiortcPeer::Data(*f);
      a.flags.push_back(static_cast<uint8_t>(d[3]));
      a.body += d.substr(4);
      if (d[3] == 0 || d[3] == 2) return a;
    }
  }
  // What the daemon's speak function gives for text, computed here.
  std::vector<float> Spoken(const std::string& text) {
    // Runs the daemon's own app::BroadcastSpeech over a fresh slot on synth_, with an empty voice.
    // The callback overwrites `out`, so only the last batch it receives is returned.
    tts::SynthSlot slot(synth_.get());
    std::vector<float> out;
    auto err = app::BroadcastSpeech(base::Context{}, slot,
                                    [&](const std::vector<float>& s, int) { out = s; }, text, "");
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  std::string ReqBody(uint32_t req, const std::vector<float>& samples) {
    // Puts the request id first, little-endian, followed by the samples. For example, 7 gives
    // "\x07\x00\x00\x00", the prefix the answer check expects.
    std::string id(4, '\0');
    for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((req >> (8 * i)) & 0xff);
    return id + Bytes(samples);
  }
  // Waits until the stand-in has had a model request holding `text`.
  bool StandinHeard(const std::string& text) {
    // Polls up to 1200 × 50 ms = 60 s. It matches on the /v1/messages path and a substring of the
    // whole dumped request.
    for (int i = 0; i < 1200; ++i) {
      for (auto& r : standin_->Requests()) {
        if (r.value("path", "") == "/v1/messages" && r.dump().find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root_, rt_;
  std::string skip_;
  // -1 means no daemon is running, so TearDown kills nothing.
  pid_t pid_ = -1;
  std::optional<testsupport::ScopedEnv> ort_env_;
  std::unique_ptr<tts::Synth> synth_;
  std::unique_ptr<testsupport::ModelStandin> standin_;
  std::unique_ptr<devportal::Server> portal_;
};

TEST_F(SpeechRoad, SpokenAnswersAndBroadcasts) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  StartStandin();
  StartDaemon(QV_WHISPER_STANDIN);
  ChatDevice dev(*portal_, "phone");
  ASSERT_TRUE(dev.open()) << Log();
  auto& peer = dev.peer();

  // Both engines are up and the clients are told.
  auto caps = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x47); }, 30s);
  ASSERT_TRUE(caps) << Log();
  const std::string caps_text = testsupport::AiortcPeer::Data(*caps).substr(4);
  EXPECT_NE(caps_text.find(R"("stt":true)"), std::string::npos) << caps_text;
  EXPECT_NE(caps_text.find(R"("tts":true)"), std::string::npos) << caps_text;
  // Waits for the last warmup line first. The loop then requires each listed line to appear before
  // the next one.
  ASSERT_TRUE(WaitLog("warmup: total round-trip ")) << Log();
  const std::vector<std::string> order = {"tts: bundle " + (rt_ / "tts").string(), "stt: bundle ",
                                          "warmup: tts synthesized ", " @ 24000 Hz) in ", "warmup: stt in ",
                                          " match=false ", "warmup: total round-trip "};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_NE(At(order[i]), std::string::npos) << order[i] << "\n" << Log();
    EXPECT_LT(At(order[i]), At(order[i + 1])) << order[i] << " / " << order[i + 1] << "\n" << Log();
  }
  EXPECT_EQ(At("not part of this build (tts"), std::string::npos);
  EXPECT_EQ(At("not part of this build (stt"), std::string::npos);

  // A spoken answer, shortened by Claude Code with haiku.
  dev.Control(0x75, 0, R"({"reqId":7,"text":"**All tests pass.**","voice":"","speed":0,"context":[{"role":"user","text":"Fix it"}]})");
  auto ack = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x76); }, 30s);
  ASSERT_TRUE(ack) << Log();
  // The ack arrives before any audio and has a zero sample rate and count.
  EXPECT_EQ(testsupport::AiortcPeer::Data(*ack).substr(4), R"({"reqId":7,"sampleRate":0,"samples":0})");
  auto answer = NextAudio(peer, 7);
  ASSERT_TRUE(answer) << Log();
  // Uses speed 0 and an empty voice, as in the request. The header's sample count must equal
  // want.size(), and the body must match byte for byte.
  const std::vector<float> want = *synth_->Generate({}, "Tests pass now.", "", 0);
  EXPECT_EQ(base::Marshal(answer->header),
            R"({"reqId":7,"sampleRate":24000,"samples":)" + std::to_string(want.size()) + "}");
  ASSERT_GE(answer->body.size(), 4u);
  EXPECT_EQ(answer->body.substr(0, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_TRUE(answer->body == ReqBody(7, want)) << answer->body.size() << " bytes, want " << 4 + 4 * want.size();

  // A voice name that is no file name.
  dev.Control(0x75, 0, R"({"reqId":8,"text":"hi","voice":"../x","speed":0})");
  auto refused = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x78); }, 60s);
  ASSERT_TRUE(refused) << Log();
  auto r = Payload(*refused);
  EXPECT_EQ(r.value("reqId", 0), 8);
  EXPECT_EQ(r.value("reason", ""), "failed");
  EXPECT_NE(r.value("detail", "").find("invalid voice name"), std::string::npos) << r.dump();

  // The speak command: one broadcast to every client.
  auto [code, err] = Speak("hello");
  EXPECT_EQ(code, 0) << err;
  // Broadcast audio uses reqId 0.
  auto hello = NextAudio(peer, 0);
  ASSERT_TRUE(hello) << Log();
  EXPECT_TRUE(hello->body == ReqBody(0, Spoken("hello")));
  // The session name ' build ' arrives trimmed and prefixed, giving "build: hello". The next check
  // confirms the prefix changed the audio.
  auto named = Speak("hello", "QUORVANE_SESSION_NAME=' build '");
  EXPECT_EQ(named.first, 0) << named.second;
  auto build = NextAudio(peer, 0);
  ASSERT_TRUE(build) << Log();
  EXPECT_TRUE(build->body == ReqBody(0, Spoken("build: hello")));
  EXPECT_FALSE(build->body == hello->body);

  // A pause between two sentences: 2 s of silence, many frames.
  auto paused = Speak("\"One. <break time='2s'/> Two.\"");
  EXPECT_EQ(paused.first, 0) << paused.second;
  auto pause = NextAudio(peer, 0);
  ASSERT_TRUE(pause) << Log();
  // At 24000 Hz, 2 s is 48000 zero samples between the two sentences. Each sentence is synthesised
  // at speed 1, not 0.
  std::vector<float> one = *synth_->Generate({}, "One.", "", 1), two = *synth_->Generate({}, "Two.", "", 1);
  std::vector<float> joined = one;
  joined.insert(joined.end(), 48000, 0.0f);
  joined.insert(joined.end(), two.begin(), two.end());
  EXPECT_TRUE(pause->body == ReqBody(0, joined)) << pause->body.size();
  // A pause this long must span at least three frames: flag 1 on the first, 2 on the last and 3 on
  // every one between.
  ASSERT_GE(pause->flags.size(), 3u);
  EXPECT_EQ(pause->flags.front(), 1);
  EXPECT_EQ(pause->flags.back(), 2);
  for (size_t i = 1; i + 1 < pause->flags.size(); ++i) EXPECT_EQ(pause->flags[i], 3);
}

TEST_F(SpeechRoad, ChatRepliesReadAloudAndDictation) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  StartStandin();
  StartDaemon(QV_WHISPER_STANDIN);
  ChatDevice dev(*portal_, "phone");
  ASSERT_TRUE(dev.open()) << Log();
  auto& peer = dev.peer();
  // Creates a chat session running the agent; a sid of 0 means creation failed.
  auto [sid, key] = dev.Create({{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false},
                                {"permissionMode", "full-auto"}, {"cwd", (root_ / "project").string()}});
  ASSERT_NE(sid, 0) << Log();
  dev.Attach(sid);
  // Settings change live once the agent runs.
  ASSERT_TRUE(WaitLog("session " + std::to_string(sid) + ": persistent claude process started")) << Log();

  // Spoken replies off: the reply is silent (the next audio is a broadcast
  // of the speak command's).
  dev.Terminal(0x0c, sid, R"({"text":"say hello","clock":1})");
  dev.UntilType("done", 120s);
  dev.UntilType("ready", 60s);
  // If the "say hello" reply had been spoken, its audio would come before the marker's. Getting
  // the marker's audio first shows the reply stayed silent.
  EXPECT_EQ(Speak("marker").first, 0);
  auto marker = NextAudio(peer, 0);
  ASSERT_TRUE(marker) << Log();
  EXPECT_TRUE(marker->body == ReqBody(0, Spoken("marker")));

  // Spoken replies on: the reply is read aloud sentence by sentence.
  dev.Control(0x14, sid, R"({"speak":true})");
  // Waits for the session's echo with speak true before sending the next prompt.
  ASSERT_TRUE(peer.Wait("message", [sid](const base::Json& e) {
    return IsControl(e, 0x14) && SessionOf(testsupport::AiortcPeer::Data(e)) == sid &&
           Payload(e).value("speak", false);
  }, 60s)) << Log();
  // "say hello again" contains "say hello", so the same scripted reply is streamed again.
  dev.Terminal(0x0c, sid, R"({"text":"say hello again","clock":2})");
  dev.UntilType("done", 120s);
  dev.UntilType("ready", 60s);
  auto first = NextAudio(peer, 0);
  ASSERT_TRUE(first) << Log();
  EXPECT_TRUE(first->body == ReqBody(0, Spoken("Hello world.")));
  auto second = NextAudio(peer, 0);
  ASSERT_TRUE(second) << Log();
  EXPECT_TRUE(second->body == ReqBody(0, Spoken("How are you?")));
  EXPECT_FALSE(first->body == second->body);

  // Dictation: 16,000 samples in three frames, the last one marked.
  auto frame = [](uint8_t flags, size_t n) {
    std::string p(4 + 4 * n, '\0');
    p[0] = static_cast<char>(flags);
    return p;
  };
  dev.Control(0x79, sid, frame(0, 6000));
  dev.Control(0x79, sid, frame(0, 6000));
  dev.Control(0x79, sid, frame(1, 4000));
  auto said = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x7a); }, 60s);
  ASSERT_TRUE(said) << Log();
  EXPECT_EQ(SessionOf(testsupport::AiortcPeer::Data(*said)), sid);
  // The transcript is the QV_WHISPER_SEGMENTS text without its leading space.
  EXPECT_EQ(testsupport::AiortcPeer::Data(*said).substr(4), R"({"ok":true,"text":"Run the tests."})");
  auto prompt = dev.UntilType("prompt", 60s);
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(prompt.back().value("text", ""), "Run the tests.") << base::Marshal(prompt);
  auto line = dev.UntilType("input_line", 60s);
  ASSERT_FALSE(line.empty());
  // Clock 3 follows the two typed prompts, which used clocks 1 and 2.
  EXPECT_EQ(line.back().value("clock", 0), 3) << base::Marshal(line);
  EXPECT_TRUE(StandinHeard("Run the tests.")) << Log();
  dev.UntilType("done", 120s);
}

TEST_F(SpeechRoad, RealWhisperHearsNoSpeechInSilence) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  // This test runs the real whisper library instead of the fixed-segment one.
  const std::string real = kSpeechDir + "/whisper/libwhisper.so";
  if (!fs::exists(real)) GTEST_SKIP() << real << " is missing (scripts/fetch-speech)";
  StartStandin();
  StartDaemon(real);
  ChatDevice dev(*portal_, "phone");
  ASSERT_TRUE(dev.open()) << Log();
  auto& peer = dev.peer();
  auto [sid, key] = dev.Create({{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false},
                                {"permissionMode", "full-auto"}, {"cwd", (root_ / "project").string()}});
  ASSERT_NE(sid, 0) << Log();
  // Sends the same 6000 / 6000 / 4000 silent frames as the dictation test.
  for (uint8_t flags : {0, 0, 1}) {
    std::string p(4 + 4 * (flags ? 4000 : 6000), '\0');
    p[0] = static_cast<char>(flags);
    dev.Control(0x79, sid, p);
  }
  auto said = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x7a); }, 120s);
  ASSERT_TRUE(said) << Log();
  // Silence gives ok with no text, and nothing is sent to the agent.
  EXPECT_EQ(testsupport::AiortcPeer::Data(*said).substr(4), R"({"ok":true})");
  EXPECT_TRUE(WaitLog("audio-up: session " + std::to_string(sid) + " dropped as non-speech: \"\"")) << Log();
}

TEST_F(SpeechRoad, WithoutEspeakOrWhisperModelNothingIsOffered) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  StartStandin();
  // A bundle without speech-to-text models, and a PATH without espeak-ng.
  fs::remove_all(rt_ / "stt");
  fs::create_directories(root_ / "bin");
  StartDaemon(QV_WHISPER_STANDIN, {"PATH=" + (root_ / "bin").string()});
  ChatDevice dev(*portal_, "phone");
  ASSERT_TRUE(dev.open()) << Log();
  auto& peer = dev.peer();
  auto caps = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x47); }, 30s);
  ASSERT_TRUE(caps) << Log();
  const std::string caps_text = testsupport::AiortcPeer::Data(*caps).substr(4);
  // Missing engines leave their keys out entirely rather than setting them to false.
  EXPECT_EQ(caps_text.find(R"("tts")"), std::string::npos) << caps_text;
  EXPECT_EQ(caps_text.find(R"("stt")"), std::string::npos) << caps_text;
  EXPECT_NE(At("tts: skipped \u2014 espeak-ng not on PATH ("), std::string::npos) << Log();
  EXPECT_NE(At("stt: no model found under runtime/stt/models \u2014 call mode disabled"), std::string::npos) << Log();

  dev.Control(0x75, 0, R"({"reqId":3,"text":"hi","voice":"","speed":0})");
  auto refused = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x78); }, 30s);
  ASSERT_TRUE(refused) << Log();
  EXPECT_EQ(testsupport::AiortcPeer::Data(*refused).substr(4), R"({"reqId":3,"reason":"no-synth"})");
  std::string p(4 + 4 * 100, '\0');
  p[0] = 1;
  // Session 5 was never created here. Without speech-to-text, the reply is "unavailable"
  // regardless.
  dev.Control(0x79, 5, p);
  auto said = peer.Wait("message", [](const base::Json& e) { return IsControl(e, 0x7a); }, 30s);
  ASSERT_TRUE(said) << Log();
  EXPECT_EQ(testsupport::AiortcPeer::Data(*said).substr(4), R"({"ok":false,"reason":"unavailable"})");
  auto [code, err] = Speak("hi");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "speak: speak not supported \u2014 host has no Piper synth wired\n");
}

}  // namespace
