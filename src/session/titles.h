// What the agent programs call their conversations: the readers of the
// files Claude Code, Codex, Gemini CLI and Copilot CLI keep, from which the
// host takes a terminal session's name and the agent's own session id.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace session {

// A title from free text: trimmed, cut at the first line feed, and after 40
// bytes (then "…" appended).
std::string TrimTitle(std::string_view text);

// The name the lowest screen line holding "#rename " gives (the rest of
// the trimmed line after it, trimmed); nullopt when no line holds it.
std::optional<std::string> FindShellRename(std::string_view screen);

// The folder under ~/.claude/projects where Claude Code keeps the
// transcripts of working folder `cwd`: every character but an ASCII letter or
// digit becomes "-" (/home/u/a_b.c gives -home-u-a-b-c).
std::string ClaudeProjectFolder(std::string_view cwd);
// ~/.claude/projects/<ClaudeProjectFolder(cwd)>/<key>.jsonl; "" without a
// home folder or key.
std::string ClaudeTranscriptPath(const std::string& cwd, const std::string& key);
// Whether Claude Code has stored a conversation under `key` that it can
// resume: a transcript <key>.jsonl in any project folder under
// ~/.claude/projects holding a user record. Before its first prompt Claude
// stores nothing and refuses to resume the id.
bool ClaudeConversationStored(const std::string& key);
// The newest custom title in the transcript's last 16 KiB, else the newest
// slug there, else "".
std::string ReadClaudeTitle(const std::string& cwd, const std::string& key);

// The id of the first "rollout-...-<id>.jsonl" in the sessions folder's day
// folder of `start` (local date) modified no earlier than 5 s before it.
std::string FindCodexSessionFile(const std::string& sessions_dir, std::chrono::system_clock::time_point start);
// The last non-empty thread name the index gives the id; "" with none.
std::string ReadCodexThreadName(const std::string& index_path, const std::string& id);

// What a Gemini chat file says: its session id and the first text the user
// typed (the CLI's own session context block is not one).
struct GeminiChat {
  std::string session_id;
  std::string first_user_text;
};
// The chat file of the folder modified last, no earlier than 5 s before
// `start`: "session-*.json" (one object) or "session-*.jsonl" (one record a
// line); "" with none.
std::string FindGeminiChatFile(const std::string& chats_dir, std::chrono::system_clock::time_point start);
std::optional<GeminiChat> ReadGeminiChat(const std::string& path);

// The content of the first "user.message" of a Copilot event log; nullopt
// when the log cannot be read, "" when it holds none yet.
std::optional<std::string> ReadCopilotFirstPrompt(const std::string& events_path);

}  // namespace session
