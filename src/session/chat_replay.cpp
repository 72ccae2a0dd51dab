// What a client gets of a conversation it did not follow live: the folded
// history on attach (with the turn, approvals, queue, input line and
// context figure), and older pages on demand.
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {

// Walks the log once and turns raw events into one item per user prompt, assistant message, tool
// call, notice or boundary, each item taking the Seq of its first entry as ID. Streamed text_delta
// events collect in pending, which any event that emits an item, or done/ready, pushes into out.
// Tool output and tool end are matched to their tool item by ToolID through open.
std::vector<FoldedItem> FoldHistory(const std::vector<ChatHistoryItem>& log) {
  std::vector<FoldedItem> out;
  out.reserve(log.size() / 4 + 1);
  std::optional<FoldedItem> pending;
  // Maps a ToolID to the index of its item in out, not a pointer, because later push_backs may
  // reallocate out.
  std::map<std::string, size_t> open;
  // Pushing pending first keeps the finished assistant text ahead of the item that ended the run.
  auto flush = [&] {
    if (pending) out.push_back(std::move(*pending));
    pending.reset();
  };
  auto add_paths = [](std::vector<chatPathHit>& to, const std::vector<chatPathHit>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (const auto& entry : log) {
    auto ev = DecodeChatEvent(entry.Data);
    if (!ev) continue;
    const std::string& t = ev->Type;
    FoldedItem item;
    item.ID = entry.Seq;
    if (t == "prompt") {
      // Dropped without a flush, so a run of deltas continues across such a prompt.
      if (IsClaudeMetaContent(ev->Text)) continue;
      flush();
      item.Kind = "user";
      item.Text = ev->Text;
      item.Paths = ev->Paths;
      out.push_back(std::move(item));
    } else if (t == "text") {
      flush();
      item.Kind = "assistant";
      item.Text = ev->Content;
      item.ParentID = ev->ParentID;
      item.Paths = ev->Paths;
      out.push_back(std::move(item));
    } else if (t == "text_delta") {
      // The first delta fixes the item's ID and ParentID; later ones only append. Example: deltas
      // at seq 10 "Hel" and 11 "lo", then done at 12, give one assistant item with ID 10 and text
      // "Hello".
      if (!pending) {
        pending = FoldedItem{};
        pending->ID = entry.Seq;
        pending->Kind = "assistant";
        pending->ParentID = ev->ParentID;
      }
      pending->Text += ev->Content;
      add_paths(pending->Paths, ev->Paths);
    } else if (t == "tool_start") {
      // Without a ToolID no later output or end could find this tool, so it is not folded.
      if (ev->ToolID.empty()) continue;
      flush();
      item.Kind = "tool";
      item.Tool = ev->Tool;
      item.ToolID = ev->ToolID;
      item.ParentID = ev->ParentID;
      item.Input = ev->Input;
      // out.size() before the push is the index the new item gets.
      open[ev->ToolID] = out.size();
      out.push_back(std::move(item));
    } else if (t == "tool_output") {
      auto it = open.find(ev->ToolID);
      // Output for a tool never started, already ended or forgotten at a boundary is dropped;
      // neither this branch nor tool_end flushes pending.
      if (it == open.end()) continue;
      out[it->second].Output += ev->Output;
      add_paths(out[it->second].Paths, ev->Paths);
    } else if (t == "tool_end") {
      auto it = open.find(ev->ToolID);
      if (it == open.end()) continue;
      out[it->second].IsError = ev->IsError;
      // Erasing makes a repeated tool_end a no-op and keeps the item from being marked Open.
      open.erase(it);
    } else if (t == "done" || t == "ready") {
      flush();
    } else if (t == "error" || t == "info") {
      flush();
      item.Kind = t;
      item.Text = ev->Message;
      if (t == "error") item.Paths = ev->Paths;
      out.push_back(std::move(item));
    } else if (t == "chat_compact" || t == "chat_clear") {
      flush();
      // Tools open before a compact or clear are forgotten: their later output and end are ignored
      // and they are not marked Open.
      open.clear();
      item.Kind = "boundary";
      item.Boundary = t == "chat_compact" ? "compact" : "clear";
      if (t == "chat_compact") item.Input = ev->Input;
      out.push_back(std::move(item));
    }
  }
  flush();
  // Tools that got no tool_end are marked Open, which decides both CloseOrphanedTools and whether
  // a tool_end is replayed.
  for (const auto& [id, pos] : open) out[pos].Open = true;
  return out;
}

// Re-encodes folded items as the event types the live stream uses, all with the item's ID as Seq,
// skipping items with ID at or below sinceSeq. A tool item yields tool_start, then tool_output
// only when output exists, then tool_end only when not Open; other kinds or boundary names yield
// nothing.
std::vector<std::string> FoldedToLegacyEvents(const std::vector<FoldedItem>& items, uint64_t sinceSeq) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (it.ID <= sinceSeq) continue;
    ChatEvent ev;
    ev.Seq = it.ID;
    if (it.Kind == "user") {
      ev.Type = "prompt";
      ev.Text = it.Text;
      ev.Paths = it.Paths;
      out.push_back(EncodeChatEvent(ev));
    } else if (it.Kind == "assistant") {
      ev.Type = "text";
      ev.Content = it.Text;
      ev.ParentID = it.ParentID;
      ev.Paths = it.Paths;
      out.push_back(EncodeChatEvent(ev));
    } else if (it.Kind == "tool") {
      ev.Type = "tool_start";
      ev.Tool = it.Tool;
      ev.ToolID = it.ToolID;
      ev.ParentID = it.ParentID;
      ev.Input = it.Input;
      out.push_back(EncodeChatEvent(ev));
      // All collected output goes out as one event, carrying every path of the item.
      if (!it.Output.empty()) {
        ChatEvent o;
        o.Type = "tool_output";
        o.Seq = it.ID;
        o.ToolID = it.ToolID;
        o.Output = it.Output;
        o.Paths = it.Paths;
        out.push_back(EncodeChatEvent(o));
      }
      if (!it.Open) {
        ChatEvent e;
        e.Type = "tool_end";
        e.Seq = it.ID;
        e.ToolID = it.ToolID;
        e.IsError = it.IsError;
        out.push_back(EncodeChatEvent(e));
      }
    } else if (it.Kind == "error" || it.Kind == "info") {
      ev.Type = it.Kind;
      ev.Message = it.Text;
      if (it.Kind == "error") ev.Paths = it.Paths;
      out.push_back(EncodeChatEvent(ev));
    } else if (it.Kind == "boundary") {
      if (it.Boundary == "clear") {
        ev.Type = "chat_clear";
        out.push_back(EncodeChatEvent(ev));
      } else if (it.Boundary == "compact") {
        ev.Type = "chat_compact";
        ev.Input = it.Input;
        out.push_back(EncodeChatEvent(ev));
      }
    }
  }
  return out;
}

