// The Claude usage client: its date rule, its back-off, and readings against
// an HTTPS stand-in of the usage endpoint.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "standin_fixture.h"
#include "usage/claude.h"

namespace {

using usagetest::kClaudePath;

TEST(ClaudeUsage, DateRule) {
  const int64_t noon = 1748779200;  // 2025-06-01T12:00:00Z
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"2025-06-01T14:00:00+02:00", noon},
      {"2025-06-01T12:00:00.5Z", noon},
      {"2025-06-01T12:00:00.123456789Z", noon},
      {" 2025-06-01T14:00:00+02:00 ", noon},
      {"2025-06-01T07:30:00-04:30", noon},
      {" 2025-06-01T12:00:00Z ", 0},
      {"", 0},
      {"tomorrow", 0},
      {"2025-02-30T12:00:00Z", 0},
      {"2025-06-01 12:00:00Z", 0},
      {"2025-06-01T24:00:00Z", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::IsoToUnix(c.text), c.want) << c.text;
}

TEST(ClaudeUsage, RetryAfter) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"120", 120}, {"7200", 3600}, {"3600", 3600}, {"Wed, 21 Oct 2015 07:28:00 GMT", 300}, {"", 300}, {"0", 0},
      {"99999999999999999999", 3600}, {"12s", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::RetryAfterDelay(c.value).count(), c.want) << c.value;
}

}  // namespace

namespace {

TEST(ClaudeUsage, DelayText) {
  struct Case {
    int64_t s;
    const char* want;
  };
  const Case cases[] = {{0, "0s"}, {45, "45s"}, {120, "2m0s"}, {300, "5m0s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"}};
  for (const auto& c : cases) EXPECT_EQ(usage::FormatDelay(std::chrono::seconds(c.s)), c.want);
}

class ClaudeClientTest : public usagetest::StandinTest {
 protected:
  std::unique_ptr<usage::OAuthClient> Client() { return usage::OAuthClient::New(creds_, standin_->url()); }
};

constexpr char kBothWindows[] =
    R"({"five_hour":{"utilization":42.7,"resets_at":"2025-06-01T14:00:00+02:00"},)"
    R"("seven_day":{"utilization":17,"resets_at":"2025-06-07T12:00:00.5Z"},)"
    R"("seven_day_opus":null,"extra_usage":{"is_enabled":true,"used_credits":3.25}})";

TEST_F(ClaudeClientTest, HeadersAndWindows) {
  EXPECT_EQ(Client(), nullptr) << "no credentials file, no client";
  WriteCreds("tok-1");
  Serve(kClaudePath, kBothWindows);
  auto c = Client();
  ASSERT_TRUE(c);
  auto d = c->FetchUsage();
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[0].Label, "Current session");
  EXPECT_EQ(d->Entries[0].Percent, 42);
  EXPECT_EQ(d->Entries[0].ResetsAt, 1748779200);
  EXPECT_EQ(d->Entries[0].Resets, "");
  EXPECT_EQ(d->Entries[1].Label, "Current week (all models)");
  EXPECT_EQ(d->Entries[1].Percent, 17);
  EXPECT_EQ(d->Entries[1].ResetsAt, 1749297600);
  EXPECT_EQ(d->ExtraSpent, 3.25);
  EXPECT_FALSE(d->Codex);
  auto reqs = RequestsTo(kClaudePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["Authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["anthropic-beta"], "oauth-2025-04-20");
}

TEST_F(ClaudeClientTest, AnswersTable) {
  WriteCreds("tok-1");
  auto c = Client();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string body;
    std::string rule;   // arguments after "<path> status"
    std::string want;   // error text; "" for success
    int64_t retry = -1;  // the delay of a rate-limited answer
    int64_t percent = 0;
  };
  const std::string long_body(300, 'e');
  const Case cases[] = {
      {"only extra usage", R"({"extra_usage":{"used_credits":5}})", "200", "no usage entries in response"},
      {"null windows", R"({"five_hour":null,"seven_day":null})", "200", "no usage entries in response"},
      {"retry 120", "{}", "429 Retry-After=120", "rate limited (retry after 2m0s)", 120},
      {"retry 7200", "{}", "429 Retry-After=7200", "rate limited (retry after 1h0m0s)", 3600},
      {"retry date", "{}", "429 Retry-After=Wed,%2021%20Oct%202015%2007:28:00%20GMT",
       "rate limited (retry after 5m0s)", 300},
      {"retry none", "{}", "429", "rate limited (retry after 5m0s)", 300},
      {"retry 0", "{}", "429 Retry-After=0", "rate limited (retry after 0s)", 0},
      {"server error", long_body, "500", "HTTP 500: " + std::string(200, 'e')},
      {"not json", "<html>", "200", "parse response: "},
      {"truncated", R"({"five_hour":{"utilization":99.9}})", "200", "", -1, 99},
      {"no utilization", R"({"five_hour":{"resets_at":"soon"}})", "200", "", -1, 0},
  };
  for (const auto& tc : cases) {
    Serve(kClaudePath, tc.body);
    Rules({std::string(kClaudePath) + " status " + tc.rule});
    const size_t before = RequestsTo(kClaudePath).size();
    std::chrono::seconds retry{-1};
    auto d = c->FetchUsage(&retry);
    EXPECT_EQ(RequestsTo(kClaudePath).size(), before + 1) << tc.name << ": one request, never a retry";
    if (tc.want.empty()) {
      ASSERT_TRUE(d.ok()) << tc.name << ": " << d.error().message();
      ASSERT_EQ(d->Entries.size(), 1u) << tc.name;
      EXPECT_EQ(d->Entries[0].Percent, tc.percent) << tc.name;
      EXPECT_EQ(d->Entries[0].ResetsAt, 0) << tc.name;
      continue;
    }
    ASSERT_FALSE(d.ok()) << tc.name;
    EXPECT_TRUE(base::HasPrefix(d.error().message(), tc.want)) << tc.name << ": " << d.error().message();
    if (tc.retry >= 0) {
      EXPECT_EQ(d.error().message(), tc.want) << tc.name;
      EXPECT_TRUE(d.error().Is(usage::kErrRateLimited)) << tc.name;
      EXPECT_EQ(retry.count(), tc.retry) << tc.name;
      EXPECT_TRUE(log_.Has("oauth: 429 rate limited, Retry-After: " + usage::FormatDelay(std::chrono::seconds(tc.retry))))
          << tc.name;
    } else {
      EXPECT_FALSE(d.error().Is(usage::kErrRateLimited)) << tc.name;
    }
  }
}

// A refused token: the file is read once more, and only a different token
// gets a second request. Nothing is renewed or written.
TEST_F(ClaudeClientTest, RefusedTokenRereadsTheFile) {
  WriteCreds("tok-old");
  Serve(kClaudePath, kBothWindows);
  Serve("/refused", std::string(250, 'r'));
  Rules({std::string(kClaudePath) + "@tok-old status 401 body:/refused",
         std::string(kClaudePath) + "@tok-older status 401 body:/refused"});
  auto c = Client();
  ASSERT_TRUE(c);

  // The file unchanged: one request, the 401 with 200 bytes of its body.
  auto d = c->FetchUsage();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "HTTP 401: " + std::string(200, 'r'));
  EXPECT_EQ(RequestsTo(kClaudePath).size(), 1u);
  EXPECT_TRUE(log_.Has("oauth: 401, re-reading credentials from disk"));

