// Prompts of a chat: the shared input line, submission, the prompt queue,
// the turn driver and interrupts.
#include "base/log.h"
#include "base/strings.h"
#include "session/acp.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Byte offset of the rune-th code point (invalid bytes count as one).
int64_t RuneToByte(std::string_view s, int64_t runes) {
  // Walks forward one code point at a time and stops at the end of the string, so a rune count
  // past the text gives s.size(). A decode length of zero still advances one byte, so the walk
  // always ends. Example: "aé" with 2 runes steps 1 byte, then 2 bytes, giving 3.
  size_t i = 0;
  for (int64_t n = 0; n < runes && i < s.size(); ++n) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return static_cast<int64_t>(i);
}

// Counts the code points that start before the byte offset, so an offset inside a multi-byte
// sequence counts that code point. Example: "é" (2 bytes) with bytes=1 decodes once, moves to 2,
// and returns 1. InputLinePayloadLocked uses this to send clients a rune cursor instead of the
// stored byte offset.
int64_t ByteToRunes(std::string_view s, int64_t bytes) {
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size() && static_cast<int64_t>(i) < bytes) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// A missing member, a non-integer or a negative number all give 0. Because draft_clock is unsigned
// and 0 is never greater than it, a payload without a usable clock is always treated as stale by
// the input and submit handlers.
uint64_t U64(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// Decodes a client payload into an object; members of a wrong type make it
// undecodable, as a strict decoder would.
std::optional<base::Json> PayloadObject(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Only a present, non-null member of the wrong type fails; absent and null members pass and later
// read as defaults. Example: {"cursor":"3"} fails is_number, so the whole payload is ignored.
bool TypeIs(const base::Json& j, const char* key, bool (base::Json::*pred)() const noexcept) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || ((*it).*pred)();
}

// Builds one newline-terminated JSON line for Claude's stdin. Unlike the steered lines in
// SubmitPromptLocked, it carries no uuid.
std::string UserLine(const std::string& text) {
  base::Json msg;
  msg["content"] = text;
  msg["role"] = "user";
  base::Json line;
  line["message"] = std::move(msg);
  line["type"] = "user";
  return base::MarshalRaw(line) + "\n";
}

}  // namespace

// The caller must hold mu_. The stored byte cursor is turned into a rune cursor, and draft_clock
// is sent so a client can tell whether its own edit is newer.
std::string Session::InputLinePayloadLocked() const {
  ChatEvent ev = TypeOnly("input_line");
  ev.Text = chat_.input_buf;
  ev.Cursor = ByteToRunes(chat_.input_buf, chat_.input_pos);
  ev.Clock = chat_.draft_clock;
  return EncodeChatEvent(ev);
}

void Session::BroadcastInputLineLocked(const SendFn& broadcast) {
  if (broadcast) broadcast(InputLinePayloadLocked());
}

// A cursor of zero or less puts the position at 0. A cursor past the end of the text stops at the
// text's end, because RuneToByte does not go beyond the string.
void Session::SetDraftLocked(const std::string& text, int64_t runeCursor, uint64_t clock) {
  chat_.input_buf = text;
  chat_.input_pos = runeCursor <= 0 ? 0 : RuneToByte(text, runeCursor);
  chat_.draft_clock = clock;
}

// Only reads the clock and does not advance it. The value counts only once a handler accepts it as
// newer than draft_clock.
uint64_t Session::NextDraftClock() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chat_.draft_clock + 1;
}

void Session::BroadcastQueuedLocked(const SendFn& broadcast) {
  ChatEvent ev = TypeOnly("queued");
  ev.Items = chat_.queued;
  if (broadcast) broadcast(EncodeChatEvent(ev));
}

// Only Claude keeps steered prompts. While one is queued, the chat counts as busy, so new prompts
// queue instead of starting a turn, and RunPrompt keeps waiting. The walk stops at the shorter of
// the two parallel vectors.
bool Session::HasPendingClaudeSteeredLocked() const {
  if (chat_.tool != "claude") return false;
  for (size_t i = 0; i < chat_.queued.size() && i < chat_.queued_steered.size(); ++i) {
    if (chat_.queued_steered[i]) return true;
  }
  return false;
}

