// The chat event record: every message of a chat stream, as clients receive
// it and as the history file keeps the host's own events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "session/files.h"

namespace session {

// One entry of the agent's task list.
struct SessionTask {
  std::string ID;
  std::string Content;
  std::string ActiveForm;  // left out when empty
  std::string Status;
};

// Context use of one category; both members always written.
struct ChatCtxCategory {
  std::string Name;
  int64_t Tokens = 0;
};

// A chat event. Every member but `type` is left out of the JSON when it is
// empty, zero or false. Raw-JSON members hold the JSON text as received and
// are embedded compactly, in their own member order.
struct ChatEvent {
  std::string Type;
  uint64_t Seq = 0;
  std::string Content;
  std::string Tool;
  std::string ToolID;
  std::string ParentID;
  std::string Input;  // raw JSON
  std::string Output;
  std::string Message;
  std::string Text;
  int64_t Cursor = 0;
  uint64_t Clock = 0;
  std::vector<std::string> Items;
  bool Compacting = false;
  int64_t CompactPercent = 0;
  std::vector<SessionTask> Tasks;
  std::optional<SessionTask> Task;
  std::string TaskGone;
  std::string Usage;  // raw JSON
  double Cost = 0;
  int64_t CtxUsed = 0;
  int64_t CtxMax = 0;
  std::vector<ChatCtxCategory> Categories;
  std::string Model;
  int64_t OutputTokens = 0;
  bool IsError = false;
  std::string Kind;
  std::string HTML;
  uint64_t Supersedes = 0;
  std::vector<chatPathHit> Paths;
};

// The compact JSON of the event ("<", ">", "&" as \u escapes, invalid UTF-8
// replaced). Never fails: raw members that do not parse are left out.
std::string EncodeChatEvent(const ChatEvent& ev);

// Reads an event back. Lenient: a member of the wrong type reads as empty.
// Fails only when the text is not a JSON object or has no string "type".
std::optional<ChatEvent> DecodeChatEvent(std::string_view json);

// Convenience constructors.
ChatEvent TypeOnly(std::string type);
ChatEvent ErrorEvent(std::string message);
ChatEvent InfoEvent(std::string message);

// The compact form of raw JSON in its own member order; "" when it does not
// parse.
std::string CompactJSON(std::string_view raw);

}  // namespace session
