// The Codex subscription's rate-limit windows, read from the ChatGPT
// backend with the token the Codex program keeps in its auth file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace usage {

// The two Codex rate-limit windows: spent percent and reset instant (Unix
// seconds) of each.
struct CodexUsage {
  int64_t PrimaryPercent = 0;
  int64_t PrimaryResetAt = 0;
  int64_t SecondaryPercent = 0;
  int64_t SecondaryResetAt = 0;
};

inline constexpr char kDefaultChatGPTURL[] = "https://chatgpt.com";

class CodexClient {
 public:
  // None when there is no file at auth_path (a file made later is not
  // noticed); any other answer of the file system gives a client. `base_url`
  // is the backend's scheme and host ("https://chatgpt.com").
  static std::unique_ptr<CodexClient> New(const std::string& auth_path, std::string base_url);

  // One reading: one request, no retry. The auth file is read every time.
  base::Result<CodexUsage> FetchUsage();
  // The access token and account id of the auth file.
  base::Result<std::pair<std::string, std::string>> LoadTokens();

  void SetTimeoutForTest(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  CodexClient(std::string auth_path, std::string base_url)
      : auth_path_(std::move(auth_path)), base_url_(std::move(base_url)) {}
  std::string auth_path_;
  std::string base_url_;
  std::chrono::milliseconds timeout_{15000};
};

// Parses the usage answer: integers only.
base::Result<CodexUsage> ParseCodexUsage(std::string_view body);

}  // namespace usage