// With no running tools the result is false, so preemption never happens for a turn that is only
// producing text. The result is true only when every running tool is named "Bash".
bool Session::AllRunningToolsCancellableLocked() const {
  if (chat_.running_tools.empty()) return false;
  for (const auto& [id, name] : chat_.running_tools) {
    if (name != "Bash") return false;
  }
  return true;
}

// Edits are ordered by clock. An edit whose clock is not newer than draft_clock changes nothing,
// and only the sender gets the current line back so it can catch up. Example: with draft_clock 7,
// clock 7 is answered by unicast, while clock 8 is stored and broadcast. An accepted edit also
// leaves history browsing.
void Session::HandleChatInputSet(std::string_view payload, const SendFn& broadcast, const SendFn& unicast) {
  auto j = PayloadObject(payload);
  if (!j || !TypeIs(*j, "text", &base::Json::is_string) || !TypeIs(*j, "cursor", &base::Json::is_number) ||
      !TypeIs(*j, "clock", &base::Json::is_number))
    return;
  const std::string text = base::GetString(*j, "text");
  const int64_t cursor = base::GetInt(*j, "cursor");
  const uint64_t clock = U64(*j, "clock");
  std::lock_guard<std::mutex> lock(mu_);
  if (chat_.draft_clock >= clock) {
    if (unicast) unicast(InputLinePayloadLocked());
    return;
  }
  SetDraftLocked(text, cursor, clock);
  chat_.hist_idx = 0;
  chat_.hist_draft.reset();
  BroadcastInputLineLocked(broadcast);
}

// Going up first pulls every plain queued prompt back into the input, joined with newlines, and
// leaves steered ones queued. This happens only when not already browsing. Otherwise hist_idx
// counts back from the newest prompt, and the line typed before browsing is saved in hist_draft.
// Example: with prompts [a,b], up shows b (idx 1), up shows a (idx 2), and a further up stays on
// a; down shows b, then down again restores the draft.
void Session::HandleChatHistoryNav(std::string_view payload, const SendFn& broadcast) {
  auto j = PayloadObject(payload);
  if (!j || !TypeIs(*j, "dir", &base::Json::is_number)) return;
  const int64_t dir = base::GetInt(*j, "dir");
  std::lock_guard<std::mutex> lock(mu_);
  auto show = [&](const std::string& text) {
    chat_.input_buf = text;
    chat_.input_pos = static_cast<int64_t>(text.size());
  };
  const int n = static_cast<int>(chat_.prompts.size());
  if (dir < 0) {
    bool plain = false;
    for (size_t i = 0; i < chat_.queued.size(); ++i) {
      bool steered = i < chat_.queued_steered.size() && chat_.queued_steered[i];
      if (!steered && !chat_.queued[i].empty()) plain = true;
    }
    if (plain && chat_.hist_idx == 0) {
      std::vector<std::string> taken, keep_q, keep_u;
      std::vector<bool> keep_s;
      for (size_t i = 0; i < chat_.queued.size(); ++i) {
        bool steered = i < chat_.queued_steered.size() && chat_.queued_steered[i];
        if (steered) {
          keep_q.push_back(chat_.queued[i]);
          keep_s.push_back(true);
          keep_u.push_back(i < chat_.queued_uuids.size() ? chat_.queued_uuids[i] : "");
        } else {
          taken.push_back(chat_.queued[i]);
        }
      }
      show(base::Join(taken, "\n"));
      chat_.queued = std::move(keep_q);
      chat_.queued_steered = std::move(keep_s);
      chat_.queued_uuids = std::move(keep_u);
      BroadcastQueuedLocked(broadcast);
    } else if (n > chat_.hist_idx) {
      if (chat_.hist_idx == 0) chat_.hist_draft = chat_.input_buf;
      ++chat_.hist_idx;
      show(chat_.prompts[n - chat_.hist_idx]);
    }
  } else if (dir > 0 && chat_.hist_idx > 0) {
    --chat_.hist_idx;
    if (chat_.hist_idx == 0) {
      show(chat_.hist_draft.value_or(""));
      chat_.hist_draft.reset();
    } else {
      show(chat_.prompts[n - chat_.hist_idx]);
    }
  }
  // Bumped even when nothing moved. This server-side change must outrank any client edit still in
  // flight with the old clock.
  ++chat_.draft_clock;
  BroadcastInputLineLocked(broadcast);
}

