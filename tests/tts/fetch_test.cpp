// Downloading the model and voices from a local HTTPS stand-in of the model
// repository.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "support/https_standin.h"
#include "tts/assets.h"
#include "tts/speech_fixture.h"
#include "tts/synth.h"

namespace tts {
namespace {

using namespace tts::testing;
using namespace std::chrono_literals;

// Path prefix of every served file: served() drops its leading '/' to build the location on the
// server's disk, and the expected request lines and error messages include it as it stands.
const std::string kRepo = "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main";

// Returns the raw 32-byte digest, not hex; comparing digests keeps a failure message short instead
// of printing the 100,012-byte model.
std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Each test gets a fresh HTTPS server rooted at dir_/server that serves a model, a quantised
// variant and the bm_lewis voice. The environment is pointed at that server and its CA file, with
// proxies and the variant unset.
class FetchTest : public SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    server_ = std::make_unique<testsupport::HttpsStandin>(dir_ / "server");
    ASSERT_TRUE(server_->ok()) << server_->error();
    // What the repository serves: a model and the voice bm_lewis.
    model_ = "model bytes " + std::string(100000, 'm');
    voice_ = GeneratedVoice();
    WriteAll(served("onnx/model.onnx"), model_);
    // The variant differs from model.onnx by a prefix, so a test can tell which file ended up in
    // the cache.
    WriteAll(served("onnx/model_q8f16.onnx"), "quantised " + model_);
    WriteAll(served("voices/bm_lewis.bin"), voice_);
    // The ScopedEnv members are optional so they can be built here, after the server exists and
    // its URL and CA file are known.
    repo_env_.emplace("QUORVANE_TTS_REPOSITORY", server_->url().c_str());
    ca_env_.emplace("SSL_CERT_FILE", server_->ca_file().c_str());
    // Passing nullptr unsets each proxy variable, so fetches go straight to the server unless a
    // test sets one itself.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) proxy_env_.emplace_back(v, nullptr);
    variant_env_.emplace("TTS_KOKORO_VARIANT", nullptr);
  }
  void TearDown() override {
    // Brings the stall bound back to 60 s, so the 2 s bound set by the broken-transfer test does
    // not carry into later tests.
    SetStallBoundForTest(60s);
    server_.reset();
    // The proxy was started in its own process group, so killing the group also ends any child it
    // started; WaitExit then collects it.
    if (proxy_pid_ > 0) {
      base::KillGroup(proxy_pid_, SIGKILL);
      base::WaitExit(proxy_pid_);
    }
    SpeechTest::TearDown();
  }
  // Maps a repository-relative name such as "voices/bm_lewis.bin" to <root>/<kRepo without its
  // leading '/'>/voices/bm_lewis.bin.
  fs::path served(const std::string& rel) { return server_->root() / kRepo.substr(1) / rel; }
  // Files in the cache other than the two final names: temporary files.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(cache_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(cache_)) {
      std::string name = e.path().filename().string();
      // Directories and the two final file names are skipped; anything else left in the cache is
      // counted as a leftover.
      if (e.is_directory() || name == "model.onnx" || name == "bm_lewis.bin") continue;
      out.push_back(e.path().string());
    }
    return out;
  }

  std::unique_ptr<testsupport::HttpsStandin> server_;
  std::string model_, voice_;
  std::optional<ScopedEnv> repo_env_, ca_env_, variant_env_;
  std::vector<ScopedEnv> proxy_env_;
  // -1 means no proxy was started, so TearDown has nothing to kill.
  pid_t proxy_pid_ = -1;
};