  // Claude Code wrote a new token: the second request carries it.
  WriteCreds("tok-new");
  d = c->FetchUsage();
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto reqs = RequestsTo(kClaudePath);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["Authorization"], "Bearer tok-old");
  EXPECT_EQ(reqs[2]["Authorization"], "Bearer tok-new");
  // The new token stays in use.
  ASSERT_TRUE(c->FetchUsage().ok());
  ASSERT_EQ(RequestsTo(kClaudePath).size(), 4u);
  EXPECT_EQ(RequestsTo(kClaudePath)[3]["Authorization"], "Bearer tok-new");

  // Both tokens refused: two requests, the second 401 returned.
  Rules({std::string(kClaudePath) + " status 401 body:/refused"});
  WriteCreds("tok-newer");
  d = c->FetchUsage();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::HasPrefix(d.error().message(), "HTTP 401: "));
  EXPECT_EQ(RequestsTo(kClaudePath).size(), 6u);
  // A token renewal endpoint is never asked.
  for (const auto& r : standin_->Requests()) EXPECT_EQ(r.find("/api/oauth/token"), std::string::npos) << r;
  // The credentials file was never written.
  auto creds = base::ReadFile(creds_);
  ASSERT_TRUE(creds.ok());
  EXPECT_NE(creds->find("tok-newer"), std::string::npos);
}

TEST_F(ClaudeClientTest, CredentialsNotJSONLeakNothing) {
  const std::string secret = R"({"claudeAiOauth":{"accessToken":"sk-ant-SECRET-tok)";  // cut short
  ASSERT_FALSE(base::WriteFileAtomic(creds_, secret, 0600));
  Serve(kClaudePath, kBothWindows);
  auto c = Client();
  ASSERT_TRUE(c) << "a file that exists gives a client";
  auto d = c->FetchUsage();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "no OAuth access token");
  EXPECT_TRUE(RequestsTo(kClaudePath).empty());
  EXPECT_EQ(log_.Count("oauth: failed to parse credentials: "), 2) << "at creation and again at the reading";
  for (const auto& l : log_.Lines()) {
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    EXPECT_EQ(l.find("claudeAiOauth"), std::string::npos) << l;
  }
  EXPECT_TRUE(log_.Has("oauth: failed to parse credentials: syntax error at byte"));

  // Once the file holds a token, the next reading finds it.
  WriteCreds("tok-2");
  d = c->FetchUsage();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(RequestsTo(kClaudePath).size(), 1u);
}

}  // namespace