// A stale clock is rejected the same way as in HandleChatInputSet. The accepted clock is stored
// before the branches, so queue replacement and slash commands use it up too. The lock is released
// before HandleChatReplaceQueue because that method takes mu_ itself.
void Session::HandleChatSubmit(std::string_view payload, const SendFn& broadcast, const SendFn& unicast) {
  auto j = PayloadObject(payload);
  if (!j || !TypeIs(*j, "text", &base::Json::is_string) || !TypeIs(*j, "clock", &base::Json::is_number) ||
      !TypeIs(*j, "replaceQueue", &base::Json::is_boolean)) {
    QV_LOG("session {}: HandleChatSubmit unmarshal error: invalid payload", ID);
    return;
  }
  const std::string text = base::GetString(*j, "text");
  const uint64_t clock = U64(*j, "clock");
  const bool replace = base::GetBool(*j, "replaceQueue");
  QV_LOG("session {}: HandleChatSubmit text {} clock={} replaceQueue={}", ID, PromptPreview(text), clock, replace);
  std::unique_lock<std::mutex> lock(mu_);
  if (chat_.draft_clock >= clock) {
    QV_LOG("session {}: HandleChatSubmit REJECTED stale clock {} <= {}", ID, clock, chat_.draft_clock);
    if (unicast) unicast(InputLinePayloadLocked());
    return;
  }
  chat_.draft_clock = clock;
  if (replace) {
    lock.unlock();
    HandleChatReplaceQueue(text, broadcast);
    return;
  }
  if (auto cmd = ParseSlashCommand(text)) {
    lock.unlock();
    DispatchChatCommand(cmd->Name, cmd->Args, broadcast);
    return;
  }
  SubmitPromptLocked(lock, text, false, broadcast);
}

// With no steered prompt queued, the text is submitted as a normal prompt. Otherwise the whole
// local queue becomes one steered entry under a new uuid, and a replace_queue control request is
// written after the lock is dropped. The request_id is a separate fresh uuid. A failed write is
// only logged.
void Session::HandleChatReplaceQueue(const std::string& text, const SendFn& broadcast) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the wrapper keeps a queue of its own that can be replaced.
  if (!chat_.input || chat_.tool != "claude" || !meta_.UseBridge) return;
  bool steered = false;
  for (size_t i = 0; i < chat_.queued.size() && i < chat_.queued_steered.size(); ++i) steered |= chat_.queued_steered[i];
  if (!steered) {
    SubmitPromptLocked(lock, text, false, broadcast);
    return;
  }
  const std::string uuid = GenerateUUID();
  chat_.queued = {text};
  chat_.queued_steered = {true};
  chat_.queued_uuids = {uuid};
  base::Json req;
  req["subtype"] = "replace_queue";
  req["text"] = text;
  base::Json line;
  line["request"] = std::move(req);
  line["request_id"] = GenerateUUID();
  line["type"] = "control_request";
  line["uuid"] = uuid;
  BroadcastQueuedLocked(broadcast);
  std::shared_ptr<AgentInput> in = chat_.input;
  lock.unlock();
  if (auto err = in->Write(base::MarshalRaw(line) + "\n")) {
    QV_LOG("session {}: replace_queue write failed: {}", ID, err.message());
    return;
  }
  QV_LOG("session {}: replace_queue sent uuid={} len={}", ID, uuid, text.size());
}

// Advancing the clock makes client edits stamped before this host prompt lose to it.
void Session::SubmitHostPrompt(const std::string& text, const SendFn& broadcast) {
  std::unique_lock<std::mutex> lock(mu_);
  ++chat_.draft_clock;
  SubmitPromptLocked(lock, text, false, broadcast);
}

