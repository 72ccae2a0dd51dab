// A temporary folder with an HTTPS stand-in of the usage endpoints (trusted
// through SSL_CERT_FILE) and the logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/https_standin.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace usagetest {

namespace fs = std::filesystem;

// The request paths of the two usage endpoints, served as files under the server root.
inline constexpr char kClaudePath[] = "/api/oauth/usage";
inline constexpr char kCodexPath[] = "/backend-api/wham/usage";

// Each test gets a temporary root with an HTTPS server under root/standin. SSL_CERT_FILE points at
// that server's CA file, so clients in this process accept its certificate.
class StandinTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    standin_ = std::make_unique<testsupport::HttpsStandin>(root_ / "standin");
    // Stops the test at once if the server did not come up, showing its error.
    ASSERT_TRUE(standin_->ok()) << standin_->error();
    cert_env_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", standin_->ca_file());
    creds_ = (root_ / "credentials.json").string();
    codex_auth_ = (root_ / "auth.json").string();
  }
  void TearDown() override {
    // The server is destroyed before SSL_CERT_FILE is restored.
    standin_.reset();
    cert_env_.reset();
  }

  // Serves `body` at `path` (a file of the stand-in's root).
  void Serve(const std::string& path, const std::string& body) {
    // substr(1) drops the leading '/', because joining an absolute path with operator/ would
    // replace the root instead of nesting under it.
    fs::create_directories((standin_->root() / path.substr(1)).parent_path());
    ASSERT_FALSE(base::WriteFileAtomic((standin_->root() / path.substr(1)).string(), body, 0644));
  }
  void Rules(const std::vector<std::string>& lines) { standin_->SetRules(lines); }
  void WriteCreds(const std::string& access_token) {
    // Written with mode 0600. The token is the only field a test varies, and "x" is an extra
    // top-level key.
    ASSERT_FALSE(base::WriteFileAtomic(
        creds_, R"({"claudeAiOauth":{"accessToken":")" + access_token + R"(","refreshToken":"r-1","expiresAt":1},"x":2})",
        0600));
  }
  void WriteCodexAuth(const std::string& token, const std::string& account) {
    ASSERT_FALSE(base::WriteFileAtomic(
        codex_auth_, R"({"tokens":{"access_token":")" + token + R"(","account_id":")" + account + R"("}})", 0600));
  }
  // The requests to `path` so far, each as its header table.
  std::vector<std::map<std::string, std::string>> RequestsTo(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    // Keeps the order in which requests arrived and matches the path exactly.
    for (const auto& [p, hs] : standin_->RequestHeaders()) {
      if (p == path) out.emplace_back(hs.begin(), hs.end());
    }
    return out;
  }

  fs::path root_;
  std::string creds_, codex_auth_;
  std::unique_ptr<testsupport::HttpsStandin> standin_;
  std::unique_ptr<testsupport::ScopedEnv> cert_env_;
  // Collects the logger's lines so tests can search them.
  testsupport::LogCapture log_;
};

}  // namespace usagetest
