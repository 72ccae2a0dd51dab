// Clips from many threads: one run at a time, and a Close waits for the run
// in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stt/stt_fixture.h"
#include "stt/transcriber.h"

namespace stt {
namespace {

using namespace stt::testing;

class SttThreads : public SttTest {};

TEST_F(SttThreads, OneRunAtATime) {
  QV_USE_STANDIN();
  Set("QV_WHISPER_SEGMENTS", " a| b");
  Set("QV_WHISPER_RUN_MS", "2");
  auto t = New(StandinModel(), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = (*t)->Transcribe(std::vector<float>(160, 0.0f));
        if (!r.ok() || *r != "a b") wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  Standin standin;
  EXPECT_EQ(standin.MaxInRun(), 1);
  EXPECT_EQ(standin.LiveStates(), 0);
}

TEST_F(SttThreads, CloseWaitsForTheRun) {
  QV_USE_STANDIN();
  Set("QV_WHISPER_SEGMENTS", " intact");
  Set("QV_WHISPER_RUN_MS", "300");
  auto t = New(StandinModel(), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  Standin standin;
  base::Result<std::string> result = base::Error("not run");
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = (*t)->Transcribe(std::vector<float>(160, 0.0f));
    done = true;
  });
  while (standin.InRun() == 0 && !done) std::this_thread::yield();
  EXPECT_FALSE((*t)->Close());
  // Close returned only after the run (the runner may not have stored its
  // result yet) and freed the model's state after it.
  EXPECT_EQ(standin.InRun(), 0);
  EXPECT_EQ(standin.LiveStates(), 0);
  runner.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, "intact");
  auto after = (*t)->Transcribe(std::vector<float>(160, 0.0f));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "stt: closed");
}

}  // namespace
}  // namespace stt