TEST_F(FetchTest, FetchesModelAndVoiceOnce) {
  fs::remove_all(cache_);
  // Fetch returns a base::Error that is false on success.
  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  EXPECT_EQ(Sha256(ReadAll(cache_ / "model.onnx")), Sha256(model_));
  EXPECT_EQ(Sha256(ReadAll(cache_ / "voices" / "bm_lewis.bin")), Sha256(voice_));
  EXPECT_TRUE(Leftovers().empty());
  // Exactly one GET per file, the model first and then the voice.
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"GET " + kRepo + "/onnx/model.onnx",
                                                           "GET " + kRepo + "/voices/bm_lewis.bin"}));
  // Present files are not asked for again, also after the variant changes.
  ScopedEnv variant("TTS_KOKORO_VARIANT", "model_q8f16.onnx");
  // With both files present there are no new requests, even though the variant now names a
  // different file.
  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(ReadAll(cache_ / "model.onnx"), model_);

  // An empty model counts as missing: it is fetched again (with the variant).
  WriteAll(cache_ / "model.onnx", "");
  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  // A zero-length model.onnx is fetched again, and this time from the variant's path under onnx/,
  // while the file in the cache keeps the name model.onnx.
  EXPECT_EQ(server_->Requests().back(), "GET " + kRepo + "/onnx/model_q8f16.onnx");
  EXPECT_EQ(ReadAll(cache_ / "model.onnx"), "quantised " + model_);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, NotFoundVoice) {
  // The rule makes the server answer 404 for the voice path.
  server_->SetRules({kRepo + "/voices/bm_lewis.bin 404"});
  base::Error err = Fetch(cache_.string(), {"bm_lewis"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "fetch voice bm_lewis: GET " + server_->url() + kRepo + "/voices/bm_lewis.bin: 404 Not Found");
  // The model was fetched before the voice failed, and it stays in the cache.
  EXPECT_EQ(ReadAll(cache_ / "model.onnx"), model_);
  EXPECT_FALSE(fs::exists(cache_ / "voices" / "bm_lewis.bin"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, FollowsRedirects) {
  // Same host, then from 127.0.0.1 to localhost.
  server_->SetRules({kRepo + "/onnx/model.onnx redirect /elsewhere/model",
                     kRepo + "/voices/bm_lewis.bin redirect " + server_->url("localhost") + "/v/bm_lewis.bin"});
  WriteAll(server_->root() / "elsewhere" / "model", model_);
  WriteAll(server_->root() / "v" / "bm_lewis.bin", voice_);
  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  EXPECT_EQ(ReadAll(cache_ / "model.onnx"), model_);
  EXPECT_EQ(ReadAll(cache_ / "voices" / "bm_lewis.bin"), voice_);
  // Four requests: one redirect answer and one final GET for each of the two files, the voice's
  // target on localhost instead of 127.0.0.1.
  EXPECT_EQ(server_->Requests().size(), 4u);
}

TEST_F(FetchTest, BrokenTransfersLeaveNothing) {
  // With a 2 s bound, the "stall" case fails in about 2 s instead of the 60 s default.
  SetStallBoundForTest(2s);
  for (const std::string rule : {"cut 5000", "stall"}) {
    server_->SetRules({kRepo + "/onnx/model.onnx " + rule});
    base::Error err = Fetch(cache_.string(), {"bm_lewis"});
    ASSERT_TRUE(err) << rule;
    // rfind(prefix, 0) == 0 checks that the message starts with this prefix, whatever cause
    // follows it.
    EXPECT_EQ(err.message().rfind("fetch model: Get \"" + server_->url() + kRepo + "/onnx/model.onnx\": ", 0), 0u)
        << err.message();
    EXPECT_FALSE(fs::exists(cache_ / "model.onnx")) << rule;
    EXPECT_TRUE(Leftovers().empty()) << rule;
  }
}

// The stopper thread waits until the server has logged a request, so the stop arrives during the
// stalled transfer and not before it starts.
TEST_F(FetchTest, StopRequestEndsAStalledTransfer) {
  server_->SetRules({kRepo + "/onnx/model.onnx stall"});
  std::stop_source stop;
  std::thread stopper([&] {
    while (server_->Requests().empty()) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  base::Error err = Fetch(cache_.string(), {"bm_lewis"}, stop.get_token());
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fetch model: Get \"" + server_->url() + kRepo + "/onnx/model.onnx\": cancelled");
  EXPECT_FALSE(fs::exists(cache_ / "model.onnx"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, UntrustedCertificateAndPlainHttp) {
  {
    // Without SSL_CERT_FILE the server's certificate cannot be verified, and the error must
    // mention the certificate.
    ScopedEnv no_ca("SSL_CERT_FILE", nullptr);
    base::Error err = Fetch(cache_.string(), {"bm_lewis"});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(cache_ / "model.onnx"));
    EXPECT_TRUE(Leftovers().empty());
  }
  // A plain http repository address is refused before any request reaches the server.
  ScopedEnv http("QUORVANE_TTS_REPOSITORY", ("http://127.0.0.1:" + std::to_string(server_->port())).c_str());
  base::Error err = Fetch(cache_.string(), {"bm_lewis"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fetch model: QUORVANE_TTS_REPOSITORY must be an https address");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(FetchTest, CacheUnderARegularFile) {
  WriteAll(dir_ / "file", "x");
  // The cache path lies under a regular file, so creating it fails with ENOTDIR and no download is
  // attempted.
  base::Error err = Fetch((dir_ / "file" / "cache").string(), {"bm_lewis"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file" / "cache").string() + ": Not a directory");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(FetchTest, ThroughAProxy) {
  if (base::LookPath("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  int port = 0;
  {
    // A free port from the kernel.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the kernel pick a free loopback port; the socket is closed right away
    // so the proxy can bind that port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  std::string log = (dir_ / "tinyproxy.log").string();
  WriteAll(dir_ / "tinyproxy.conf", "Port " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                                        "LogLevel Info\nLogFile \"" + log + "\"\n");
  base::SpawnOptions so;
  so.argv = {"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()};
  // Its own process group lets TearDown kill the proxy with KillGroup.
  so.new_process_group = true;
  so.stdout_mode = base::StdioMode::kNull;
  so.stderr_mode = base::StdioMode::kNull;
  auto child = base::Spawn(so);
  ASSERT_TRUE(child.ok()) << child.error().message();
  proxy_pid_ = child->pid;
  // Waits until the proxy accepts connections.
  bool up = false;
  // Tries to connect up to 500 times, 10 ms apart, about 5 s in all.
  for (int i = 0; i < 500 && !up; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "tinyproxy did not start";
  ScopedEnv proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy2("NO_PROXY", nullptr);
  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text.ok());
  // A CONNECT line in the proxy log shows the HTTPS fetch went through the proxy as a tunnel.
  EXPECT_NE(text->find("CONNECT"), std::string::npos) << *text;
  EXPECT_EQ(ReadAll(cache_ / "voices" / "bm_lewis.bin"), voice_);
}

// The synthesiser before and after the download, with the stand-in model and
// the real voice file served.
TEST_F(FetchTest, SpeaksOnceTheDownloadHasArrived) {
  QV_NEED_RUNTIME();
  std::string real_voice = kSpeechDir + "/kokoro/voices/bm_lewis.bin";
  // Skips with the returned reason when the real voice file is not present.
  std::string why = MissingSpeechFile(real_voice);
  if (!why.empty()) GTEST_SKIP() << why;
  fs::copy_file(FixtureModel("kokoro_sig.onnx"), served("onnx/model.onnx"), fs::copy_options::overwrite_existing);
  fs::copy_file(real_voice, served("voices/bm_lewis.bin"), fs::copy_options::overwrite_existing);
  fs::remove_all(cache_);

  // The synthesiser is created while the cache is still empty.
  Synth synth(cache_.string());
  auto before = synth.Generate({}, "hello", "", 1);
  // The first call fails with a message that starts with "kokoro model missing".
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message().rfind("kokoro model missing", 0), 0u) << before.error().message();

  ASSERT_FALSE(Fetch(cache_.string(), {"bm_lewis"}));
  // The same Synth object speaks after the fetch, without being created again.
  auto after = synth.Generate({}, "hello", "", 1);
  ASSERT_TRUE(after.ok()) << after.error().message();
  // The expected audio uses speed 1.0 and the voice row at index kFakeIds.size() - 2.
  EXPECT_EQ(*after, Expected(kFakeIds, 1.0f, Row(ReadAll(real_voice), kFakeIds.size() - 2)));
}

}  // namespace
}  // namespace tts