// An open tool whose ToolID is not a key of running is ended as an error; the placeholder text is
// set only when it had no output.
void CloseOrphanedTools(std::vector<FoldedItem>& items, const std::map<std::string, std::string>& running) {
  for (auto& it : items) {
    if (it.Kind != "tool" || !it.Open || running.count(it.ToolID)) continue;
    it.IsError = true;
    it.Open = false;
    if (it.Output.empty()) it.Output = "(interrupted)";
  }
}

// A null send does nothing; otherwise the whole replay runs while mu_ is held.
void Session::ReplayChat(uint64_t sinceSeq, int tail, const SendFn& send) {
  if (!send) return;
  std::lock_guard<std::mutex> lock(mu_);
  ReplayChatLocked(sinceSeq, tail, send);
}

// Registration, replay and then all run in one hold of mu_, so nothing else taking mu_ runs
// between them; the log line is written after the lock is released.
void Session::AttachChatClient(Client c, uint64_t sinceSeq, int tail, const SendFn& send,
                               const std::function<void()>& then) {
  const std::string id = c.ID;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[id] = std::move(c);
    n = clients_.size();
    if (send) ReplayChatLocked(sinceSeq, tail, send);
    if (then) then();
  }
  QV_LOG("session {}: AttachClient {} (now {} clients, chat replay after seq {})", ID, base::SafeText(id), n,
         sinceSeq);
}

