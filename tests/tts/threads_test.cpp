// Many threads phonemising at once with the installed espeak-ng.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tts/phonemes.h"

namespace tts {
namespace {

TEST(PhonemizeThreads, SixteenAtOnceMatchOne) {
  SetEspeakPaths("", "");
  ASSERT_FALSE(base::LookPath("espeak-ng").empty()) << "espeak-ng is not installed (scripts/setup installs it)";
  const std::string text = "The quick brown fox jumps over the lazy dog near Kokoro.";
  auto single = Phonemize(text, "en-us");
  ASSERT_TRUE(single.ok()) << single.error().message();

  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = Phonemize(text, "en-us");
      results[i] = r.ok() ? *r : "error: " + r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, *single);
}

}  // namespace
}  // namespace tts
