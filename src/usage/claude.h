// The Claude subscription's usage windows, read from the Anthropic API with
// the OAuth token that Claude Code keeps in its credentials file. The token
// is borrowed, never renewed: a refused token makes the client read the file
// once more and retry only with a different token (Claude Code renews its
// own token and writes it there).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "usage/types.h"

namespace usage {

inline constexpr char kDefaultAnthropicURL[] = "https://api.anthropic.com";
// The kind of the error of a rate-limited answer (HTTP 429).
inline constexpr char kErrRateLimited[] = "rate-limited";
// The kind of the error of any other unexpected status ("HTTP 401: ...").
inline constexpr char kErrHTTP[] = "http";

class OAuthClient {
 public:
  // None when there is no file at credentials_path; otherwise a client whose
  // tokens are loaded once (also when that load fails). `base_url` is the
  // API's scheme and host.
  static std::unique_ptr<OAuthClient> New(const std::string& credentials_path, std::string base_url);

  // One reading: at most two requests. A 429 answer fails with an error of
  // kind kErrRateLimited, "rate limited (retry after 5m0s)", and sets
  // *retry_after (when given) to the delay it asked for.
  base::Result<Data> FetchUsage(std::chrono::seconds* retry_after = nullptr);

  void SetTimeoutForTest(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  OAuthClient(std::string path, std::string base_url) : path_(std::move(path)), base_url_(std::move(base_url)) {}
  void LoadCredentials();
  std::string Token();
  // One request with `token`; *status gets the HTTP status (0 on a transport failure).
  base::Result<Data> DoFetch(const std::string& token, long* status, std::chrono::seconds* retry_after);

  const std::string path_;
  const std::string base_url_;
  std::chrono::milliseconds timeout_{15000};
  std::mutex mu_;  // guards access_token_ only
  std::string access_token_;
};

// The usage answer's windows: "Current session" (five_hour) then "Current
// week (all models)" (seven_day); extra_usage.used_credits as ExtraSpent.
// "no usage entries in response" when neither window is there.
base::Result<Data> ParseOAuthResponse(std::string_view body);

// A delay in the compact form of hours, minutes and seconds: "5m0s",
// "1h0m0s", "45s", "0s".
std::string FormatDelay(std::chrono::seconds d);

// An RFC 3339 date-time ("2025-06-01T14:00:00+02:00", fraction allowed) in
// whole Unix seconds; failing that, the trimmed text with a numeric offset
// only; 0 for anything else.
int64_t IsoToUnix(std::string_view text);

// The wait a 429 answer asks for: its Retry-After as decimal seconds, at
// most 3600; 300 s when the header is absent or not an integer (an HTTP
// date included).
std::chrono::seconds RetryAfterDelay(std::string_view retry_after);

}  // namespace usage
