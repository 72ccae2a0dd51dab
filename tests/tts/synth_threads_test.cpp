// Many threads asking one cold synthesiser at once: one set-up, one session,
// and every answer right.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tts/speech_fixture.h"
#include "tts/synth.h"

namespace tts {
namespace {

using namespace tts::testing;

class SynthThreads : public SpeechTest {};

TEST_F(SynthThreads, EightThreadsFromCold) {
  QV_NEED_RUNTIME();
  InstallModel();
  const std::vector<std::string> voices = {"bm_lewis", "af_heart", "bf_emma", "am_adam"};
  for (const auto& v : voices) InstallVoice(v);
  const float speeds[] = {1.0f, 0.5f, 2.0f, 1.25f};
  const auto row = Row(GeneratedVoice(), kFakeIds.size() - 2);

  int sessions_before = SessionsCreatedForTest();
  Synth synth(cache_.string());
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto& voice = voices[(t + i) % voices.size()];
        float speed = speeds[(t * 3 + i) % 4];
        auto r = synth.Generate({}, "hello", voice, speed);
        if (!r.ok()) {
          failed++;
        } else if (*r != Expected(kFakeIds, speed, row)) {
          wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(SessionsCreatedForTest() - sessions_before, 1);
}

}  // namespace
}  // namespace tts
