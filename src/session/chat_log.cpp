// The event log of a chat session: numbering, keeping, sending and writing
// the events of the conversation.
#include "base/log.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// The text of an event that may name files of the working folder.
const std::string* PathText(const ChatEvent& ev) {
  if (ev.Type == "text" || ev.Type == "text_delta") return &ev.Content;
  if (ev.Type == "tool_output") return &ev.Output;
  if (ev.Type == "error") return &ev.Message;
  return nullptr;
}

}  // namespace

const base::Json& Member(const base::Json& j, const char* key) {
  static const base::Json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

void EnrichChatPaths(ChatEvent& ev, const std::string& cwd) {
  const std::string* text = PathText(ev);
  if (!text || text->empty()) return;
  ev.Paths = ScanChatPaths(cwd, *text);
}

std::string Session::AssignSeqLocked(ChatEvent& ev) {
  ev.Seq = ++chat_.seq;
  EnrichChatPaths(ev, meta_.CWD);
  return EncodeChatEvent(ev);
}

void Session::TrackRunningToolLocked(const ChatEvent& ev) {
  if (ev.ToolID.empty()) return;
  if (ev.Type == "tool_end") {
    chat_.running_tools.erase(ev.ToolID);
  } else if (ev.Type == "tool_start") {
    chat_.running_tools[ev.ToolID] = ev.Tool;
  }
}

void Session::AppendHistoryLocked(ChatEvent ev, const SendFn& broadcast) {
  std::string data = AssignSeqLocked(ev);
  chat_.history.push_back({ev.Seq, data});
  if (chat_.loading) return;
  if (broadcast) broadcast(data);
  PersistTagged('s', data);
}

// Events are sent and written in the same hold of the lock that numbers
// them, so every client sees them in seq order, an attach snapshot (taken
// under the lock) holds exactly the events sent before it, and the history
// file reads back in the order the conversation had.
void Session::AppendSynthetic(ChatEvent ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string data = AssignSeqLocked(ev);
    chat_.history.push_back({ev.Seq, data});
    if (chat_.loading) return;
    BroadcastToClientsUnlocked(data);
    PersistTagged('s', data);
  }
  MaybeSpeakReply(ev);
}

void Session::AppendNormalized(ChatEvent ev) {
  // Spoken replies follow what went out: text as it streams, and what is
  // left when the turn is over or the conversation cleared.
  const bool speakable = ev.Type == "text" || ev.Type == "text_delta" || ev.Type == "ready" ||
                         ev.Type == "chat_clear" || ev.Type == "chat_compact";
  ChatEvent spoken;
  if (speakable) {
    spoken.Type = ev.Type;
    spoken.Content = ev.Content;
  }
  bool loading = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loading = chat_.loading;
    AppendNormalizedLocked(std::move(ev));
  }
  if (speakable && !loading) MaybeSpeakReply(spoken);
}

void Session::AppendNormalizedLocked(ChatEvent ev) {
  if (!chat_.loading) FlushRawLocked();
  std::string data = AssignSeqLocked(ev);
  chat_.history.push_back({ev.Seq, data});
  TrackRunningToolLocked(ev);
  const std::string tasks = TrackChatTasksLocked(ev);
  if (chat_.loading) return;
  BroadcastToClientsUnlocked(data);
  // The task list right after the task tool's event.
  if (!tasks.empty()) BroadcastToClientsUnlocked(tasks);
}

void Session::BroadcastTransient(const ChatEvent& ev) {
  ChatEvent copy = ev;
  copy.Seq = 0;
  BroadcastToClients(EncodeChatEvent(copy));
}

void Session::BroadcastError(const std::string& message, const SendFn& broadcast) {
  std::lock_guard<std::mutex> lock(mu_);
  AppendHistoryLocked(ErrorEvent(message), broadcast);
}

ChatState Session::ChatSnapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chat_;
}

std::string Session::ChatKind() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chat_.structured ? chat_.tool : std::string();
}

bool Session::IsStructured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chat_.structured;
}

bool Session::HasLiveChatProcess() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chat_.proc > 0;
}

void Session::SetApprovalSocket(std::shared_ptr<approval::SessionSocket> sock) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.approval = std::move(sock);
}

void Session::SetOnPTYChunk(std::function<void(std::string)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.on_pty_chunk = std::move(fn);
}

void Session::SetOnRenamed(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.on_renamed = std::move(fn);
}

void Session::SetOnMetaChanged(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.on_meta_changed = std::move(fn);
}

void Session::SetChatBins(AIBinTable bins) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.bins = std::move(bins);
}


}  // namespace session
