// Speech in the daemon as a user runs it: a real daemon with a speech bundle
// (the stand-in Kokoro model, a voice, the cached ONNX Runtime library, the
// installed espeak-ng), the speak command from a shell, and the download of
// the model into a fresh cache from a local stand-in repository.
#include <stdlib.h>

#include <cstring>

#include "base/strings.h"
#include "daemon_fixture.h"
#include "support/https_standin.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QV_SPEECH_DIR and QV_SPEECH_FIXTURES are supplied at build time and name the cached runtime
// libraries and the test models.
const std::string kSpeechDir = QV_SPEECH_DIR;
const std::string kFixtures = QV_SPEECH_FIXTURES;
const std::string kRepo = "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main";

struct ShResult {
  // Stays -1 when the shell could not be run at all, so a failed spawn never reads as exit 0.
  int code = -1;
  std::string out, err;
};

class SpeechRun : public DaemonRun {
 protected:
  void SetUp() override {
    DaemonRun::SetUp();
    // SetUp only records the reason, because each test checks skip_ and calls GTEST_SKIP itself;
    // when several inputs are missing, the last one checked is the one reported.
    for (const auto& p : {OrtLib(), kFixtures + "/kokoro/kokoro_sig.onnx"}) {
      if (!fs::exists(p)) skip_ = p + " is missing (scripts/fetch-speech, the speech fixtures)";
    }
    if (base::LookPath("espeak-ng").empty()) skip_ = "espeak-ng is not installed";
  }
  static std::string OrtLib() { return kSpeechDir + "/onnxruntime/libonnxruntime.so.1"; }
  // A voice whose value (r, c) is r + c/1000.
  static std::string Voice() {
    // Holds 510 rows of 256 little floats, 4 bytes each, 522240 bytes in all; for example r=3, c=7
    // stores 3.007 at byte offset (3*256+7)*4 = 3100.
    std::string out(510 * 256 * 4, '\0');
    for (size_t r = 0; r < 510; ++r) {
      for (size_t c = 0; c < 256; ++c) {
        float v = static_cast<float>(r) + static_cast<float>(c) / 1000.0f;
        std::memcpy(&out[(r * 256 + c) * 4], &v, 4);
      }
    }
    return out;
  }
  void MakeBundle(const fs::path& root) {
    // Lays the bundle out as tts/kokoro/model.onnx plus tts/kokoro/voices/bm_lewis.bin under the
    // folder passed as QUORVANE_RUNTIME_DIR.
    fs::create_directories(root / "tts" / "kokoro" / "voices");
    fs::copy_file(kFixtures + "/kokoro/kokoro_sig.onnx", root / "tts" / "kokoro" / "model.onnx");
    std::ofstream(root / "tts" / "kokoro" / "voices" / "bm_lewis.bin", std::ios::binary) << Voice();
  }
  void StartDaemon(DevPortal& portal, std::vector<std::string> env) {
    log_ = root_ / "daemon.log";
    std::vector<std::string> full = Env(portal.ws());
    // A PATH entry overwrites the fixture's own PATH instead of adding a second one, while every
    // other variable is appended.
    for (auto& e : env) {
      if (base::HasPrefix(e, "PATH=")) {
        for (auto& o : full) {
          if (base::HasPrefix(o, "PATH=")) o = e;
        }
      } else {
        full.push_back(e);
      }
    }
    // An ASSERT inside this void helper only returns from the helper, so the calling test goes on
    // after a failed start.
    ASSERT_GT(hosts_.Start({"run", "-token", "t", "-name", "alpha"}, full, log_.string()), 0);
    ASSERT_TRUE(WaitLog(log_, "signaling: sent host-caps")) << Log(log_);
  }
  ShResult Sh(const std::string& line) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", line};
    // Gives the command a small fixed environment with the daemon's HOME, so that the speak
    // command reaches the same user's daemon; Q holds the path to the binary.
    opts.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "Q=" + kBin + "/quorvane-host"};
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, 120s);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return ShResult{r->exit_code, r->out, r->err};
  }
  // Index of the first log line holding text, or npos.
  size_t At(const std::string& text) { return Log(log_).find(text); }

  std::string skip_;
  fs::path log_;
};