// Entered with the lock held and always returns with it released, since every path unlocks. The
// input line is cleared first, so even a blank prompt empties the shared line; a blank prompt is
// then dropped after one broadcast.
void Session::SubmitPromptLocked(std::unique_lock<std::mutex>& lock, const std::string& prompt, bool silent,
                                 const SendFn& broadcast) {
  chat_.input_buf.clear();
  chat_.input_pos = 0;
  chat_.hist_idx = 0;
  chat_.hist_draft.reset();
  if (base::TrimUnicodeSpace(prompt).empty()) {
    BroadcastInputLineLocked(broadcast);
    lock.unlock();
    return;
  }
  const bool busy = chat_.running || HasPendingClaudeSteeredLocked();
  // A silent prompt during a busy turn is written straight to Claude's stdin. It is not queued,
  // not recorded, and its write error is ignored. For other tools it is dropped.
  if (busy && silent) {
    std::shared_ptr<AgentInput> in = chat_.tool == "claude" ? chat_.input : nullptr;
    BroadcastInputLineLocked(broadcast);
    lock.unlock();
    if (in) {
      base::Json msg;
      msg["content"] = prompt;
      msg["role"] = "user";
      base::Json line;
      line["message"] = std::move(msg);
      line["type"] = "user";
      line["uuid"] = GenerateUUID();
      (void)in->Write(base::MarshalRaw(line) + "\n");
    }
    return;
  }
  // The prompt is queued as plain first. For Claude it is then marked steered under a uuid and
  // written while the lock is dropped.
  if (busy) {
    chat_.queued.push_back(prompt);
    chat_.queued_steered.push_back(false);
    chat_.queued_uuids.push_back("");
    // The "now" priority is added only when every running tool is Bash.
    const bool preempt = AllRunningToolsCancellableLocked();
    std::shared_ptr<AgentInput> in = chat_.tool == "claude" ? chat_.input : nullptr;
    if (in) {
      // Claude takes the prompt into the running turn (or right after it).
      const std::string uuid = GenerateUUID();
      chat_.queued_steered.back() = true;
      chat_.queued_uuids.back() = uuid;
      base::Json msg;
      msg["content"] = prompt;
      msg["role"] = "user";
      base::Json line;
      line["message"] = std::move(msg);
      if (preempt) line["priority"] = "now";
      line["type"] = "user";
      line["uuid"] = uuid;
      lock.unlock();
      base::Error err = in->Write(base::MarshalRaw(line) + "\n");
      lock.lock();
      if (err) {
        QV_LOG("session {}: claude stdin write failed for steered prompt: {}", ID, err.message());
        // The prompt stays queued for the next turn, unsteered.
        for (size_t i = 0; i < chat_.queued.size() && i < chat_.queued_uuids.size(); ++i) {
          // The entry is found by uuid, not by position, because the queue may have been taken or
          // reordered while the lock was released for the write.
          if (chat_.queued_uuids[i] != uuid) continue;
          chat_.queued_uuids[i].clear();
          if (i < chat_.queued_steered.size()) chat_.queued_steered[i] = false;
        }
        AppendHistoryLocked(ErrorEvent("write stdin: " + err.message()), broadcast);
      } else {
        QV_LOG("session {}: claude steered prompt: uuid={} preempt={} len={} queueDepth={}", ID, uuid, preempt,
               prompt.size(), chat_.queued.size());
      }
    } else if (chat_.tool == "codex" && preempt && !chat_.codex.turn_id.empty() && chat_.input) {
      // A Codex turn that only runs commands is cut short: the queue runs
      // as the next turn once the agent reports the turn completed.
      std::shared_ptr<AgentInput> codex_in = chat_.input;
      const std::string line = CodexInterruptLineLocked();
      if (!line.empty()) {
        lock.unlock();
        (void)codex_in->Write(line);
        lock.lock();
      }
    }
    BroadcastInputLineLocked(broadcast);
    BroadcastQueuedLocked(broadcast);
    lock.unlock();
    return;
  }
  // Outside a busy turn, a prompt that repeats the last one is not added to the browse history
  // again, so consecutive duplicates collapse. The prompt is also kept with its time in
  // recent_eager, which is pruned right away.
  if (!silent) {
    if (chat_.prompts.empty() || chat_.prompts.back() != prompt) chat_.prompts.push_back(prompt);
    ChatEvent ev = TypeOnly("prompt");
    ev.Text = prompt;
    AppendHistoryLocked(std::move(ev), broadcast);
    chat_.recent_eager.push_back({prompt, clock_->Now()});
    PruneRecentEagerPrompts(chat_.recent_eager, clock_->Now());
  }
  // Set before unlocking, so a submit arriving before RunPrompt starts already sees a busy chat
  // and queues.
  chat_.running = true;
  BroadcastInputLineLocked(broadcast);
  lock.unlock();
  SendFn b = broadcast;
  chat_tasks_.Go([this, prompt, b] { RunPrompt(prompt, b); });
}

