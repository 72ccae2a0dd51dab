// The transcriber's logic through the stand-in whisper library, loaded by the
// real engine the way the real library is.
#include "stt/transcriber.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "stt/stt_fixture.h"

namespace stt {
namespace {

using namespace stt::testing;

std::string Params(const std::string& language) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return "language=" + language + " threads=" + std::to_string(CPU_COUNT(&set)) +
         " translate=0 no_context=1 print=0000 strategy=0";
}

class StandinTest : public SttTest {};

// An empty path fails before any load. For a missing file only the prefix is checked: rfind(...,
// 0) == 0 is a starts-with test, since the library's reason after it varies.
TEST_F(StandinTest, CreationErrors) {
  QV_USE_STANDIN();
  auto empty = New("", "en");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "stt: model path required");
  std::string missing = (dir_ / "none.bin").string();
  auto gone = New(missing, "en");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("stt: load model " + missing + ": ", 0), 0u) << gone.error().message();
}

TEST_F(StandinTest, LanguageProviderAndRunParameters) {
  QV_USE_STANDIN();
  std::string model = StandinModel();
  struct LangCase {
    const char* given;
    const char* kept;
  };
  // The language is trimmed, and an empty or blank one becomes "auto".
  for (const LangCase& c : {LangCase{"  ", "auto"}, LangCase{"", "auto"}, LangCase{" en ", "en"}}) {
    auto t = New(model, c.given);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ((*t)->language(), c.kept);
    EXPECT_EQ((*t)->SampleRate(), 16000);
  }
  Set("QV_WHISPER_SEGMENTS", " Hello.");
  struct ProviderCase {
    const char* env;
    const char* provider;
  };
  // Unset or empty STT_PROVIDER means "cuda"; a value is lowercased ("ROCm" gives "rocm") but not
  // trimmed (" x " stays " x ").
  for (const ProviderCase& c : {ProviderCase{nullptr, "cuda"}, ProviderCase{"ROCm", "rocm"},
                                ProviderCase{" x ", " x "}, ProviderCase{"", "cuda"}}) {
    // Scoped to one iteration, so STT_PROVIDER is restored before the next case.
    ScopedEnv env("STT_PROVIDER", c.env);
    EXPECT_EQ(DetectProvider(), c.provider);
    auto t = New(model, "en");
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ((*t)->provider(), c.provider);
    auto text = (*t)->Transcribe(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "Hello.");
    // The same run whatever the provider; English-only keeps the default.
    EXPECT_EQ(Standin().LastParams(), Params("en") + " samples=1600");
  }
  EXPECT_EQ(Standin().LogSetBeforeLoad(), 1);
}