void Session::ReplayChatLocked(uint64_t sinceSeq, int tail, const SendFn& send) {
  // A seq from before a restart of the host numbers another log.
  if (sinceSeq > chat_.seq) sinceSeq = 0;
  // With the variable set to "off" the raw stored entries are sent instead of the folded snapshot;
  // the approvals, queue, input line and context figure below are sent in both modes.
  const char* fold = std::getenv("QUORVANE_CHAT_FOLD");
  const bool legacy = fold && std::string_view(fold) == "off";
  if (legacy) {
    for (const auto& item : chat_.history) {
      if (item.Seq > sinceSeq) send(item.Data);
    }
  } else {
    send(R"({"type":"chat_snapshot_begin"})");
    // Tasks are reloaded into chat_.tasks on each replay; entries with an empty ID are left out,
    // and no event is sent when none remain.
    if (chat_.load_tasks) {
      chat_.tasks = chat_.load_tasks(chat_.sess_id);
      ChatEvent snap = TypeOnly("tasks_snapshot");
      for (const auto& t : chat_.tasks) {
        if (!t.ID.empty()) snap.Tasks.push_back(t);
      }
      if (!snap.Tasks.empty()) send(EncodeChatEvent(snap));
    }
    // The filter compares sinceSeq with each item's first seq, so an item that began at or before
    // sinceSeq is left out even if later deltas came after it.
    std::vector<FoldedItem> items = FoldHistory(chat_.history);
    CloseOrphanedTools(items, chat_.running_tools);
    std::vector<FoldedItem> kept;
    for (auto& it : items) {
      if (it.ID > sinceSeq) kept.push_back(std::move(it));
    }
    bool more = false;
    // A tail of zero or less keeps everything. Example: 50 kept items and tail 20 send items 31 to
    // 50, and chat_window_more gives the ID of item 31 as the point to page back from.
    if (tail > 0 && kept.size() > static_cast<size_t>(tail)) {
      kept.erase(kept.begin(), kept.end() - tail);
      more = true;
    }
    // sinceSeq has already been applied to kept, hence 0.
    for (const auto& e : FoldedToLegacyEvents(kept, 0)) send(e);
    if (more) {
      base::Json j;
      j["earliestId"] = kept.front().ID;
      j["type"] = "chat_window_more";
      send(base::Marshal(j));
    }
    if (chat_.running) {
      const int64_t ms = chat_.turn_started_at.time_since_epoch().count() == 0
                             ? 0
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   chat_.turn_started_at.time_since_epoch())
                                   .count();
      base::Json j;
      j["turnStartedAt"] = ms;
      j["type"] = "busy";
      send(base::Marshal(j));
    } else {
      send(R"({"type":"ready"})");
    }
  }
  // Approvals: the socket's own lock is taken inside (session, then socket).
  if (chat_.approval) {
    for (const auto& p : chat_.approval->PendingList()) send(EncodeChatEvent(ApprovalRequestEvent(*p)));
  }
  // These are already encoded and go out as stored.
  for (const auto& [id, c] : chat_.codex_pending) send(c.event);
  for (const auto& [id, ev] : chat_.acp_pending_events) send(ev);
  if (chat_.compacting) {
    ChatEvent c = TypeOnly("compacting");
    c.Compacting = true;
    send(EncodeChatEvent(c));
  }
  // Sent on every replay, even with no queued items.
  ChatEvent q = TypeOnly("queued");
  q.Items = chat_.queued;
  send(EncodeChatEvent(q));
  send(InputLinePayloadLocked());
  // The context figure is sent only when both numbers are positive.
  if (chat_.ctx_used > 0 && chat_.ctx_max > 0) {
    ChatEvent c = TypeOnly("ctx");
    c.CtxUsed = chat_.ctx_used;
    c.CtxMax = chat_.ctx_max;
    send(EncodeChatEvent(c));
  }
  send(R"({"type":"replay_done"})");
}

// Pages back through the folded history: a missing or zero beforeId means from the newest item,
// and a missing or non-positive limit means 30. Folding happens under mu_, filtering and trimming
// after it is released. Example: beforeId 200, limit 30 and 75 items below 200 send the last 30,
// with hasMore true and earliestId the first of them.
void Session::HandleChatWindow(std::string_view payload, const SendFn& send) {
  uint64_t before = 0;
  int64_t limit = 0;
  if (auto j = base::ParseJSON(payload); j && j->is_object()) {
    // Only an unsigned number is taken; anything else leaves before at 0.
    if (auto it = j->find("beforeId"); it != j->end() && it->is_number_unsigned()) before = it->get<uint64_t>();
    limit = base::GetInt(*j, "limit");
  }
  if (limit <= 0) limit = 30;
  if (before == 0) before = std::numeric_limits<uint64_t>::max();
  std::vector<FoldedItem> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    items = FoldHistory(chat_.history);
    CloseOrphanedTools(items, chat_.running_tools);
  }
  std::vector<FoldedItem> kept;
  for (auto& it : items) {
    if (it.ID < before) kept.push_back(std::move(it));
  }
  const size_t total = kept.size();
  if (total > static_cast<size_t>(limit)) kept.erase(kept.begin(), kept.end() - limit);
  // A null send returns here after the folding, sending nothing.
  if (!send) return;
  send(R"({"type":"chat_window_begin"})");
  for (const auto& e : FoldedToLegacyEvents(kept, 0)) send(e);
  base::Json end;
  // 0 when no item lies below beforeId.
  end["earliestId"] = kept.empty() ? 0 : kept.front().ID;
  end["hasMore"] = total > static_cast<size_t>(limit);
  end["type"] = "chat_window_end";
  send(base::Marshal(end));
}

}  // namespace session