TEST_F(SpeechRun, BundleSpeakAndErrors) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  DevPortal portal({});
  MakeBundle(root_ / "rt");
  StartDaemon(portal, {"QUORVANE_RUNTIME_DIR=" + (root_ / "rt").string(), "TTS_ORT_LIB=" + OrtLib()});
  ASSERT_TRUE(WaitLog(log_, "stt: no model found under runtime/stt/models \u2014 call mode disabled")) << Log(log_);
  EXPECT_NE(At("tts: bundle " + (root_ / "rt" / "tts").string()), std::string::npos) << Log(log_);
  // A missing "tts: bundle" line gives npos, the largest value, so this check also fails when that
  // line is absent, not only when it comes late.
  EXPECT_LT(At("tts: bundle "), At("stt: no model found"));
  EXPECT_EQ(At("tts: fetch"), std::string::npos);  // a bundle needs no download
  EXPECT_EQ(At("not part of this build (tts"), std::string::npos);
  EXPECT_EQ(At("not part of this build (stt"), std::string::npos);

  ShResult ok = Sh("\"$Q\" speak hello");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  // The break tag inside the text must be accepted by the speak command and still end in exit 0.
  ShResult pause = Sh("\"$Q\" speak \"One. <break time='2s'/> Two.\"");
  EXPECT_EQ(pause.code, 0) << pause.err;
  // A voice name containing a path part is refused before any file is looked up.
  ShResult bad = Sh("\"$Q\" speak --voice ../x hello");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "speak: invalid voice name\n");
  ShResult missing = Sh("\"$Q\" speak --voice af_none hello");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("af_none.bin"), std::string::npos) << missing.err;
}

TEST_F(SpeechRun, WithoutEspeakThereIsNoSpeech) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  DevPortal portal({});
  MakeBundle(root_ / "rt");
  // A PATH without espeak-ng (and /bin is /usr/bin on a merged system).
  StartDaemon(portal, {"PATH=" + (root_ / "bin").string(), "QUORVANE_RUNTIME_DIR=" + (root_ / "rt").string(),
                       "TTS_ORT_LIB=" + OrtLib()});
  ASSERT_TRUE(WaitLog(log_, "stt: no model found")) << Log(log_);
  EXPECT_NE(At("tts: skipped \u2014 espeak-ng not on PATH ("), std::string::npos) << Log(log_);
  EXPECT_EQ(At("tts: bundle"), std::string::npos);
  ShResult r = Sh("\"$Q\" speak hi");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "speak: speak not supported \u2014 host has no Piper synth wired\n");
}

TEST_F(SpeechRun, FreshCacheDownloadsAndSpeaksWithoutRestart) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  testsupport::HttpsStandin repo(root_ / "repo");
  ASSERT_TRUE(repo.ok()) << repo.error();
  // The model is refused first: the daemon logs it and runs on.
  repo.SetRules({kRepo + "/onnx/model.onnx 404"});
  // substr(1) drops the leading slash, because joining an absolute path onto root() would replace
  // root() instead of extending it.
  fs::create_directories(repo.root() / kRepo.substr(1) / "voices");
  std::ofstream(repo.root() / kRepo.substr(1) / "voices" / "bm_lewis.bin", std::ios::binary) << Voice();
  DevPortal portal({});
  StartDaemon(portal, {"QUORVANE_TTS_REPOSITORY=" + repo.url(), "SSL_CERT_FILE=" + repo.ca_file(),
                       "TTS_ORT_LIB=" + OrtLib(), "XDG_CACHE_HOME=" + (root_ / "cache").string()});
  ASSERT_TRUE(WaitLog(log_, "tts: fetch: fetch model: GET " + repo.url() + kRepo + "/onnx/model.onnx: 404 Not Found"))
      << Log(log_);
  ShResult before = Sh("\"$Q\" speak hi");
  EXPECT_EQ(before.code, 1);
  EXPECT_NE(before.err.find("speak: kokoro model missing at " + (root_ / "cache" / "quorvane" / "tts").string()),
            std::string::npos)
      << before.err;

  // The files arrive (as a later download would put them): the same daemon speaks.
  fs::path cache = root_ / "cache" / "quorvane" / "tts";
  // The files are placed straight into the cache the daemon looked in, so speaking afterwards
  // shows that the model is looked up per request rather than only at start-up.
  fs::copy_file(kFixtures + "/kokoro/kokoro_sig.onnx", cache / "model.onnx");
  std::ofstream(cache / "voices" / "bm_lewis.bin", std::ios::binary) << Voice();
  ShResult after = Sh("\"$Q\" speak hi");
  EXPECT_EQ(after.code, 0) << after.err;
  auto requests = repo.Requests();
  ASSERT_FALSE(requests.empty());
  // The model is the first file the daemon asked the repository for.
  EXPECT_EQ(requests[0], "GET " + kRepo + "/onnx/model.onnx");
}

}  // namespace
