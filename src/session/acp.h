// Chats with Agent Client Protocol agents (Copilot CLI and Gemini CLI run
// with --acp): the pure pieces of the protocol code, and the state a chat
// session keeps for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace session {

class AgentInput;

// A protocol line as the log shows it: whole with QUORVANE_DEBUG=1, else its
// length and the first 80 bytes.
std::string ACPLogForm(std::string_view line);

// True for the agent kinds that speak the Agent Client Protocol.
bool IsACPTool(std::string_view tool);

// The context window in tokens of an ACP agent's model.
int64_t ACPContextWindow(std::string_view tool, std::string_view model);

// The arguments after the program: --acp and what the settings add.
std::vector<std::string> ACPArgs(const std::string& tool, const std::string& model, const std::string& effort,
                                 const std::string& mode);

// Where the extra environment entries of an ACP agent come from (each
// returns "" when its file or folder cannot be written).
struct ACPEnvSources {
  std::function<std::string(const std::string& key)> copilot_home;
  std::function<std::string()> copilot_instructions;
  std::function<std::string()> ai_instructions;
  std::function<std::string(const std::string& key)> gemini_settings;
  // The host's own files under ~/.quorvane.
  static ACPEnvSources Default();
};
// The entries added to the chat environment, in order; empty values are
// left out.
std::vector<std::string> ACPEnvExtra(const std::string& tool, const std::string& key, const ACPEnvSources& src);

// An edit as a plain line diff: removed lines, then added lines.
std::string FormatACPDiff(const std::string& old_text, const std::string& new_text);
// The text of a list of tool-call content items.
std::string ExtractACPToolContent(const base::Json& content);

// The options a permission request is answered with. `deny` empty: there
// is no option that refuses, and a refusal answers the "cancelled" outcome.
struct ACPOptionChoice {
  std::string allow;
  std::string deny;
  bool has_deny = false;
};
ACPOptionChoice ChooseACPOptions(const base::Json& options);

// The raw text of a top-level member of a JSON object line, byte for byte;
// nullopt when the line is not an object or lacks the member.
std::optional<std::string> RawJSONMember(std::string_view line, std::string_view name);

// A mailbox with room for one message: Put never blocks and drops a message
// while one waits. Waits end with a message, at the deadline, or when closed.
class ACPMailbox : public std::enable_shared_from_this<ACPMailbox> {
 public:
  enum class Wake { kMessage, kDeadline, kClosed };
  // False when a message already waits (this one is dropped) or closed.
  bool Put(std::string msg);
  // Ends every wait, now and later.
  void Close();
  // Arms a deadline `d` from now on `clock` (replacing an earlier one).
  // The mailbox must be owned by a shared_ptr.
  void StartDeadline(base::Duration d, base::Clock& clock);
  // Waits for the next wake-up; a message is returned through `msg`.
  Wake Wait(std::string* msg = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> msg_;
  bool closed_ = false;
  bool expired_ = false;
  uint64_t gen_ = 0;
  std::shared_ptr<base::Timer> timer_;
};

// A permission request put to the user.
struct ACPPendingApproval {
  std::string req_id;  // the agent's id, raw JSON text
  ACPOptionChoice options;
  std::shared_ptr<ACPMailbox> result;
  pid_t proc = 0;                     // the agent process that asked
  std::weak_ptr<AgentInput> input;    // its input: the answer goes nowhere else
};

// The protocol state of a chat session; guarded by the session lock.
struct ACPState {
  int64_t req_id = 0;                    // last request id the host used
  std::shared_ptr<ACPMailbox> init;      // present while the set-up runs
  std::string session_id;
  int64_t prompt_req_id = 0;             // outstanding session/prompt, 0: none
  std::vector<std::string> models;
  std::map<std::string, ACPPendingApproval> pending;
  // Set-up progress: the awaited reply came as success or as an error.
  bool setup_ok = false;
  bool setup_error = false;
  std::string setup_error_text;
  // A session/load was sent: the agent's updates replay the conversation we
  // already show. Agents go on replaying after their answer, so this stays
  // set until the agent has been quiet for a while after it (`settling`).
  bool load_replaying = false;
  bool settling = false;
  int replayed_updates = 0;
  // While the history file loads: the seq of the last event when a recorded
  // turn ended (the loader then knows that turn finished).
  uint64_t loaded_turn_end_seq = 0;
};

}  // namespace session
