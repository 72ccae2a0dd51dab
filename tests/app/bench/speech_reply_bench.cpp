// Spoken chat replies: from the text delta that completes a sentence to the
// first 0x77 audio frame handed to a client's control channel, through the
// session's speech worker, the daemon's speak function (the fixture Kokoro
// model, real espeak-ng) and the control channel's speech group
// (target: under 150 ms). Run by hand: build/bin/speech_reply_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/speech.h"
#include "datachannel/router.h"
#include "datachannel/session_ops.h"
#include "datachannel/speech_ops.h"
#include "session/chat.h"
#include "session/manager.h"
#include "store/store.h"
#include "support/fake_rtc.h"
#include "tts/synth.h"
#include "tts/synth_slot.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Voice() {
  std::string out(510 * 256 * 4, '\0');
  for (size_t r = 0; r < 510; ++r) {
    for (size_t c = 0; c < 256; ++c) {
      float v = static_cast<float>(r) + static_cast<float>(c) / 1000.0f;
      std::memcpy(&out[(r * 256 + c) * 4], &v, 4);
    }
  }
  return out;
}

session::ChatEvent Delta(const std::string& text) {
  session::ChatEvent ev = session::TypeOnly("text_delta");
  ev.Content = text;
  return ev;
}

void BM_DeltaToFirstAudioFrame(benchmark::State& state) {
  testsupport::TempDir tmp("qv-speech-reply-bench");
  const fs::path root = tmp.path();
  fs::create_directories(root / "kokoro" / "voices");
  fs::copy_file(std::string(QV_SPEECH_FIXTURES) + "/kokoro/kokoro_sig.onnx", root / "kokoro" / "model.onnx");
  std::ofstream(root / "kokoro" / "voices" / "bm_lewis.bin", std::ios::binary) << Voice();
  setenv("TTS_ORT_LIB", (std::string(QV_SPEECH_DIR) + "/onnxruntime/libonnxruntime.so.1").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  {
    tts::Synth synth((root / "kokoro").string());
    tts::SynthSlot slot(&synth);
    if (!synth.Generate({}, "Warm up.", "", 1).ok()) {
      state.SkipWithError("the synthesiser does not run here (ONNX Runtime, espeak-ng, fixtures)");
      return;
    }

    auto rtc = testsupport::FakeRtc::Make();
    testsupport::ScopedEngine backend(rtc);
    auto mgr = session::Manager::New(store::New((root / "data").string()), {}, "/bin/sh", 80, 24);
    datachannel::Handler router(std::make_shared<datachannel::ManagerRegistry>(mgr));
    router.ControlChannel.Ops.speech = [](datachannel::ControlHandler& h) {
      return std::make_unique<datachannel::SpeechGroup>(h, datachannel::SpeechSubmit{});
    };
    auto control = rtc->NewChannel("control");
    router.HandleDataChannel("phone", control);
    rtc->Open(*control);
    // Pings every second, as a client sends them: without them the daemon
    // closes the channel as dead after 5 s.
    std::mutex ping_mu;
    std::condition_variable ping_cv;
    bool stop_pings = false;
    std::thread pinger([&] {
      std::unique_lock<std::mutex> lock(ping_mu);
      while (!ping_cv.wait_for(lock, 1s, [&] { return stop_pings; })) {
        lock.unlock();
        rtc->Deliver(*control, std::string_view("\xfe\x00\x00\x00", 4));
        lock.lock();
      }
    });

    session::Meta m;
    m.Type = session::kTypeChat;
    m.Speak = true;
    auto s = std::make_shared<session::Session>(1, m);
    s->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
    });
    s->SetOnSpeakReply([&](const base::Context& ctx, const std::string& text) {
      (void)app::BroadcastSpeech(ctx, slot, [&](const std::vector<float>& v, int rate) { router.BroadcastTTS(v, rate); },
                                 text, "");
    });

    for (auto _ : state) {
      s->AppendNormalized(Delta("The build has finish"));
      const size_t before = rtc->Sent(*control).size();
      auto t0 = std::chrono::steady_clock::now();
      s->AppendNormalized(Delta("ed. Then"));
      // The header, then the first audio frame (ping echoes may come between).
      if (!rtc->WaitForSentType(*control, before, 0x77, 30s)) {
        state.SkipWithError("no audio frame");
        break;
      }
      auto t1 = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      s->AppendNormalized(session::TypeOnly("ready"));
      s->WaitSpeakIdleForTest(30s);
    }
    s.reset();
    {
      std::lock_guard<std::mutex> lock(ping_mu);
      stop_pings = true;
    }
    ping_cv.notify_all();
    pinger.join();
  }
}
BENCHMARK(BM_DeltaToFirstAudioFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
