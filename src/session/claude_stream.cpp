// Claude Code's stream-JSON output turned into chat events.
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Null becomes the empty string rather than the text null.
std::string Raw(const base::Json& v) { return v.is_null() ? std::string() : base::MarshalRaw(v); }

int64_t Int(const base::Json& j, const char* key) { return base::GetInt(j, key); }

}  // namespace

// Turns each text block into a text event and each tool_use block into tool_start, in block order,
// all tagged with the line's parent tool use id; empty text and other block kinds are skipped.
std::vector<ChatEvent> NormalizeClaudeAssistant(const base::Json& j) {
  std::vector<ChatEvent> out;
  const std::string parent = base::GetString(j, "parent_tool_use_id");
  const base::Json& content = Member(Member(j, "message"), "content");
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    const std::string type = base::GetString(b, "type");
    if (type == "text") {
      std::string text = base::GetString(b, "text");
      if (text.empty()) continue;
      ChatEvent ev = TypeOnly("text");
      ev.Content = std::move(text);
      ev.ParentID = parent;
      out.push_back(std::move(ev));
    } else if (type == "tool_use") {
      ChatEvent ev = TypeOnly("tool_start");
      ev.Tool = base::GetString(b, "name");
      ev.ToolID = base::GetString(b, "id");
      ev.ParentID = parent;
      ev.Input = Raw(Member(b, "input"));
      out.push_back(std::move(ev));
    }
  }
  return out;
}

// Only tool_use block starts yield an event, and it carries just the tool name, with no tool id.
std::vector<ChatEvent> NormalizeClaudeBlockStart(const base::Json& j) {
  const base::Json& block = Member(j, "content_block");
  if (base::GetString(block, "type") != "tool_use") return {};
  ChatEvent ev = TypeOnly("tool_start");
  ev.Tool = base::GetString(block, "name");
  return {ev};
}

// Only non-empty text_delta deltas yield an event; other delta kinds are dropped.
std::vector<ChatEvent> NormalizeClaudeBlockDelta(const base::Json& j) {
  const base::Json& delta = Member(j, "delta");
  if (base::GetString(delta, "type") != "text_delta") return {};
  std::string text = base::GetString(delta, "text");
  if (text.empty()) return {};
  ChatEvent ev = TypeOnly("text_delta");
  ev.Content = std::move(text);
  return {ev};
}

// A string is returned as is; an array yields its non-empty text blocks joined by newlines;
// anything else gives the empty string.
std::string ExtractToolResultText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& b : content) {
    if (base::GetString(b, "type") != "text") continue;
    std::string t = base::GetString(b, "text");
    if (!t.empty()) parts.push_back(std::move(t));
  }
  return base::Join(parts, "\n");
}

// Emits one tool_output from tool_use_result, then one per tool_result block with text, then a
// tool_end. The first output and the end are tied to the first tool_result that has a tool_use_id.
// Example: stdout "a" and stderr "b" give output "a\nb"; empty stdout gives just "b".
std::vector<ChatEvent> NormalizeClaudeToolResult(const base::Json& j) {
  std::vector<ChatEvent> out;
  const std::string parent = base::GetString(j, "parent_tool_use_id");
  std::string output;
  const base::Json& tur = Member(j, "tool_use_result");
  if (tur.is_object()) {
    output = base::GetString(tur, "stdout");
    std::string err = base::GetString(tur, "stderr");
    if (!err.empty()) output = output.empty() ? err : output + "\n" + err;
  } else if (tur.is_string()) {
    output = tur.get<std::string>();
  }
  const base::Json& content = Member(Member(j, "message"), "content");
  std::string first_id;
  bool first_err = false;
  if (content.is_array()) {
    for (const auto& b : content) {
      if (base::GetString(b, "type") == "tool_result" && !base::GetString(b, "tool_use_id").empty()) {
        first_id = base::GetString(b, "tool_use_id");
        first_err = base::GetBool(b, "is_error");
        break;
      }
    }
  }
  if (!output.empty()) {
    ChatEvent ev = TypeOnly("tool_output");
    ev.Output = output;
    ev.ToolID = first_id;
    ev.ParentID = parent;
    out.push_back(std::move(ev));
  }
  if (content.is_array()) {
    for (const auto& b : content) {
      if (base::GetString(b, "type") != "tool_result") continue;
      std::string text = ExtractToolResultText(Member(b, "content"));
      if (text.empty()) continue;
      ChatEvent ev = TypeOnly("tool_output");
      ev.Output = std::move(text);
      ev.ToolID = base::GetString(b, "tool_use_id");
      ev.ParentID = parent;
      out.push_back(std::move(ev));
    }
  }
  if (!first_id.empty()) {
    ChatEvent ev = TypeOnly("tool_end");
    ev.ToolID = first_id;
    ev.ParentID = parent;
    ev.IsError = first_err;
    out.push_back(std::move(ev));
  }
  return out;
}

