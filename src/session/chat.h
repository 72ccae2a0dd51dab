// Free helpers of the chat engine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/chat_event.h"
#include "session/chat_state.h"

namespace session {

// The environment of every agent process: the user's login-shell
// environment without CLAUDECODE= and CLAUDE_CODE_ENTRYPOINT= entries.
std::vector<std::string> BuildChatEnv();
// The filter of BuildChatEnv on a given list.
std::vector<std::string> FilterChatEnv(std::vector<std::string> env);

// A random version-4 UUID, lower-case (also the control request id).
std::string GenerateUUID();

// Lines longer than this are skipped to their line feed and logged.
inline constexpr size_t kMaxAgentLine = 64u << 20;

// Reads fd line by line until end of file or a read error. A line ends at a
// line feed; a carriage return before it is dropped. A line over `cap`
// bytes is skipped to its line feed and reported through `too_long`.
void ReadLines(int fd, size_t cap, const std::function<void(std::string_view)>& line,
               const std::function<void(size_t)>& too_long);

// `paths` of an event from the text it shows (text, deltas, tool output,
// errors), resolved against the working folder.
void EnrichChatPaths(ChatEvent& ev, const std::string& cwd);

// The five normalisers of Claude Code's output lines.
std::vector<ChatEvent> NormalizeClaudeAssistant(const base::Json& j);
std::vector<ChatEvent> NormalizeClaudeBlockStart(const base::Json& j);
std::vector<ChatEvent> NormalizeClaudeBlockDelta(const base::Json& j);
std::vector<ChatEvent> NormalizeClaudeToolResult(const base::Json& j);
std::vector<ChatEvent> NormalizeClaudeResult(const base::Json& j);
std::string ExtractToolResultText(const base::Json& content);

// A member of a JSON object; a null value when absent or not an object.
const base::Json& Member(const base::Json& j, const char* key);

// A prompt as logs show it: its length and the first 80 bytes.
std::string PromptPreview(std::string_view text);

// A history record that marks a compaction: an agent line reporting a
// compact boundary, or a host chat_compact event.
bool IsCompactBoundaryLine(std::string_view line);

// Prompt texts compared loosely: runs of space, tab, CR, LF and U+00A0
// become one space, none at either end; invalid bytes become U+FFFD.
std::string NormalizePromptWS(std::string_view s);
// Claude's own additions to a user message (command output, reminders).
bool IsClaudeMetaContent(std::string_view text);
// True when needle stands in haystack as whole lines (line feeds only).
bool ContainsAtLineBoundary(std::string_view haystack, std::string_view needle);
// Keeps the eager prompts of the last 60 s, at most the 20 newest.
void PruneRecentEagerPrompts(std::vector<RecentEagerPrompt>& items, base::TimePoint now);

// One display item of the folded history.
struct FoldedItem {
  uint64_t ID = 0;
  std::string Kind;  // user, assistant, tool, info, error, boundary
  std::string Text;
  std::string Tool;
  std::string ToolID;
  std::string ParentID;
  std::string Input;  // raw JSON
  std::string Output;
  bool IsError = false;
  bool Open = false;
  std::string Boundary;  // clear or compact
  std::vector<chatPathHit> Paths;
};
std::vector<FoldedItem> FoldHistory(const std::vector<ChatHistoryItem>& log);
std::vector<std::string> FoldedToLegacyEvents(const std::vector<FoldedItem>& items, uint64_t sinceSeq);
// Open tool items whose call no longer runs end as interrupted errors.
void CloseOrphanedTools(std::vector<FoldedItem>& items, const std::map<std::string, std::string>& running);
// A host command in a submitted line: "/" and one of the command names,
// ended by a space or tab; the arguments trimmed.
struct SlashCommand {
  std::string Name;
  std::string Args;
};
std::optional<SlashCommand> ParseSlashCommand(std::string_view text);
// The plain-language form of a skill command for agents other than Claude
// Code; "" when the agent has none.
std::string SkillToPrompt(const std::string& command, const std::string& args);
// The first fast model of the agent's candidates that `models` holds, or "".
std::string PickFastModel(const std::string& tool, const std::vector<std::string>& models,
                          const std::string& current);
// The permission mode a running Claude agent is told for a host mode.
std::string MapClaudePermissionMode(const std::string& mode);

// The agent's task list: the folder name of a list id (every byte other than
// ASCII letters, digits, "_" and "-" becomes "-"), and the tasks read from
// ~/.claude/tasks/<folder>, sorted by their numeric id.
std::string SanitizeTaskListID(std::string_view id);
std::vector<SessionTask> LoadChatTasksFromDisk(const std::string& listID);

// The path of our own executable, "quorvane-host" when unknown.
std::string SelfExecutable();
// Tests that run the chat engine inside their own binary name the real
// executable here (it serves the agent's approval server); "" restores
// /proc/self/exe.
void SetSelfExecutableForTest(std::string path);

}  // namespace session