TEST_F(StandinTest, SegmentsAreJoined) {
  QV_USE_STANDIN();
  auto t = New(StandinModel(), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  struct Case {
    const char* segments;
    const char* text;
  };
  // Segments are split on '|'. The cases fit each segment trimmed, joined with one space, and the
  // whole trimmed. So "a||b" keeps the empty middle segment and gives two spaces, and "|a|" gives
  // "a".
  const Case cases[] = {
      {" Hello.| World.", "Hello. World."}, {"a||b", "a  b"}, {"|a|", "a"}, {"", ""}, {"  \t|\n", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QV_WHISPER_SEGMENTS", c.segments);
    auto text = (*t)->Transcribe(std::vector<float>(160, 0.1f));
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.text) << c.segments;
  }
}

TEST_F(StandinTest, LanguageHandedToTheLibrary) {
  QV_USE_STANDIN();
  std::string model = StandinModel();
  struct Case {
    bool multilingual;
    const char* configured;
    const char* handed;
  };
  // A multilingual model gets known languages and "auto" passed through, while an unknown "xx"
  // falls back to "en" without an error. An English-only model always gets "en".
  const Case cases[] = {
      {false, "de", "en"},   // English-only: the library's default stays, no error
      {true, "de", "de"},    {true, "xx", "en"},  {true, "auto", "auto"},
      {false, "auto", "en"},  // nothing applied: the default
  };
  for (const auto& c : cases) {
    ScopedEnv multi("QV_WHISPER_MULTILINGUAL", c.multilingual ? "1" : "0");
    auto t = New(model, c.configured);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto text = (*t)->Transcribe(std::vector<float>(16, 0.0f));
    ASSERT_TRUE(text.ok()) << c.configured << ": " << text.error().message();
    EXPECT_EQ(Standin().LastParams(), Params(c.handed) + " samples=16") << c.multilingual << " " << c.configured;
  }
}

TEST_F(StandinTest, EmptyClipsAndClose) {
  QV_USE_STANDIN();
  auto t = New(StandinModel(), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  Standin standin;
  // Runs is read before and after: an empty clip returns "" without a run, even after Close, and a
  // second Close still reports no error.
  int runs = standin.Runs();
  auto empty = (*t)->Transcribe({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(standin.Runs(), runs);  // nothing ran
  EXPECT_FALSE((*t)->Close());
  auto closed = (*t)->Transcribe(std::vector<float>(16, 0.0f));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "stt: closed");
  auto still_empty = (*t)->Transcribe({});
  ASSERT_TRUE(still_empty.ok());
  EXPECT_EQ(*still_empty, "");
  EXPECT_FALSE((*t)->Close());
  EXPECT_EQ(standin.Runs(), runs);
}

TEST_F(StandinTest, FailuresLeaveItUsable) {
  QV_USE_STANDIN();
  auto t = New(StandinModel(), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  Set("QV_WHISPER_SEGMENTS", " fine");
  struct Case {
    const char* fail;
    const char* error;
  };
  const Case cases[] = {
      {"state", "stt: new context: whisper_init_state failed"},
      {"run:3", "stt: process: whisper_full returned 3"},
      {"throw:map::at", "stt: process: map::at"},
  };
  Standin standin;
  for (const auto& c : cases) {
    {
      ScopedEnv fail("QV_WHISPER_FAIL", c.fail);
      auto r = (*t)->Transcribe(std::vector<float>(16, 0.0f));
      ASSERT_FALSE(r.ok()) << c.fail;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(standin.LiveStates(), 0) << c.fail;
    }
    auto ok = (*t)->Transcribe(std::vector<float>(16, 0.0f));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(*ok, "fine");
    EXPECT_EQ(standin.LiveStates(), 0);
  }
}

TEST_F(StandinTest, LibraryChecks) {
  QV_USE_STANDIN();
  std::string model = StandinModel();
  // Another copy of the stand-in, so this process loads it afresh.
  fs::create_directories(dir_ / "old");
  // A copy under another path is loaded as a new instance, so it reads QV_WHISPER_VERSION afresh.
  // The error names the version, the library path and the required 1.9.
  fs::copy_file(kStandin, dir_ / "old" / "libwhisper.so");
  {
    ScopedEnv lib("STT_WHISPER_LIB", (dir_ / "old" / "libwhisper.so").string());
    ScopedEnv version("QV_WHISPER_VERSION", "1.7.6");
    auto t = New(model, "en");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "stt: load model " + model + ": whisper library 1.7.6 at " +
                                       (dir_ / "old" / "libwhisper.so").string() + ", need 1.9");
  }
  {
    // libm loads but has no whisper_version, and the loader's message is passed through.
    ScopedEnv lib("STT_WHISPER_LIB", "libm.so.6");
    auto t = New(model, "en");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "stt: load model " + model + ": whisper library: libm.so.6: undefined symbol: whisper_version");
  }
  {
    ScopedEnv lib("STT_WHISPER_LIB", (dir_ / "nowhere.so").string());
    auto t = New(model, "en");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message().rfind("stt: load model " + model + ": whisper library: ", 0), 0u)
        << t.error().message();
  }
}

TEST_F(StandinTest, LibraryBesideTheModelsFolder) {
  QV_USE_STANDIN();
  // Without STT_WHISPER_LIB the library is looked for beside the model's folder:
  // bundle/models/ggml-x.bin leads to bundle/libwhisper.so.
  Unset("STT_WHISPER_LIB");
  fs::create_directories(dir_ / "bundle" / "models");
  fs::copy_file(kStandin, dir_ / "bundle" / "libwhisper.so");
  std::string model = (dir_ / "bundle" / "models" / "ggml-x.bin").string();
  std::ofstream(model) << "model";
  Set("QV_WHISPER_SEGMENTS", " from the bundle");
  auto t = New(model, "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto text = (*t)->Transcribe(std::vector<float>(16, 0.0f));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "from the bundle");

  // Nothing beside it and nothing on the loader's path.
  fs::remove(dir_ / "bundle" / "libwhisper.so");
  auto none = New(model, "en");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("stt: load model " + model + ": whisper library: ", 0), 0u)
      << none.error().message();
}

}  // namespace
}  // namespace stt