// On an error result the trimmed message becomes an error event unless it is an interrupt, found
// by subtype or by the phrase in the text. A done event with usage, cost and context size always
// follows.
std::vector<ChatEvent> NormalizeClaudeResult(const base::Json& j) {
  std::vector<ChatEvent> out;
  if (base::GetBool(j, "is_error")) {
    std::string msg(base::TrimUnicodeSpace(base::GetString(j, "result")));
    const bool interrupted = base::ToLower(base::GetString(j, "subtype")) == "interrupted" ||
                             base::ToLower(msg).find("interrupted by user") != std::string::npos;
    if (!msg.empty() && !interrupted) out.push_back(ErrorEvent(msg));
  }
  ChatEvent done = TypeOnly("done");
  done.Usage = Raw(Member(j, "usage"));
  done.Cost = base::GetNumber(j, "total_cost_usd");
  const base::Json& mu = Member(j, "modelUsage");
  if (mu.is_object()) {
    // Reads only the first entry the iteration yields; context used is input plus both cache
    // counts, e.g. 100 + 2000 + 300 = 2400.
    for (auto it = mu.begin(); it != mu.end(); ++it) {
      const base::Json& u = it.value();
      const int64_t in = Int(u, "inputTokens"), cr = Int(u, "cacheReadInputTokens"),
                    cc = Int(u, "cacheCreationInputTokens");
      done.CtxUsed = in + cr + cc;
      done.CtxMax = Int(u, "contextWindow");
      QV_LOG("session ctx: model={} ctxUsed={} ctxMax={} (in={} cacheRead={} cacheCreate={})",
             base::SafeText(it.key()), done.CtxUsed, done.CtxMax, in, cr, cc);
      break;
    }
  }
  out.push_back(std::move(done));
  return out;
}

