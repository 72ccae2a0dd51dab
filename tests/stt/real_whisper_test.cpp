// The real whisper.cpp library from the speech cache, on tiny synthetic
// models (no tensors: the library treats them as empty models for testing and
// transcribes to no segment), and on a real model when QV_WHISPER_MODEL names
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "base/process.h"
#include "base/strings.h"
#include "stt/engine.h"
#include "stt/stt_fixture.h"
#include "stt/transcriber.h"

namespace stt {
namespace {

using namespace stt::testing;

class RealWhisper : public SttTest {
 protected:
  // Redirects fd 2 to a file while alive.
  struct CaptureStderr {
    // Saves the real fd 2 with dup, points fd 2 at the truncated file and drops the extra
    // descriptor; the destructor puts the saved one back and closes it.
    explicit CaptureStderr(const std::string& path) : path_(path) {
      saved_ = ::dup(2);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ~CaptureStderr() {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    std::string path_;
    int saved_;
  };
  // Returns the whole file as one string.
  std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(RealWhisper, SyntheticModelTranscribesToNothingSilently) {
  QV_USE_REAL_WHISPER();
  std::string err_file = (dir_ / "stderr").string();
  // Results are kept and checked only after the capture's scope ends and fd 2 is restored.
  std::vector<std::pair<std::string, base::Result<std::string>>> results;
  {
    CaptureStderr capture(err_file);
    auto t = New(Model("en.bin"), "en");
    ASSERT_TRUE(t.ok()) << t.error().message();
    // One second, a twentieth of a second and five minutes of silence at 16 kHz must each give an
    // empty transcript and write nothing to stderr.
    for (size_t samples : {size_t{16000}, size_t{800}, size_t{16000 * 300}}) {
      results.emplace_back(std::to_string(samples), (*t)->Transcribe(std::vector<float>(samples, 0.0f)));
    }
    // A false Close() is the success case here.
    EXPECT_FALSE((*t)->Close());
  }
  for (const auto& [what, r] : results) {
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
    EXPECT_EQ(*r, "") << what;
  }
  EXPECT_EQ(ReadText(err_file), "");
}

TEST_F(RealWhisper, EngineModelFacts) {
  QV_USE_REAL_WHISPER();
  struct Case {
    const char* model;
    bool multilingual;
  };
  for (const Case& c : {Case{"en.bin", false}, Case{"multi.bin", true}}) {
    auto engine = NewLibraryEngine(Model(c.model));
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    ASSERT_FALSE((*engine)->Load(Model(c.model)));
    EXPECT_EQ((*engine)->Multilingual(), c.multilingual) << c.model;
    // Language ids are the same for both models: "de" is 2, and an unknown code gives -1.
    EXPECT_EQ((*engine)->LangId("de"), 2);
    EXPECT_EQ((*engine)->LangId("xx"), -1);
    (*engine)->Free();
  }
}

TEST_F(RealWhisper, LanguageHandedOver) {
  QV_USE_REAL_WHISPER();
  struct Case {
    const char* model;
    const char* configured;
    const char* handed;
  };
  // The English-only model always gets "en"; the multilingual one gets the configured language, or
  // "en" when that is unknown.
  for (const Case& c : {Case{"en.bin", "de", "en"}, Case{"multi.bin", "de", "de"}, Case{"multi.bin", "xx", "en"}}) {
    auto t = New(Model(c.model), c.configured);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto r = (*t)->Transcribe(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(LastLanguageForTest(), c.handed) << c.model << " " << c.configured;
  }
}

// The library's exception from map::at must come back as an error starting "stt: process: " on
// both attempts, and the transcriber must still close without error.
TEST_F(RealWhisper, LibraryExceptionsBecomeErrors) {
  QV_USE_REAL_WHISPER();
  auto t = New(Model("nospace.bin"), "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  for (int i = 0; i < 2; ++i) {
    auto r = (*t)->Transcribe(std::vector<float>(16000, 0.0f));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("map::at"), std::string::npos) << r.error().message();
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(r.error().message().rfind("stt: process: ", 0), 0u) << r.error().message();
  }
  EXPECT_FALSE((*t)->Close());
}

TEST_F(RealWhisper, BadModelFiles) {
  QV_USE_REAL_WHISPER();
  std::ofstream(dir_ / "garbage.bin") << "this is not a whisper model";
  std::ofstream(dir_ / "empty.bin");
  for (const char* name : {"garbage.bin", "empty.bin", "missing.bin"}) {
    std::string path = (dir_ / name).string();
    std::string err_file = (dir_ / "stderr").string();
    // Starts as an error so it can be assigned inside the capture's scope and checked after it.
    base::Result<std::unique_ptr<Transcriber>> t = base::Error("not run");
    {
      CaptureStderr capture(err_file);
      t = New(path, "en");
    }
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_EQ(t.error().message().rfind("stt: load model " + path + ": ", 0), 0u) << t.error().message();
    EXPECT_EQ(ReadText(err_file), "") << name;
  }
}

// LD_BIND_NOW=1 in a fresh child of this binary: a load error, not a crash.
TEST(WhisperChild, BindNow) {
  // Only the parent test sets QV_WHISPER_CHILD; run directly, this test skips.
  if (!std::getenv("QV_WHISPER_CHILD")) GTEST_SKIP() << "runs only as the child of RealWhisper.BindNowGivesALoadError";
  auto t = New(Model("en.bin"), "en");
  ASSERT_FALSE(t.ok());
  std::printf("error: %s\n", t.error().message().c_str());
  // Binding every symbol at load time makes the library's unresolved napi_ symbols fail the load.
  EXPECT_NE(t.error().message().find("undefined symbol: napi_"), std::string::npos);
}

TEST_F(RealWhisper, BindNowGivesALoadError) {
  QV_USE_REAL_WHISPER();
  base::SpawnOptions so;
  so.argv = {"/proc/self/exe", "--gtest_filter=WhisperChild.BindNow"};
  // Drops any inherited LD_BIND_NOW before adding it, so the child sees exactly one value.
  auto env = base::EnvironWithout({"LD_BIND_NOW"});
  env.push_back("LD_BIND_NOW=1");
  env.push_back("QV_WHISPER_CHILD=1");
  so.env = env;
  so.stdout_mode = base::StdioMode::kPipe;
  so.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(so, std::chrono::seconds(120));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  // The child's printed line shows that the load error carries the model path and the whisper
  // library prefix.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("error: stt: load model " + Model("en.bin") + ": whisper library: "), std::string::npos)
      << r->out;
}

// 16-bit mono WAV samples as floats at 16 kHz (linear interpolation).
std::vector<float> WavTo16k(const std::string& wav) {
  // Reads the sample rate at byte 24, where a canonical fmt chunk puts it, then walks the chunks
  // from byte 12 to find "data".
  std::vector<float> out;
  if (wav.size() < 44) return out;
  uint32_t rate;
  std::memcpy(&rate, wav.data() + 24, 4);
  size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    uint32_t len;
    std::memcpy(&len, wav.data() + pos + 4, 4);
    if (wav.compare(pos, 4, "data") == 0) {
      // The data length is clamped to the bytes actually present, then halved into 16-bit samples.
      size_t n = std::min<size_t>(len, wav.size() - pos - 8) / 2;
      std::vector<float> in(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, wav.data() + pos + 8 + i * 2, 2);
        in[i] = static_cast<float>(s) / 32768.0f;
      }
      // The output length scales by 16000 / rate, so 22050 samples at 22050 Hz give 16000; each
      // output sample blends the two nearest inputs, with the last one clamped.
      size_t m = static_cast<size_t>(static_cast<double>(n) * 16000.0 / rate);
      for (size_t j = 0; j < m; ++j) {
        double x = static_cast<double>(j) * rate / 16000.0;
        size_t i0 = static_cast<size_t>(x);
        size_t i1 = std::min(i0 + 1, n - 1);
        double f = x - static_cast<double>(i0);
        out.push_back(static_cast<float>(in[i0] * (1 - f) + in[i1] * f));
      }
      return out;
    }
    // RIFF pads odd-sized chunks to an even length, hence the extra byte.
    pos += 8 + len + (len & 1);
  }
  return out;
}

// Needs both a real model and espeak-ng; the spoken "hello world" must transcribe to text
// containing "hello" in any letter case.
TEST_F(RealWhisper, RealSpeechWithARealModel) {
  const char* model = std::getenv("QV_WHISPER_MODEL");
  if (!model || !*model) GTEST_SKIP() << "QV_WHISPER_MODEL names no real whisper model";
  QV_USE_REAL_WHISPER();
  if (base::LookPath("espeak-ng").empty()) GTEST_SKIP() << "espeak-ng is not installed";
  std::string wav = (dir_ / "hello.wav").string();
  base::SpawnOptions so;
  so.argv = {"espeak-ng", "-w", wav, "hello world"};
  auto r = base::Run(so, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok() && r->exit_code == 0);
  auto pcm = WavTo16k(ReadText(wav));
  ASSERT_FALSE(pcm.empty());
  auto t = New(model, "en");
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto text = (*t)->Transcribe(pcm);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(base::ToLower(*text).find("hello"), std::string::npos) << *text;
}

}  // namespace
}  // namespace stt
