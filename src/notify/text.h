// The texts of push notifications: byte cuts, the cleaned prompt line, the
// stash file token with its emoji, and the agent hook's tool file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace notify {

// At most `limit` bytes: a longer text keeps its first limit-3 bytes and
// gets "..." (so the result is exactly `limit` long). A cut may split a
// UTF-8 character; the JSON writer turns the broken bytes into U+FFFD.
std::string Cut(std::string_view s, size_t limit);

// The first line of a prompt description without the agent's key hints,
// white space runs made single spaces, at most 120 bytes.
std::string CleanPromptDesc(std::string_view desc);

// The emoji shown for a file name, by its extension (case ignored).
std::string FileEmoji(std::string_view name);

// A body with its first "[stash:<12 hex>:<name>]" token replaced by the
// file's emoji and name (trimmed); hash and name empty without a token.
struct StashAttachment {
  std::string cleaned;
  std::string hash;
  std::string name;
};
StashAttachment ExtractStashAttachment(std::string_view body);

// Where the agent hook leaves a one-line summary of the tool call it is about
// to make, for the session with that key.
std::string ToolFilePath(std::string_view session_key);

// The summary in the tool file of that session when the file is a regular
// file of our own user (never through a link), written less than 30 s before
// `now`, readable and not blank; trimmed. nullopt otherwise.
std::optional<std::string> ReadToolFile(std::string_view session_key, std::chrono::system_clock::time_point now);

}  // namespace notify