// Parses one output line and dispatches on its type; non-JSON lines, non-objects and unknown types
// are ignored.
void Session::HandleClaudeLine(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  const std::string type = base::GetString(j, "type");
  if (type == "system") {
    const std::string sid = base::GetString(j, "session_id");
    const std::string subtype = base::GetString(j, "subtype");
    if (!sid.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      // The first reported session id is kept for later resumes; a different id reported
      // afterwards is only logged.
      if (chat_.sess_id.empty()) {
        chat_.sess_id = sid;
        QV_LOG("session {}: captured claude session_id {} (first)", ID, base::SafeText(sid));
      } else if (chat_.sess_id != sid) {
        QV_LOG("session {}: ignoring claude-reported session_id {} (keeping {} for resume)", ID,
               base::SafeText(sid), base::SafeText(chat_.sess_id));
      }
    }
    if (subtype == "compact_boundary") {
      const base::Json& meta = Member(j, "compact_metadata");
      // Claude Code writes the count as pre_tokens; older builds as
      // pre_compact_token_count.
      int64_t pre = Int(meta, "pre_compact_token_count");
      // The newer name is read only when the older one gives zero, so a count of zero under both
      // ends as zero.
      if (pre == 0) pre = Int(meta, "pre_tokens");
      base::Json input;
      input["pre_token_count"] = pre;
      input["trigger"] = base::GetString(meta, "trigger");
      ChatEvent ev = TypeOnly("chat_compact");
      ev.Input = base::MarshalRaw(input);
      AppendNormalized(std::move(ev));
      // A compaction that was announced gets a closing compacting event after the boundary,
      // without Compacting set.
      bool was = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        was = chat_.compacting;
        chat_.compacting = false;
      }
      if (was) AppendNormalized(TypeOnly("compacting"));
    } else if (subtype == "status" && base::GetString(j, "status") == "compacting") {
      // Claude Code's own announcement of a compaction.
      bool was = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        was = chat_.compacting;
        chat_.compacting = true;
      }
      // Repeated announcements of one compaction add only one event.
      if (!was) {
        ChatEvent ev = TypeOnly("compacting");
        ev.Compacting = true;
        AppendNormalized(std::move(ev));
      }
    }
    return;
  }
  if (type == "assistant" || type == "user") {
    // Any assistant or user line marks the conversation as resumable.
    std::lock_guard<std::mutex> lock(mu_);
    chat_.conversation_seen = true;
  }
  if (type == "assistant") {
    for (auto& ev : NormalizeClaudeAssistant(j)) AppendNormalized(std::move(ev));
    return;
  }
  if (type == "user") {
    const base::Json& replay = Member(j, "isReplay");
    const base::Json& sub = Member(j, "is_subagent");
    const base::Json& uuid = Member(j, "uuid");
    const base::Json& message = Member(j, "message");
    // A member of the wrong JSON type drops the whole line, while a missing member reads as null
    // and is allowed.
    if ((!replay.is_null() && !replay.is_boolean()) || (!sub.is_null() && !sub.is_boolean()) ||
        (!uuid.is_null() && !uuid.is_string()) || (!message.is_null() && !message.is_object())) {
      QV_LOG("session {}: claude user line parse fail: wrong member types", ID);
      return;
    }
    // Subagent lines are handled as tool results even when also marked as replays.
    if (sub.is_boolean() && sub.get<bool>()) {
      for (auto& ev : NormalizeClaudeToolResult(j)) AppendNormalized(std::move(ev));
      return;
    }
    if (replay.is_boolean() && replay.get<bool>()) {
      // A null content is the empty text; a missing one is not text at all.
      std::string raw;
      if (message.is_object()) {
        if (auto it = message.find("content"); it != message.end()) raw = base::MarshalRaw(*it);
      }
      // A missing uuid is passed as an empty string.
      HandleClaudeReplayEcho(uuid.is_string() ? uuid.get<std::string>() : "", raw);
      return;
    }
    for (auto& ev : NormalizeClaudeToolResult(j)) AppendNormalized(std::move(ev));
    return;
  }
  if (type == "result") {
    HandleClaudeResult(j);
    return;
  }
  if (type == "stream_event") {
    HandleClaudeStreamEvent(j);
    return;
  }
  if (type == "content_block_start") {
    for (auto& ev : NormalizeClaudeBlockStart(j)) AppendNormalized(std::move(ev));
    return;
  }
  if (type == "content_block_delta") {
    for (auto& ev : NormalizeClaudeBlockDelta(j)) AppendNormalized(std::move(ev));
    return;
  }
  if (type == "compacting") {
    const bool active = base::GetBool(j, "active");
    {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.compacting = active;
    }
    ChatEvent ev = TypeOnly("compacting");
    ev.Compacting = active;
    ev.CompactPercent = Int(j, "percent");
    AppendNormalized(std::move(ev));
    return;
  }
  if (type == "thinking") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A thinking line sets running before its event is appended.
      chat_.running = true;
    }
    AppendNormalized(TypeOnly("thinking"));
    return;
  }
  if (type == "pty_chunk") {
    // The callback is copied under the lock and called outside it; with no callback, empty data or
    // bad base64 the chunk is dropped.
    std::function<void(std::string)> cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cb = chat_.on_pty_chunk;
    }
    if (!cb) return;
    const std::string data = base::GetString(j, "data");
    if (data.empty()) return;
    auto bytes = base::Base64Decode(data);
    if (!bytes) return;
    cb(std::move(*bytes));
    return;
  }
  if (type == "control_response") {
    HandleClaudeControlResponse(j);
    return;
  }
}

// Error events whose text the agent already showed since the last prompt are dropped.
void Session::HandleClaudeResult(const base::Json& j) {
  for (auto& ev : NormalizeClaudeResult(j)) {
    if (ev.Type == "error" && RecentAssistantTextMatches(ev.Message)) continue;
    AppendNormalized(std::move(ev));
  }
  bool loading = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With a steered prompt still queued the agent goes on with it: the
    // chat stays busy and the driver's turn goes on until its result.
    const bool over = !(HasPendingClaudeSteeredLocked() && chat_.input);
    if (over) chat_.running = false;
    loading = chat_.loading;
    AppendNormalizedLocked(TypeOnly("ready"));
    // The turn's end is counted in the hold that sends `ready` and clears
    // the flag, so a prompt submitted after it waits for a result of its own.
    if (over && chat_.turn_done) chat_.turn_done->Signal();
  }
  // What is left of a reply being read aloud goes out with the turn's end.
  if (!loading) MaybeSpeakReply(TypeOnly("ready"));
}