// Runs on a chat_tasks_ worker. The busy message with the turn's start time in milliseconds is
// broadcast but not kept in history, while the thinking event is. The turn lambda may return early
// on any error, but TurnEnd always runs after it so that queued prompts still get their turn.
void Session::RunPrompt(std::string prompt, SendFn broadcast) {
  std::string tool;
  bool started = false;
  std::shared_ptr<StartResult> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool = chat_.tool;
  }
  QV_LOG("session {}: runPrompt tool={} prompt {}", ID, tool, PromptPreview(prompt));
  int64_t started_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.running = true;
    chat_.turn_started_at = clock_->WallNow();
    chat_.turn_output_tokens = 0;
    chat_.current_msg_output_tokens = 0;
    started = chat_.started;
    ready = chat_.ready;
    started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(chat_.turn_started_at.time_since_epoch()).count();
  }
  NotifyAgentStateChanged();
  {
    std::lock_guard<std::mutex> lock(mu_);
    base::Json busy;
    busy["turnStartedAt"] = started_ms;
    busy["type"] = "busy";
    if (broadcast) broadcast(base::Marshal(busy));
    AppendHistoryLocked(TypeOnly("thinking"), broadcast);
  }
  auto turn = [&]() {
    // Only a turn that starts before the process is marked started takes the result of the start
    // launched by InitStructured. Taken() keeps it to one take.
    if (!started && ready && !ready->Taken()) {
      std::optional<base::Error> err = ready->Take();
      if (err && *err) {
        BroadcastError("start process: " + err->message(), broadcast);
        return;
      }
    }
    std::shared_ptr<AgentInput> in;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (chat_.stopping) return;
      in = chat_.input;
    }
    // A missing stdin means no agent is attached, for example after the agent exited; this
    // triggers one restart before the prompt is written.
    if (!in) {
      QV_LOG("session {}: {} stdin nil, restarting chat process", ID, tool);
      if (auto err = RestartChatProc()) {
        BroadcastError("restart process: " + err.message(), broadcast);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      in = chat_.input;
    }
    if (!in) {
      BroadcastError("process stdin not available after restart", broadcast);
      return;
    }
    std::string line;
    if (tool == "claude") {
      line = UserLine(prompt);
    } else if (tool == "codex") {
      std::lock_guard<std::mutex> lock(mu_);
      line = CodexTurnLineLocked(prompt);
    } else if (IsACPTool(tool)) {
      line = ACPPromptLine(prompt);
    } else {
      BroadcastError("unknown tool: " + tool, broadcast);
      return;
    }
    std::shared_ptr<TurnSignal> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = chat_.turn_done;
    }
    if (done) done->TryTake();  // a signal of an earlier turn
    QV_LOG("session {}: writing prompt to stdin ({} bytes)", ID, line.size());
    if (auto err = in->Write(line)) {
      BroadcastError("write stdin: " + err.message(), broadcast);
      return;
    }
    // A failed Wait ends the turn. So does a stop, or a finish with no steered Claude prompt
    // pending. While steered prompts are pending and stdin exists, the agent takes them into the
    // same run, so the turn waits for a further signal.
    for (;;) {
      if (!done || !done->Wait()) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (chat_.stopping) return;
      if (!(HasPendingClaudeSteeredLocked() && chat_.input)) return;
    }
  };
  turn();
  TurnEnd(tool, broadcast);
}

