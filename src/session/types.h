// Records of a session: its kind, the creation request and its metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace session {

// The kind of a session: "shell", "claude", "codex", "copilot", "gemini" or
// "chat". An empty type means "shell"; any other text is refused at creation.
using SessionType = std::string;

inline constexpr char kTypeShell[] = "shell";
inline constexpr char kTypeClaude[] = "claude";
inline constexpr char kTypeCodex[] = "codex";
inline constexpr char kTypeCopilot[] = "copilot";
inline constexpr char kTypeGemini[] = "gemini";
inline constexpr char kTypeChat[] = "chat";

// True for the agent kinds and "chat".
bool IsAI(const SessionType& t);
// True for the kinds this host knows (an empty type counts as "shell").
bool IsKnownType(const SessionType& t);

// The detected agent programs: session type -> executable path.
using AIBinTable = std::map<SessionType, std::string>;

// A creation request, as clients send it.
struct CreateOpts {
  SessionType Type;
  std::string ChatKind;
  std::string Name;
  std::string CWD;
  std::string Model;
  std::string Effort;
  std::string PermissionMode;
  std::string Compact;
  std::string Shell;
  std::string Resume;
  std::optional<bool> UseBridge;  // absent is not the same as false
};

// Reads a request; members of the wrong type are an error.
base::Result<CreateOpts> ParseCreateOpts(const base::Json& j);
base::Json ToJson(const CreateOpts& o);

// A session key given by a client (resume): 1-128 of [A-Za-z0-9_-], not
// starting with "-". Keys name files and folders, so nothing else passes.
base::Error ValidateSessionKey(const std::string& key);

// A session's metadata; travels to clients inside session lists.
struct Meta {
  SessionType Type;
  std::string Name;
  std::string CWD;
  std::string Model;
  std::string Effort;
  std::string PermissionMode;
  std::string Compact;
  std::string Shell;
  std::string ClaudeUUID;  // the session key
  std::string NativeID;
  std::string HistFile;  // not sent: <data folder>/history-<key>
  bool Resumed = false;  // not sent
  int64_t CreatedAt = 0;  // Unix milliseconds
  int64_t Activity = 0;
  std::string State;  // "running", "killing", "stopped"
  bool HasPrompt = false;
  bool Speak = false;
  bool UseBridge = false;
};

inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateKilling[] = "killing";
inline constexpr char kStateStopped[] = "stopped";

base::Json ToJson(const Meta& m);

// A prompt detected on a session's screen.
struct PromptInfo {
  std::string Type;  // "select" or "yn"
  std::string Description;
  std::string YesKey;
  std::string NoKey;
};

}  // namespace session
