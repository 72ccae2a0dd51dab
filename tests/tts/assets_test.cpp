// Finding the speech bundles and the cache folder, on temporary trees.
#include "tts/assets.h"

#include <gtest/gtest.h>

#include <map>

#include "base/process.h"
#include "base/strings.h"
#include "stt/bundle.h"
#include "tts/speech_fixture.h"

namespace tts {
namespace {

using namespace tts::testing;

// Adds tree builders and a probe runner to SpeechTest; the probe runs as its own process, so
// discovery sees the executable path and the environment the test sets up.
class BundleTest : public SpeechTest {
 protected:
  // Makes a complete text-to-speech root.
  void MakeTTSRoot(const fs::path& root) {
    // A root holds the model file, a voices folder, an executable espeak-ng (mode 0755), its data
    // folder and the runtime library; PreferredPiecesInsideARoot relies on these exact paths.
    WriteAll(root / "kokoro" / "model.onnx", "m");
    fs::create_directories(root / "kokoro" / "voices");
    WriteAll(root / "espeak-ng" / "bin" / "espeak-ng", "e", 0755);
    fs::create_directories(root / "espeak-ng" / "share" / "espeak-ng-data");
    WriteAll(root / "libonnxruntime.so", "l");
  }
  // Copies the probe program into dir and returns its path.
  fs::path InstallProbe(const fs::path& dir) {
    fs::create_directories(dir);
    // The probe binary is copied out of QV_BIN_DIR, so lookups beside the executable start from
    // dir.
    fs::copy_file(std::string(QV_BIN_DIR) + "/tts_discover_probe", dir / "probe");
    return dir / "probe";
  }
  std::map<std::string, std::string> RunProbe(const fs::path& program, std::vector<std::string> env = {}) {
    base::SpawnOptions so;
    so.argv = {program.string()};
    // The child starts without QUORVANE_RUNTIME_DIR, so only the entries passed in env can set it.
    auto e = base::EnvironWithout({"QUORVANE_RUNTIME_DIR"});
    e.insert(e.end(), env.begin(), env.end());
    so.env = e;
    so.stdout_mode = base::StdioMode::kPipe;
    // Runs with a 30 second limit; an error fails the test and returns an empty map, so every
    // lookup then reads empty.
    auto r = base::Run(so, std::chrono::seconds(30));
    std::map<std::string, std::string> out;
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return out;
    }
    // Each key=value line becomes one entry split at the first '='; lines without '=' are skipped,
    // and a repeated key keeps its last value.
    for (const auto& line : base::Split(r->out, "\n")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
};

TEST_F(BundleTest, RuntimeDirWinsAndOnlyTheChosenRootCounts) {
  fs::path tree = dir_ / "tree";
  // The probe sits in tree/bin, with the bundle at bin/runtime/tts.
  fs::path probe = InstallProbe(tree / "bin");
  MakeTTSRoot(tree / "bin" / "runtime" / "tts");

  // Beside the executable.
  auto beside = RunProbe(probe);
  EXPECT_EQ(beside["tts.Dir"], (tree / "bin" / "runtime" / "tts").string());
  EXPECT_EQ(beside["tts.ModelPath"], (tree / "bin" / "runtime" / "tts" / "kokoro" / "model.onnx").string());
  EXPECT_EQ(beside["tts.ORTLib"], (tree / "bin" / "runtime" / "tts" / "libonnxruntime.so").string());

  // QUORVANE_RUNTIME_DIR/tts wins, even with kokoro/ holding no model; the
  // root beside the executable is then not read.
  fs::path rt = dir_ / "rt";
  fs::create_directories(rt / "tts" / "kokoro");
  // The trailing slash on the variable does not show up in the expected Dir.
  auto chosen = RunProbe(probe, {"QUORVANE_RUNTIME_DIR=" + rt.string() + "/"});
  EXPECT_EQ(chosen["tts.Dir"], (rt / "tts").string());
  EXPECT_EQ(chosen["tts.ModelPath"], "");
  EXPECT_EQ(chosen["tts.VoicesDir"], "");
  EXPECT_EQ(chosen["tts.EspeakBin"], "");
  EXPECT_EQ(chosen["tts.ORTLib"], "");
}

TEST_F(BundleTest, KokoroBesideTheExecutableAndNoModelsRootThere) {
  fs::path bin = dir_ / "tree" / "bin";
  fs::path probe = InstallProbe(bin);
  // A kokoro folder right in bin makes bin itself the text-to-speech root, but a models folder in
  // bin does not make it a speech-to-text root.
  fs::create_directories(bin / "kokoro" / "voices");
  WriteAll(bin / "models" / "ggml-base.bin", "w");
  auto got = RunProbe(probe);
  EXPECT_EQ(got["tts.Dir"], bin.string());
  EXPECT_EQ(got["tts.VoicesDir"], (bin / "kokoro" / "voices").string());
  EXPECT_EQ(got["stt.Dir"], "");
  EXPECT_EQ(got["stt.ModelPath"], "");

  // A lib/quorvane tree (the third roots).
  WriteAll(dir_ / "tree" / "lib" / "quorvane" / "stt" / "models" / "ggml-tiny.bin", "w");
  got = RunProbe(probe);
  // tree/lib/quorvane/stt is found from bin by way of its parent, tree.
  EXPECT_EQ(got["stt.Dir"], (dir_ / "tree" / "lib" / "quorvane" / "stt").string());
  EXPECT_EQ(got["stt.ModelPath"], (dir_ / "tree" / "lib" / "quorvane" / "stt" / "models" / "ggml-tiny.bin").string());
}

TEST_F(BundleTest, StartedThroughALinkFindsTheBundleBesideItsTarget) {
  fs::path bin = dir_ / "tree" / "bin";
  fs::path probe = InstallProbe(bin);
  MakeTTSRoot(bin / "runtime" / "tts");
  fs::create_directories(dir_ / "elsewhere");
  // The link sits outside the tree, and the expected Dir is beside the link's target, so discovery
  // follows the executable path through the link.
  fs::create_symlink(probe, dir_ / "elsewhere" / "probe");
  auto got = RunProbe(dir_ / "elsewhere" / "probe");
  EXPECT_EQ(got["tts.Dir"], (bin / "runtime" / "tts").string());
}

TEST_F(BundleTest, PreferredPiecesInsideARoot) {
  fs::path rt = dir_ / "rt";
  fs::path root = rt / "tts";
  MakeTTSRoot(root);
  WriteAll(root / "espeak-ng" / "espeak-ng", "e", 0755);
  fs::create_directories(root / "espeak-ng" / "espeak-ng-data");
  WriteAll(root / "libonnxruntime.so.1.24.4", "l");
  // Discovery runs in this process here, with QUORVANE_RUNTIME_DIR pointing at rt.
  ScopedEnv env("QUORVANE_RUNTIME_DIR", rt.c_str());
  BundleLayout b = DiscoverBundle();
  // With both layouts present, the bin/ and share/ paths win over the flat espeak-ng ones, and the
  // unversioned library wins over the versioned one.
  EXPECT_EQ(b.Dir, root.string());
  EXPECT_EQ(b.EspeakBin, (root / "espeak-ng" / "bin" / "espeak-ng").string());
  EXPECT_EQ(b.EspeakDataDir, (root / "espeak-ng" / "share" / "espeak-ng-data").string());
  EXPECT_EQ(b.ORTLib, (root / "libonnxruntime.so").string());

  fs::remove(root / "espeak-ng" / "bin" / "espeak-ng");
  fs::remove(root / "espeak-ng" / "share" / "espeak-ng-data");
  fs::remove(root / "libonnxruntime.so");
  // Once the preferred pieces are gone, the flat paths and the versioned library are chosen.
  b = DiscoverBundle();
  EXPECT_EQ(b.EspeakBin, (root / "espeak-ng" / "espeak-ng").string());
  EXPECT_EQ(b.EspeakDataDir, (root / "espeak-ng" / "espeak-ng-data").string());
  EXPECT_EQ(b.ORTLib, (root / "libonnxruntime.so.1.24.4").string());

  // A model folder with a file named like the model is no model.
  fs::remove(root / "kokoro" / "model.onnx");
  fs::create_directories(root / "kokoro" / "model.onnx");
  EXPECT_EQ(DiscoverBundle().ModelPath, "");
}

TEST_F(BundleTest, PickModelTable) {
  fs::path models = dir_ / "models";
  // Gives only the file name of the pick, or empty when nothing was chosen.
  auto pick = [&](const std::string& name = "") {
    std::string got = stt::PickModel(models.string(), name);
    return got.empty() ? "" : fs::path(got).filename().string();
  };
  EXPECT_EQ(pick(), "");  // no folder
  WriteAll(models / "ggml-tiny.bin", "w");
  WriteAll(models / "ggml-base.bin", "w");
  // These expectations rank distil-small above base above tiny, which is not byte order, where
  // base would come first.
  EXPECT_EQ(pick(), "ggml-base.bin");
  WriteAll(models / "ggml-distil-small.en-q5_0.bin", "w");
  EXPECT_EQ(pick(), "ggml-distil-small.en-q5_0.bin");
  EXPECT_EQ(pick("ggml-tiny.bin"), "ggml-tiny.bin");  // the preferred name wins
  // A preferred name that is absent falls back to the usual choice.
  EXPECT_EQ(pick("ggml-none.bin"), "ggml-distil-small.en-q5_0.bin");

  // Among these names the smallest in byte order wins: '.' (0x2e) sorts before 'a', and 'a' before
  // 'y', so each new file below takes over.
  fs::remove_all(models);
  fs::create_directories(models / "ggml-x.bin");  // a folder is skipped
  WriteAll(models / "ggml-y.bin", "w");
  EXPECT_EQ(pick(), "ggml-y.bin");
  fs::create_symlink(dir_ / "nowhere", models / "ggml-a.bin");  // a dangling link counts by its name
  EXPECT_EQ(pick(), "ggml-a.bin");
  WriteAll(models / "ggml-.bin", "w");  // prefix and suffix alone
  EXPECT_EQ(pick(), "ggml-.bin");
  WriteAll(models / "Ggml-0.bin", "w");  // byte order, and the prefix is exact
  // 'G' is 0x47 and sorts before 'g' (0x67), so this file would win if it matched the prefix.
  EXPECT_EQ(pick(), "ggml-.bin");

  // The discovery through QUORVANE_RUNTIME_DIR.
  fs::path rt = dir_ / "rt";
  WriteAll(rt / "stt" / "models" / "ggml-small.bin", "w");
  ScopedEnv env("QUORVANE_RUNTIME_DIR", rt.c_str());
  // The speech-to-text root is QUORVANE_RUNTIME_DIR/stt, and its model comes from the models
  // folder inside it.
  auto layout = stt::DiscoverBundle("");
  EXPECT_EQ(layout.Dir, (rt / "stt").string());
  EXPECT_EQ(layout.ModelPath, (rt / "stt" / "models" / "ggml-small.bin").string());
}

TEST(CacheDir, Table) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // "" means an error
  };
  // XDG_CACHE_HOME counts only when absolute; otherwise the path falls back to HOME/.cache, and
  // without HOME the call fails; quorvane/tts is appended in both cases.
  const Case cases[] = {
      {"/xdg", "/home/u", "/xdg/quorvane/tts"},
      {"rel/cache", "/home/u", "/home/u/.cache/quorvane/tts"},
      {nullptr, "/home/u", "/home/u/.cache/quorvane/tts"},
      {"rel", nullptr, ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = DefaultCacheDir();
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << (c.xdg ? c.xdg : "-");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tts
