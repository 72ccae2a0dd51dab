// The synthesiser with the real ONNX Runtime library on a stand-in model that
// has Kokoro's inputs and outputs and echoes what it was fed.
#include "tts/synth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "tts/phonemes.h"
#include "tts/speech_fixture.h"
#include "tts/synth_slot.h"

namespace tts {
namespace {

using namespace tts::testing;

// ---- Tables without the runtime ----

TEST(Tokenize, VocabularyTable) {
  // Vocab maps code points to model ids.
  const auto& vocab = Vocab();
  EXPECT_EQ(vocab.size(), 115u);
  // The ids that belong to no character.
  const std::set<int64_t> unused = {7,   8,   26,  27,  28,  29,  30,  32,  34,  37,  38,  40,  49,  73,  74,
                                    79,  84,  88,  89,  91,  93,  94,  95,  96,  97,  98,  100, 104, 105, 106,
                                    107, 108, 109, 117, 121, 122, 124, 127, 134, 137, 141, 144, 145, 146, 149,
                                    150, 151, 152, 153, 154, 155, 159, 160, 161, 163, 165, 166, 167, 168, 170,
                                    174, 175, 176};
  std::set<int64_t> ids;
  for (const auto& [cp, id] : vocab) ids.insert(id);
  // 115 distinct ids for 115 entries means no two characters share an id.
  EXPECT_EQ(ids.size(), 115u);  // one character per id
  // The list holds 63 unused ids; with 178 ids from 0 to 177 that leaves 115, so every other id
  // must appear exactly once.
  for (int64_t id = 0; id <= 177; ++id) EXPECT_EQ(ids.count(id), unused.count(id) ? 0u : 1u) << id;
  struct Case {
    char32_t cp;
    int64_t id;
  };
  // "$" maps to 0, the same id Tokenize puts at both ends as padding.
  for (const Case& c : {Case{U'$', 0}, Case{U' ', 16}, Case{U'\u0261', 92}, Case{U'\u0303', 17},
                        Case{U'\u2014', 9}, Case{U'\u02C8', 156}, Case{U'\u1D7B', 177}, Case{U'\uAB67', 23}}) {
    ASSERT_TRUE(vocab.count(c.cp)) << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(vocab.at(c.cp), c.id);
  }
  // Plain ASCII g has no id; only the IPA letter U+0261 does.
  EXPECT_EQ(vocab.count(U'g'), 0u);
}

TEST(Tokenize, Cases) {
  struct Case {
    std::string ipa;
    std::vector<int64_t> ids;
  };
  // Tokenize wraps the ids in 0 at both ends, so empty input gives {0, 0}; characters without an
  // id and invalid UTF-8 bytes are dropped.
  const Case cases[] = {
      {"", {0, 0}},
      {"a$b", {0, 43, 0, 44, 0}},                 // "$" is 0 inside the list
      {"gag", {0, 43, 0}},                        // plain g is dropped
      {"\u0261a", {0, 92, 43, 0}},                // the IPA g has an id
      {kFakeIPA, kFakeIds},
      {"\xff" "a", {0, 43, 0}},                   // an invalid byte is no character
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(c.ipa), c.ids) << c.ipa;

  // 600 code points: only the first 508 count.
  std::string long_ipa;
  // 600 copies of one character: 508 are kept, plus two padding zeros, giving 510.
  for (int i = 0; i < 600; ++i) long_ipa += "\u0259";
  auto ids = Tokenize(long_ipa);
  EXPECT_EQ(ids.size(), 510u);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 0);
  VoiceTensor v;
  std::string bytes = GeneratedVoice();
  v.values.resize(kVoiceRows * kStyleDim);
  // The raw bytes of GeneratedVoice are copied straight into the float array, so row r, column c
  // reads back as r + c/1000.
  std::memcpy(v.values.data(), bytes.data(), bytes.size());
  // StyleForLen takes the row at the unpadded id count, 508 here; 9999 is clamped to the last row,
  // 509.
  EXPECT_EQ(v.StyleForLen(ids.size() - 2), Row(bytes, 508));
  EXPECT_EQ(v.StyleForLen(9999), Row(bytes, 509));
}

// Unset, empty or any case of "cuda" gives cuda then cpu. Other values are lowercased but not
// trimmed (" rocm"), and "cpu" is always appended, even when it is already first.
TEST(Providers, PreferenceOrder) {
  struct Case {
    const char* env;
    std::vector<Provider> want;
  };
  const Case cases[] = {
      {nullptr, {"cuda", "cpu"}},       {"", {"cuda", "cpu"}},          {"CUDA", {"cuda", "cpu"}},
      {"Cpu", {"cpu", "cpu"}},          {"coreml", {"coreml", "cpu"}},  {" rocm", {" rocm", "cpu"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TTS_PROVIDER", c.env);
    EXPECT_EQ(PreferenceOrder(), c.want) << (c.env ? c.env : "unset");
  }
}

// Letters, digits, '.', '-' and '_' are accepted; empty names, slashes, backslashes, spaces,
// non-ASCII and any ".." are refused, so a single dot passes but two in a row do not.
TEST(Voices, NameCheck) {
  for (const char* ok : {"bm_lewis", "af_heart", "a.b-c_9", "b"}) EXPECT_TRUE(ValidVoiceName(ok)) << ok;
  for (const char* bad : {"", "../x", "a/b", "..", "a..b", "x y", "é", "a\\b"}) {
    EXPECT_FALSE(ValidVoiceName(bad)) << bad;
  }
}

class LoadVoiceTest : public SpeechTest {};

// The test is skipped, not failed, when a voice file is missing from the speech cache.
TEST_F(LoadVoiceTest, RealVoiceFilesFromTheCache) {
  for (const char* name : {"bm_lewis", "af_heart"}) {
    std::string path = kSpeechDir + "/kokoro/voices/" + name + ".bin";
    std::string why = MissingSpeechFile(path);
    if (!why.empty()) GTEST_SKIP() << why;
    auto v = LoadVoice(path);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // 510 rows of 256 floats at 4 bytes each is 522240 bytes, the size the short-file error
    // quotes.
    ASSERT_EQ(v->values.size(), 510u * 256u);
    for (float f : v->values) ASSERT_TRUE(std::isfinite(f));
  }
}

TEST_F(LoadVoiceTest, SizeAndFileErrors) {
  // One byte short of 522240 is refused with the exact expected and actual sizes.
  WriteAll(dir_ / "short.bin", GeneratedVoice(522239));
  auto v = LoadVoice((dir_ / "short.bin").string());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "voice file " + (dir_ / "short.bin").string() + ": expected 522240 bytes, got 522239");
  auto missing = LoadVoice((dir_ / "none.bin").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("none.bin"), std::string::npos);
  WriteAll(dir_ / "good.bin", GeneratedVoice());
  auto good = LoadVoice((dir_ / "good.bin").string());
  ASSERT_TRUE(good.ok());
  // A valid file loads row 3 as 3.000, 3.001, and so on.
  EXPECT_EQ(good->StyleForLen(3), Row(GeneratedVoice(), 3));
}

// ---- The synthesiser on the stand-in model ----

class SynthTest : public SpeechTest {};

// The model output is each id as a float times the speed, followed by the style row picked by the
// unpadded id count: 8 ids give row 6.
TEST_F(SynthTest, IdsThenStyleRow) {
  QV_NEED_RUNTIME();
  InstallModel();
  InstallVoice("bm_lewis");
  Synth synth(cache_.string());
  EXPECT_EQ(synth.SampleRate(), 24000);
  // An empty voice name loads bm_lewis, the only voice installed here, and speed 0 is applied as
  // 1.0.
  auto out = synth.Generate({}, "hello", "", 0);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // N ids as floats, then row N-2 of the voice, bit for bit.
  EXPECT_EQ(*out, Expected(kFakeIds, 1.0f, Row(GeneratedVoice(), kFakeIds.size() - 2)));
  EXPECT_EQ(synth.provider(), "cpu");

  struct Case {
    float speed;
    float applied;
  };
  // -0.0 compares equal to 0 and so becomes 1.0, while -1 is passed through unchanged, with no
  // clamping.
  for (const Case& c : {Case{0.5f, 0.5f}, Case{-0.0f, 1.0f}, Case{-1.0f, -1.0f}, Case{2.0f, 2.0f}}) {
    auto r = synth.Generate({}, "hello", "bm_lewis", c.speed);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Expected(kFakeIds, c.applied, Row(GeneratedVoice(), kFakeIds.size() - 2))) << c.speed;
  }
}

// The table gives en-gb for the empty name, which loads bm_lewis, and for "bf_emma", but en-us for
// a lone "b", a capital "B" and an "af_" name.
TEST_F(SynthTest, VoiceChoosesTheAccent) {
  QV_NEED_RUNTIME();
  InstallModel();
  struct Case {
    const char* voice;
    const char* file;
    const char* lang;
  };
  const Case cases[] = {
      {"", "bm_lewis", "en-gb"},     {"bf_emma", "bf_emma", "en-gb"}, {"af_heart", "af_heart", "en-us"},
      {"b", "b", "en-us"},           {"Bm_x", "Bm_x", "en-us"},
  };
  Synth synth(cache_.string());
  for (const auto& c : cases) {
    InstallVoice(c.file);
    // The script appends to the args file, so removing it leaves only this case's call.
    fs::remove(dir_ / "espeak-args");
    auto r = synth.Generate({}, "hello", c.voice, 1);
    ASSERT_TRUE(r.ok()) << c.voice << ": " << r.error().message();
    // The text reaches espeak-ng on standard input, which the script discards, so the arguments
    // are all it records.
    EXPECT_EQ(EspeakArgs(), std::string("-q -x --ipa=3 -v ") + c.lang + "\n") << c.voice;
  }
}

// Clearing the espeak paths drops the fake, so the espeak-ng found on PATH is used. The expected
// output comes from the same Phonemize and Tokenize calls, checking that Generate follows that
// path and picks the matching row.
TEST_F(SynthTest, RealEspeakAndRealVoices) {
  QV_NEED_RUNTIME();
  if (base::LookPath("espeak-ng").empty()) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it)";
  for (const char* name : {"bm_lewis", "af_heart"}) {
    std::string why = MissingSpeechFile(kSpeechDir + "/kokoro/voices/" + name + ".bin");
    if (!why.empty()) GTEST_SKIP() << why;
    fs::copy_file(kSpeechDir + "/kokoro/voices/" + name + ".bin", cache_ / "voices" / (std::string(name) + ".bin"));
  }
  SetEspeakPaths("", "");
  InstallModel();
  Synth synth(cache_.string());
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  struct Case {
    const char* voice;
    const char* lang;
  };
  for (const Case& c : {Case{"bm_lewis", "en-gb"}, Case{"af_heart", "en-us"}}) {
    auto ipa = Phonemize(text, c.lang);
    ASSERT_TRUE(ipa.ok()) << ipa.error().message();
    auto ids = Tokenize(*ipa);
    auto out = synth.Generate({}, text, c.voice, 1);
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::string bytes = ReadAll(cache_ / "voices" / (std::string(c.voice) + ".bin"));
    EXPECT_EQ(*out, Expected(ids, 1.0f, Row(bytes, ids.size() - 2))) << c.voice;
  }
}

