// The Codex usage client against an HTTPS stand-in of the ChatGPT backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/https_standin.h"
#include "usage/codex.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks usage::CodexClient against a local HTTPS server that serves a usage answer from a file
// and records each request's path and headers. SetUp points SSL_CERT_FILE at that server's CA so
// the client accepts its certificate, creates the directory the usage path is served from, and
// routes log lines into logs_. TearDown undoes both. Answer writes the body and a status rule,
// Client builds a client from the auth path, and each test then checks the parsed figures, the
// headers sent and the error texts.
class CodexUsageTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    standin_ = std::make_unique<testsupport::HttpsStandin>(root_ / "standin");
    ASSERT_TRUE(standin_->ok()) << standin_->error();
    // Set before any client makes a request, with overwrite 1, so every fetch in the test uses
    // this CA file.
    setenv("SSL_CERT_FILE", standin_->ca_file().c_str(), 1);
    auth_ = (root_ / "auth.json").string();
    fs::create_directories(standin_->root() / "backend-api/wham");
    // The sink lambda captures this, so TearDown must clear it before the fixture is destroyed.
    base::SetLogSink([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    unsetenv("SSL_CERT_FILE");
    standin_.reset();
  }
  void Answer(const std::string& body, int status = 200) {
    // WriteFileAtomic yields a false value on success, hence ASSERT_FALSE; the server then serves
    // this file at the usage path.
    ASSERT_FALSE(base::WriteFileAtomic((standin_->root() / "backend-api/wham/usage").string(), body, 0644));
    // A rule line has the form "<path> status <code>", so the same file can be answered with any
    // status.
    standin_->SetRules({"/backend-api/wham/usage status " + std::to_string(status)});
  }
  std::unique_ptr<usage::CodexClient> Client() { return usage::CodexClient::New(auth_, standin_->url()); }
  bool Logged(const std::string& s) {
    for (const auto& l : logs_)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  fs::path root_;
  std::string auth_;
  std::unique_ptr<testsupport::HttpsStandin> standin_;
  std::vector<std::string> logs_;
};

TEST_F(CodexUsageTest, HeadersAndFigures) {
  // auth.json has not been written yet, and Client returns null when the file is missing.
  EXPECT_EQ(Client(), nullptr) << "no auth file, no client";
  ASSERT_FALSE(base::WriteFileAtomic(auth_, R"({"tokens":{"access_token":"tok-1","account_id":"acc-9"},"other":1})", 0600));
  Answer(R"({"rate_limit":{"primary_window":{"used_percent":12,"reset_at":1750000000},
             "secondary_window":{"used_percent":40,"reset_at":1750500000}},"plan_type":"plus"})");
  auto c = Client();
  ASSERT_TRUE(c);
  auto u = c->FetchUsage();
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->PrimaryPercent, 12);
  EXPECT_EQ(u->PrimaryResetAt, 1750000000);
  EXPECT_EQ(u->SecondaryPercent, 40);
  EXPECT_EQ(u->SecondaryResetAt, 1750500000);
  auto reqs = standin_->RequestHeaders();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, "/backend-api/wham/usage");
  // The recorded header pairs become a map so each header can be looked up by name.
  std::map<std::string, std::string> h(reqs[0].second.begin(), reqs[0].second.end());
  EXPECT_EQ(h["Authorization"], "Bearer tok-1");
  EXPECT_EQ(h["ChatGPT-Account-Id"], "acc-9");
  EXPECT_EQ(h["User-Agent"], "codex-cli");

  // No account id: logged, and the header goes out empty.
  ASSERT_FALSE(base::WriteFileAtomic(auth_, R"({"tokens":{"access_token":"tok-2"}})", 0600));
  // The same client sends tok-2 below, which shows the auth file is read again on each FetchUsage
  // rather than only at construction.
  ASSERT_TRUE(c->FetchUsage().ok());
  EXPECT_TRUE(Logged("codex: no account_id in auth file, trying without"));
  reqs = standin_->RequestHeaders();
  ASSERT_EQ(reqs.size(), 2u);
  std::map<std::string, std::string> h2(reqs[1].second.begin(), reqs[1].second.end());
  // count() is checked first because operator[] would insert an empty value and hide a header that
  // was never sent.
  ASSERT_TRUE(h2.count("ChatGPT-Account-Id"));
  EXPECT_EQ(h2["ChatGPT-Account-Id"], "");
  EXPECT_EQ(h2["Authorization"], "Bearer tok-2");
}

TEST_F(CodexUsageTest, FailuresTable) {
  struct Case {
    const char* name;
    std::string auth, body;
    int status;
    std::string want;  // error prefix, or "" for success with four zeros
    bool requested;
  };
  // The expected error holds only 200 of these 500 characters, so the message cuts the body at
  // 200.
  const std::string long_body(500, 'x');
  const Case cases[] = {
      {"no access token", R"({"tokens":{"account_id":"a"}})", "{}", 200, "no access_token in " + auth_, false},
      {"auth not JSON", "not json", "{}", 200, "", false},
      {"fraction", R"({"tokens":{"access_token":"t","account_id":"a"}})",
       R"({"rate_limit":{"primary_window":{"used_percent":12.5}}})", 200, "codex parse: ", true},
      {"text", R"({"tokens":{"access_token":"t","account_id":"a"}})",
       R"({"rate_limit":{"secondary_window":{"reset_at":"soon"}}})", 200, "codex parse: ", true},
      {"server error", R"({"tokens":{"access_token":"t","account_id":"a"}})", long_body, 500,
       "codex HTTP 500: " + std::string(200, 'x'), true},
      {"empty object", R"({"tokens":{"access_token":"t","account_id":"a"}})", "{}", 200, "", true},
      {"no rate_limit", R"({"tokens":{"access_token":"t","account_id":"a"}})", R"({"plan_type":"pro"})", 200, "", true},
  };
  // Client needs the auth file to exist; each case then rewrites its content before fetching.
  ASSERT_FALSE(base::WriteFileAtomic(auth_, "{}", 0600));
  auto c = Client();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(auth_, tc.auth, 0600));
    Answer(tc.body, tc.status);
    const size_t before = standin_->Requests().size();
    auto u = c->FetchUsage();
    // Cases with requested false fail while reading the auth file, before any request reaches the
    // server.
    EXPECT_EQ(standin_->Requests().size(), before + (tc.requested ? 1 : 0)) << tc.name;
    // Only failure is checked here, since no error prefix is fixed for unparsable auth JSON.
    if (std::string(tc.name) == "auth not JSON") {
      EXPECT_FALSE(u.ok()) << tc.name;
      continue;
    }
    if (tc.want.empty()) {
      ASSERT_TRUE(u.ok()) << tc.name << ": " << u.error().message();
      // Missing windows or rate_limit still succeed, with every figure zero; the sum of the four
      // values must be 0.
      EXPECT_EQ(u->PrimaryPercent + u->PrimaryResetAt + u->SecondaryPercent + u->SecondaryResetAt, 0) << tc.name;
    } else {
      ASSERT_FALSE(u.ok()) << tc.name;
      // The 500 case compares the whole message, including the cut body; parse errors are matched
      // only by prefix because their detail text varies.
      if (tc.status == 500) {
        EXPECT_EQ(u.error().message(), tc.want) << tc.name;
      } else {
        EXPECT_TRUE(base::HasPrefix(u.error().message(), tc.want)) << tc.name << ": " << u.error().message();
      }
    }
  }
}

}  // namespace