// Tracks output tokens across a turn's messages: message_start folds the previous message's count
// into the turn total and starts a new one, while message_delta only raises the current count.
// Example: messages of 120 and then 80 tokens give a turn total of 200.
void Session::HandleClaudeStreamEvent(const base::Json& j) {
  const base::Json& event = Member(j, "event");
  if (!event.is_object()) return;
  const std::string et = base::GetString(event, "type");
  // Events without usage read every count as zero.
  static const base::Json kNoUsage;
  const base::Json* usage = &kNoUsage;
  bool start = false;
  if (et == "message_start") {
    usage = &Member(Member(event, "message"), "usage");
    start = true;
  } else if (et == "message_delta") {
    usage = &Member(event, "usage");
  }
  const int64_t in = Int(*usage, "input_tokens"), cr = Int(*usage, "cache_read_input_tokens"),
                cc = Int(*usage, "cache_creation_input_tokens"), out = Int(*usage, "output_tokens");
  int64_t turn_out = 0, window = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (start) {
      chat_.turn_output_tokens += chat_.current_msg_output_tokens;
      chat_.current_msg_output_tokens = out;
    } else if (out > chat_.current_msg_output_tokens) {
      chat_.current_msg_output_tokens = out;
    }
    turn_out = chat_.current_msg_output_tokens + chat_.turn_output_tokens;
    window = chat_.ctx_max;
  }
  const int64_t used = in + cr + cc + out;
  // Nothing is recorded or sent until ctx_max is known, nor for events whose counts sum to zero.
  if (used <= 0 || window <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.ctx_used = used;
    chat_.ctx_max = window;
  }
  ChatEvent ev = TypeOnly("ctx");
  ev.CtxUsed = used;
  ev.CtxMax = window;
  ev.OutputTokens = turn_out;
  BroadcastTransient(ev);
}

// Removes the request id from the tracked sets, so each reply is handled once. Context usage
// replies go to their own handler with the silent flag; error replies are logged and shown unless
// silent or read back while loading.
void Session::HandleClaudeControlResponse(const base::Json& j) {
  const base::Json& resp = Member(j, "response");
  if (!resp.is_object()) return;
  const std::string subtype = base::GetString(resp, "subtype");
  const std::string id = base::GetString(resp, "request_id");
  const std::string err = base::GetString(resp, "error");
  std::string tracked;
  bool silent = false, loading = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = chat_.pending_control.find(id); it != chat_.pending_control.end()) {
      tracked = it->second;
      chat_.pending_control.erase(it);
    }
    if (chat_.silent_control.erase(id)) silent = true;
    loading = chat_.loading;
  }
  if (tracked == "get_context_usage") {
    HandleContextUsageResponse(resp, silent);
    return;
  }
  if (subtype == "error" && !err.empty()) {
    QV_LOG("session {}: control_response {} error: {}", ID, base::SafeText(id), base::SafeText(err));
    // A reply read again from the history file was shown when it arrived.
    if (!silent && !loading) AppendNormalized(ErrorEvent("settings: " + err));
    return;
  }
  QV_LOG("session {}: control_response {} OK", ID, base::SafeText(id));
}

// Scans at most the last 50 history entries, back to the latest prompt. A text event containing
// the trimmed message matches at once; otherwise the text deltas are joined oldest first and
// searched, e.g. "Rate li" and "mit hit" match "Rate limit hit".
bool Session::RecentAssistantTextMatches(const std::string& msg) {
  const std::string want(base::TrimUnicodeSpace(msg));
  if (want.empty()) return false;
  std::vector<std::string> deltas;  // newest first
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& h = chat_.history;
    const size_t first = h.size() > 50 ? h.size() - 50 : 0;
    for (size_t i = h.size(); i-- > first;) {
      auto ev = DecodeChatEvent(h[i].Data);
      if (!ev) continue;
      if (ev->Type == "prompt") break;
      if (ev->Type == "text" && base::TrimUnicodeSpace(ev->Content).find(want) != std::string_view::npos) return true;
      if (ev->Type == "text_delta") deltas.push_back(ev->Content);
    }
  }
  if (deltas.empty()) return false;
  std::string streamed;
  // Deltas were gathered newest first, so they are joined in reverse.
  for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) streamed += *it;
  return streamed.find(want) != std::string::npos;
}

}  // namespace session
