// The transcript import ("import-chat", "import-claude"): a Claude Code session
// file or a Codex rollout written outside the host becomes a stored chat
// session (a history file "history-<key>" and a record in sessions.json).
//
// cmd_import_chat.cpp holds the command, finding and sniffing a transcript and
// the pieces both kinds share; import_claude.cpp and import_codex.cpp hold the
// two kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace app {

inline constexpr char kChatKindClaude[] = "claude";
inline constexpr char kChatKindCodex[] = "codex";
inline constexpr char kRestartLine[] = "  restart quorvane-host to pick up the new session.\n";

// Transcript lines are read with a buffer of 1 MiB that may grow to 8 MiB; a
// longer line is a read error.
inline constexpr size_t kImportLineStart = 1 << 20;
inline constexpr size_t kImportLineMax = 8 << 20;

// Calls `line` for every non-empty line of the file (split at line feeds, a
// carriage return before the line feed dropped) until it returns false. The
// error is an open or read failure or a line over the limit.
base::Error ForEachJSONLLine(const std::string& path, const std::function<bool(std::string_view)>& line);
// The same over a transcript already opened with OpenTranscript; closes fd.
base::Error ForEachJSONLLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& line);
base::Result<int> OpenTranscript(const std::string& path);

struct ChatTranscript {
  std::string path;  // absolute
  std::string kind;  // kChatKindClaude or kChatKindCodex
};

// A path (contains "/" or ends in ".jsonl") is made absolute and sniffed; an id
// is looked up under ~/.claude/projects, then ~/.codex/sessions.
base::Result<ChatTranscript> ResolveChatJSONL(const std::string& arg);

// Every file under root, whole tree in lexical order without following links
// to folders, whose name satisfies `match`; unreadable entries are skipped.
std::vector<std::string> WalkMatching(const std::string& root, const std::function<bool(std::string_view)>& match);
// The Claude transcript named exactly "<id>.jsonl" (the last one visited); "" for none.
std::string FindClaudeJSONL(const std::string& root, const std::string& id);
// The one rollout whose name begins "rollout-" and ends "<id>.jsonl"; "" for
// none, an error when several match.
base::Result<std::string> FindCodexRollout(const std::string& root, const std::string& id);

// The kind of a transcript from its first decodable line.
base::Result<std::string> SniffChatKind(const std::string& path);

// QUORVANE_DATA when set, else ~/.quorvane.
base::Result<std::string> ResolveQuorvaneDataDir();

// The session name: the text's first line, trimmed, cut within 57 bytes at a
// character boundary plus "..." when longer than 60 bytes; "Imported <first 8
// bytes of fallback_id>" for an empty text.
std::string SummarizeName(std::string_view text, std::string_view fallback_id);

// The history file of an import: created exclusively with mode 0600, written
// through a buffer, removed again by Remove() when the import fails.
class HistoryFile {
 public:
  static base::Result<HistoryFile> Create(const std::string& path);
  HistoryFile(HistoryFile&& other) noexcept;
  HistoryFile& operator=(HistoryFile&&) = delete;
  ~HistoryFile();

  // One record: tag ("r" or "s"), ":", the payload and a line feed.
  base::Error Record(char tag, std::string_view payload);
  base::Error Close();
  void Remove();

 private:
  HistoryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  base::Error Flush();

  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// Adds one chat record to sessions.json in the data folder under the file's
// lock. When a record with the key already exists it is left as it is and
// *existing_name gets its name (existing is set true).
struct ImportedRecord {
  std::string key;
  std::string name;
  std::string cwd;
  std::string chat_kind;
  std::string native_id;
};
base::Error AddImportedRecord(const std::string& data_dir, const ImportedRecord& rec, bool* existing,
                              std::string* existing_name);

int ImportClaude(const std::string& path, const std::string& data_dir);
int ImportCodex(const std::string& path, const std::string& data_dir);

// Claude half.
struct ClaudeCopy {
  std::string cwd;
  std::string first_text;
  int64_t lines = 0;
};
base::Result<ClaudeCopy> CopyClaudeAsRawHistory(const std::string& source, const std::string& destination);
std::string ExtractFirstClaudeUserText(const base::Json& line);
bool IsRealClaudeUserText(std::string_view text);
std::string StringField(const base::Json& obj, std::string_view key);
bool IsClaudeSessionKey(std::string_view key);

// Codex half.
struct CodexRolloutContentPart {
  std::string type;
  std::string text;
};
struct CodexRolloutItem {
  std::string type;
  std::string role;
  std::vector<CodexRolloutContentPart> content;
};
struct CodexRollout {
  std::string session_id;
  std::string cwd;
  std::string first_prompt;
  std::vector<CodexRolloutItem> items;
};
base::Result<CodexRollout> ReadCodexRollout(const std::string& path);
base::Result<int> WriteCodexSyntheticHistory(const std::string& history_path, const CodexRollout& rollout);
std::string CodexUserText(const CodexRolloutItem& item);
std::string CodexAssistantText(const CodexRolloutItem& item);
bool IsCodexSyntheticUserText(std::string_view text);

}  // namespace app