// Claude's steered entries stay queued because the agent already has them. All other entries are
// merged into one new turn. Example: for Claude, ["x" plain, "y" steered, "z" plain] becomes the
// prompt "x\nz" with ["y"] left queued. When stopping, the taken prompts are dropped. The running
// flag is set true under the lock before the task starts, and reset if the task set is closed.
void Session::TurnEnd(const std::string& tool, const SendFn& broadcast) {
  std::string merged;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.running = false;
    std::vector<std::string> taken, keep_q, keep_u;
    std::vector<bool> keep_s;
    for (size_t i = 0; i < chat_.queued.size(); ++i) {
      const bool steered = i < chat_.queued_steered.size() && chat_.queued_steered[i];
      if (tool == "claude" && steered) {
        keep_q.push_back(chat_.queued[i]);
        keep_s.push_back(true);
        keep_u.push_back(i < chat_.queued_uuids.size() ? chat_.queued_uuids[i] : "");
      } else {
        taken.push_back(chat_.queued[i]);
      }
    }
    chat_.queued = std::move(keep_q);
    chat_.queued_steered = std::move(keep_s);
    chat_.queued_uuids = std::move(keep_u);
    if (!taken.empty() && !chat_.stopping) {
      merged = base::Join(taken, "\n");
      BroadcastQueuedLocked(broadcast);
      if (chat_.prompts.empty() || chat_.prompts.back() != merged) chat_.prompts.push_back(merged);
      ChatEvent ev = TypeOnly("prompt");
      ev.Text = merged;
      AppendHistoryLocked(std::move(ev), broadcast);
      chat_.running = true;
    }
  }
  if (!merged.empty()) {
    SendFn b = broadcast;
    if (!chat_tasks_.Go([this, merged, b] { RunPrompt(merged, b); })) {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.running = false;
    }
  }
  NotifyAgentStateChanged();
}

// Interrupt times older than 5 seconds are dropped. Example: interrupts at 0s, 2s and 4s give a
// count of 3, so while a turn runs, the process group is killed and the history is cleared.
// Otherwise Claude gets an interrupt control request, and Codex gets its interrupt line if there
// is one and stdin exists. All other cases, including ACP tools after their cancel, end in
// KillChatProc.
void Session::HandleChatInterrupt() {
  const base::TimePoint now = clock_->Now();
  bool running = false, stdin_nil = true;
  std::string tool, thread, turn;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = chat_.running;
    tool = chat_.tool;
    thread = chat_.codex.thread;
    turn = chat_.codex.turn_id;
    stdin_nil = chat_.input == nullptr;
    std::vector<base::TimePoint> kept;
    for (auto t : chat_.interrupt_history) {
      if (t > now - std::chrono::seconds(5)) kept.push_back(t);
    }
    kept.push_back(now);
    chat_.interrupt_history = std::move(kept);
    count = chat_.interrupt_history.size();
  }
  QV_LOG("session {}: HandleChatInterrupt running={} tool={} stdinNil={} threadID={} turnID={} consecutive={}", ID,
         running, tool, stdin_nil, base::Quote(thread), base::Quote(turn), count);
  if (count >= 3 && running) {
    QV_LOG("session {}: interrupt hammered {}\u00d7, escalating to killChatProc", ID, count);
    {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.interrupt_history.clear();
    }
    KillChatProc();
    return;
  }
  if (tool == "claude") {
    SendClaudeControl("interrupt", base::Json::object());
    return;
  }
  if (tool == "codex") {
    std::string line;
    std::shared_ptr<AgentInput> in;
    {
      std::lock_guard<std::mutex> lock(mu_);
      line = CodexInterruptLineLocked();
      in = chat_.input;
    }
    if (!line.empty() && in) {
      (void)in->Write(line);
      return;
    }
  }
  if (IsACPTool(tool)) SendACPCancel();
  KillChatProc();
}

}  // namespace session