// A failed request must not affect later ones on the same Synth.
TEST_F(SynthTest, RequestErrorsLeaveItUsable) {
  QV_NEED_RUNTIME();
  InstallModel();
  InstallVoice("bm_lewis");
  Synth synth(cache_.string());

  // Empty text tokenizes to padding only, and that is refused with the text quoted.
  auto empty = synth.Generate({}, "", "", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty tokenization (text=\"\")");

  // "g" has no id, so the ids are padding only; quotes in the text are escaped in the message.
  SetFakeIPA("g");
  auto unknown = synth.Generate({}, "say \"g\"", "", 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "empty tokenization (text=\"say \\\"g\\\"\")");
  // The IPA must be restored, or every later request would fail the same way.
  SetFakeIPA(kFakeIPA);

  for (const char* bad : {"../x", "a/b", ".."}) {
    auto r = synth.Generate({}, "hello", bad, 1);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid voice name") << bad;
  }

  // A voice file one byte short, then replaced by a good one.
  InstallVoice("af_short", GeneratedVoice(522239));
  auto short_voice = synth.Generate({}, "hello", "af_short", 1);
  ASSERT_FALSE(short_voice.ok());
  EXPECT_EQ(short_voice.error().message(),
            "voice file " + (cache_ / "voices" / "af_short.bin").string() + ": expected 522240 bytes, got 522239");
  InstallVoice("af_short");
  auto fixed = synth.Generate({}, "hello", "af_short", 1);
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();

  auto missing = synth.Generate({}, "hello", "af_none", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("af_none.bin"), std::string::npos);

  auto again = synth.Generate({}, "hello", "", 1);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // 8 ids minus the two padding zeros gives row 6.
  EXPECT_EQ(*again, Expected(kFakeIds, 1.0f, Row(GeneratedVoice(), 6)));

  // The control channel's slot reaches the same synthesiser.
  SynthSlot slot(&synth);
  EXPECT_EQ(slot.SampleRate(), 24000);
  auto via_slot = slot.Generate(base::Context::WithTimeout(std::chrono::seconds(30)), "hello", "", 1);
  ASSERT_TRUE(via_slot.ok()) << via_slot.error().message();
  EXPECT_EQ(*via_slot, *again);

  // Requests after Close fail with "synthesiser closed", and calling Close a second time is also
  // exercised.
  synth.Close();
  auto closed = synth.Generate({}, "hello", "", 1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "synthesiser closed");
  synth.Close();
}

// Covers an output of the wrong element type, an input name the synthesiser does not feed, and a
// file that does not parse as a model.
TEST_F(SynthTest, ModelErrors) {
  QV_NEED_RUNTIME();
  InstallVoice("bm_lewis");
  struct Case {
    const char* model;
    std::string want;  // a prefix, or the whole text when exact
    bool exact;
  };
  const Case cases[] = {
      {"int64_out.onnx", "onnx output is not float32", true},
      {"wrong_input.onnx", "onnx run: ", false},
      {"garbage.onnx", "", true},  // filled in below: it names the path
  };
  for (const auto& c : cases) {
    InstallModel(c.model);
    Synth synth(cache_.string());
    auto r = synth.Generate({}, "hello", "", 1);
    ASSERT_FALSE(r.ok()) << c.model;
    std::string want = c.want;
    // The parse failure message names the provider, cpu, and the model path in the cache.
    if (want.empty()) {
      want = "onnxruntime session (cpu): Load model from " + (cache_ / "model.onnx").string() +
             " failed:Protobuf parsing failed.";
    }
    if (c.exact) {
      EXPECT_EQ(r.error().message(), want) << c.model;
    } else {
      // The run error text is the runtime's own, so only its prefix and the mention of input_ids
      // are checked.
      EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
      EXPECT_NE(r.error().message().find("input_ids"), std::string::npos) << r.error().message();
    }
  }
}

// The model is looked for on each request until it appears, so installing it later lets the same
// Synth succeed.
TEST_F(SynthTest, MissingModelIsRetriedOnceItArrives) {
  QV_NEED_RUNTIME();
  InstallVoice("bm_lewis");
  Synth synth(cache_.string());
  // The model error comes before the empty text's.
  for (const char* text : {"", "hello"}) {
    auto r = synth.Generate({}, text, "", 1);
    ASSERT_FALSE(r.ok());
    // The missing-model error is reported even for empty text, so the model check runs before
    // tokenizing.
    EXPECT_EQ(r.error().message().rfind("kokoro model missing at " + (cache_ / "model.onnx").string() + ": ", 0), 0u)
        << r.error().message();
  }
  InstallModel();
  auto r = synth.Generate({}, "hello", "", 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Expected(kFakeIds, 1.0f, Row(GeneratedVoice(), 6)));
}

// Every provider setting ends on the CPU, and nothing reaches standard error.
TEST_F(SynthTest, ProvidersEndOnTheCpuSilently) {
  // Each provider setting gets a fresh Synth, whose construction and first request both run while
  // standard error points at a file.
  QV_NEED_RUNTIME();
  InstallModel();
  InstallVoice("bm_lewis");
  for (const char* value : {static_cast<const char*>(nullptr), "CUDA", "cpu", "coreml", "directml", "rocm"}) {
    ScopedEnv env("TTS_PROVIDER", value);
    std::string err_file = (dir_ / "stderr").string();
    // A duplicate of fd 2 is kept so standard error can be restored before any assertion prints.
    int saved = ::dup(2);
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    Synth synth(cache_.string());
    auto r = synth.Generate({}, "hello", "", 1);
    ::dup2(saved, 2);
    ::close(saved);
    ASSERT_TRUE(r.ok()) << (value ? value : "unset") << ": " << r.error().message();
    EXPECT_EQ(synth.provider(), "cpu") << (value ? value : "unset");
    EXPECT_EQ(ReadAll(err_file), "") << (value ? value : "unset");
  }
}

// Loading the library: the checks run in a fresh child process of this test
// binary, since a process keeps the first library that loaded.
TEST(OrtChild, Checks) {
  // Runs only when RunChild sets QV_ORT_CHILD, so a normal run of the suite skips it.
  const char* mode = std::getenv("QV_ORT_CHILD");
  if (!mode) GTEST_SKIP() << "runs only as the child of OrtLoading tests";
  std::string cache = std::getenv("QV_ORT_CACHE");
  if (std::string(mode) == "bad-libraries") {
    // A missing path, a text file and libm, a real library without the runtime's entry points,
    // must each fail to initialise.
    for (const char* lib : {"/nonexistent/libonnxruntime.so", static_cast<const char*>(std::getenv("QV_ORT_TEXT")), "libm.so.6"}) {
      ScopedEnv env("TTS_ORT_LIB", lib);
      Synth synth(cache);
      auto r = synth.Generate({}, "hello", "", 1);
      ASSERT_FALSE(r.ok()) << lib;
      EXPECT_EQ(r.error().message().rfind("onnxruntime init: ", 0), 0u) << r.error().message();
      // The failure is the synthesiser's for good.
      auto again = synth.Generate({}, "hello", "", 1);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), r.error().message());
    }
  } else {
    // No TTS_ORT_LIB: found through the loader's path.
    Synth synth(cache);
    auto r = synth.Generate({}, "hello", "", 1);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

class OrtLoading : public SpeechTest {
 protected:
  // Runs this binary's OrtChild.Checks with the given environment additions.
  std::pair<int, std::string> RunChild(std::vector<std::string> env) {
    base::SpawnOptions so;
    so.argv = {"/proc/self/exe", "--gtest_filter=OrtChild.Checks"};
    std::vector<std::string> base_env = base::EnvironWithout({"TTS_ORT_LIB", "LD_LIBRARY_PATH"});
    base_env.insert(base_env.end(), env.begin(), env.end());
    base_env.push_back("QV_ORT_CACHE=" + cache_.string());
    so.env = base_env;
    so.stdout_mode = base::StdioMode::kPipe;
    so.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(so, std::chrono::seconds(120));
    if (!r.ok()) return {-1, r.error().message()};
    // Standard output and standard error are joined so the gtest summary can be searched wherever
    // it lands.
    return {r->exit_code, r->out + r->err};
  }
};

TEST_F(OrtLoading, BadLibrariesAndTheLoaderPath) {
  QV_NEED_RUNTIME();
  InstallModel();
  InstallVoice("bm_lewis");
  WriteAll(dir_ / "text.so", "not a library\n");
  auto [code, out] = RunChild({"QV_ORT_CHILD=bad-libraries", "QV_ORT_TEXT=" + (dir_ / "text.so").string()});
  EXPECT_EQ(code, 0) << out;
  // Exit code 0 would also hold if the child skipped, so the "1 test" passed line proves the
  // checks ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

  fs::create_directories(dir_ / "libdir");
  // The library is copied under the same file name the cache uses, and the child finds it through
  // LD_LIBRARY_PATH with no TTS_ORT_LIB set.
  fs::copy_file(OrtLib(), dir_ / "libdir" / "libonnxruntime.so.1");
  auto [code2, out2] = RunChild({"QV_ORT_CHILD=loader-path", "LD_LIBRARY_PATH=" + (dir_ / "libdir").string()});
  EXPECT_EQ(code2, 0) << out2;
  EXPECT_NE(out2.find("[  PASSED  ] 1 test"), std::string::npos) << out2;
}

}  // namespace
}  // namespace tts
