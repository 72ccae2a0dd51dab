// Claude Code repeats every user message it takes. Each repeat is matched
// against what the host already shows: eager prompts, steered prompts in
// the queue, prompts in the history; only what is missing is added.
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// An echo equal to this exact text is treated as an interrupt. It is always appended, then steered
// prompts are recovered.
constexpr char kInterruptMarker[] = "[Request interrupted by user]";
// Eager prompts match an echo only within 60 seconds of being sent. At most 20 are kept.
constexpr auto kEagerWindow = std::chrono::seconds(60);
constexpr size_t kEagerMax = 20;

// The limit counts bytes. Longer text keeps its first 80 bytes plus an ellipsis.
std::string Preview80(const std::string& text) {
  if (text.size() <= 80) return text;
  return text.substr(0, 80) + "\u2026";
}

// queued, queued_steered and queued_uuids are parallel by index. The two side vectors may be
// shorter, so each is erased only when it reaches index i. i must be below queued.size().
void RemoveAt(ChatState& c, size_t i) {
  c.queued.erase(c.queued.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < c.queued_steered.size()) c.queued_steered.erase(c.queued_steered.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < c.queued_uuids.size()) c.queued_uuids.erase(c.queued_uuids.begin() + static_cast<std::ptrdiff_t>(i));
}

// Only a repeat of the last prompt is skipped. Earlier duplicates are still added.
void AddPrompt(ChatState& c, const std::string& text) {
  if (c.prompts.empty() || c.prompts.back() != text) c.prompts.push_back(text);
}

// The whole remaining queue is sent each time. An empty queue encodes with no items member at all.
std::string QueuedPayload(std::vector<std::string> items) {
  ChatEvent ev = TypeOnly("queued");
  ev.Items = std::move(items);
  return EncodeChatEvent(ev);
}

}  // namespace

// Runs of space, tab, CR, LF and no-break space collapse to one space. Leading and trailing runs
// are dropped, because the pending space is only emitted before a following character. An invalid
// byte becomes U+FFFD and advances one byte. Example: "  a \n\tb  " gives "a b".
std::string NormalizePromptWS(std::string_view s) {
  std::string out;
  bool pending_space = false;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0xA0) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    base::AppendUTF8(out, cp);
  }
  return out;
}

bool IsClaudeMetaContent(std::string_view text) {
  if (text.empty()) return false;
  // Claude Code also echoes what its own commands (/compact) printed.
  for (const char* m : {"<bash-stdout>", "<bash-stderr>", "<task-notification>", "<system-reminder>",
                        "<local-command-stdout>", "<local-command-stderr>"}) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// True only when n occupies whole lines of h: it starts at the beginning or after '\n', and ends
// at the end or before '\n'. Example: with h "foo\nbar", n "bar" matches but n "ba" does not. A
// failed hit retries from p + 1.
bool ContainsAtLineBoundary(std::string_view h, std::string_view n) {
  if (n.empty() || h.size() < n.size()) return false;
  size_t start = 0;
  while (start <= h.size() - n.size()) {
    size_t p = h.find(n, start);
    if (p == std::string_view::npos) return false;
    const bool at_start = p == 0 || h[p - 1] == '\n';
    const bool at_end = p + n.size() == h.size() || h[p + n.size()] == '\n';
    if (at_start && at_end) return true;
    start = p + 1;
  }
  return false;
}

// Entries must be strictly newer than the cutoff. The overflow trim removes from the front, so the
// newest 20 survive when the list is in arrival order.
void PruneRecentEagerPrompts(std::vector<RecentEagerPrompt>& items, base::TimePoint now) {
  const base::TimePoint cutoff = now - kEagerWindow;
  std::vector<RecentEagerPrompt> kept;
  for (auto& e : items) {
    if (e.At > cutoff) kept.push_back(std::move(e));
  }
  if (kept.size() > kEagerMax) kept.erase(kept.begin(), kept.end() - kEagerMax);
  items = std::move(kept);
}

// The first live entry with exactly equal text is removed, so each eager prompt absorbs one echo.
// Stale entries are skipped here but not deleted.
bool Session::ConsumeRecentEagerPrompt(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::TimePoint cutoff = clock_->Now() - kEagerWindow;
  auto& list = chat_.recent_eager;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->At < cutoff) continue;
    if (it->Text == text) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Matches exactly, or after whitespace normalization. Text that is empty or only whitespace never
// matches.
bool Session::HistoryHasPromptText(const std::string& text) {
  if (text.empty()) return false;
  const std::string norm = NormalizePromptWS(text);
  if (norm.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = chat_.history.rbegin(); it != chat_.history.rend(); ++it) {
    // A cheap look before decoding: only prompts matter.
    if (it->Data.find(R"("type":"prompt")") == std::string::npos) continue;
    auto ev = DecodeChatEvent(it->Data);
    if (!ev || ev->Type != "prompt") continue;
    if (ev->Text == text || NormalizePromptWS(ev->Text) == norm) return true;
  }
  return false;
}

// Looks only at indices present in both queued and queued_uuids. The found entry moves from the
// queue into prompts. The new queue is broadcast after mu_ is released. An empty uuid or no match
// returns nullopt and changes nothing.
std::optional<std::string> Session::ConsumeClaudeReplayPrompt(const std::string& uuid) {
  if (uuid.empty()) return std::nullopt;
  std::string text, payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t k = chat_.queued.size();
    for (size_t i = 0; i < chat_.queued.size() && i < chat_.queued_uuids.size(); ++i) {
      if (chat_.queued_uuids[i] == uuid) {
        k = i;
        break;
      }
    }
    if (k == chat_.queued.size()) return std::nullopt;
    text = chat_.queued[k];
    RemoveAt(chat_, k);
    AddPrompt(chat_, text);
    payload = QueuedPayload(chat_.queued);
  }
  BroadcastToClients(payload);
  return text;
}

// A multi-line echo may carry several queued prompts joined by newlines. Any other non-empty
// queued item that appears as whole lines is committed along with the uuid match.
std::optional<std::vector<std::string>> Session::ConsumeClaudeReplayBatch(const std::string& uuid,
                                                                           const std::string& content) {
  if (uuid.empty()) return std::nullopt;
  std::vector<std::string> committed;
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t k = chat_.queued.size();
    for (size_t i = 0; i < chat_.queued.size() && i < chat_.queued_uuids.size(); ++i) {
      if (chat_.queued_uuids[i] == uuid) {
        k = i;
        break;
      }
    }
    if (k == chat_.queued.size()) return std::nullopt;
    std::vector<size_t> idx = {k};
    if (content.find('\n') != std::string::npos) {
      // Example: queue ["a","b","c"], the uuid matches "a", and content is "a\nc". The result
      // commits ["a","c"] in queue order and leaves ["b"].
      for (size_t i = 0; i < chat_.queued.size(); ++i) {
        if (i != k && !chat_.queued[i].empty() && ContainsAtLineBoundary(content, chat_.queued[i])) idx.push_back(i);
      }
      std::sort(idx.begin(), idx.end());
    }
    for (size_t i : idx) committed.push_back(chat_.queued[i]);
    // Removal runs back to front so the remaining indices stay valid.
    for (auto it = idx.rbegin(); it != idx.rend(); ++it) RemoveAt(chat_, *it);
    for (const auto& t : committed) AddPrompt(chat_, t);
    if (committed.size() > 1) {
      QV_LOG("session {}: joined-echo recovered {} sibling prompts via uuid={}", ID, committed.size() - 1,
             base::SafeText(uuid));
    }
    payload = QueuedPayload(chat_.queued);
  }
  BroadcastToClients(payload);
  return committed;
}

// Matches the first entry that is exactly equal, or equal after trimming Unicode space. The
// removed text is not added to prompts.
bool Session::ConsumeQueuedByText(const std::string& text) {
  const std::string trimmed(base::TrimUnicodeSpace(text));
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t k = chat_.queued.size();
    for (size_t i = 0; i < chat_.queued.size(); ++i) {
      if (chat_.queued[i] == text || base::TrimUnicodeSpace(chat_.queued[i]) == trimmed) {
        k = i;
        break;
      }
    }
    if (k == chat_.queued.size()) return false;
    RemoveAt(chat_, k);
    payload = QueuedPayload(chat_.queued);
  }
  BroadcastToClients(payload);
  return true;
}

// Single-line content returns 0 at once. Each queued item, with trailing whitespace stripped, is
// removed when it forms whole lines of content. The return value is the count removed.
int Session::ConsumeQueuedByJoinedEcho(const std::string& content) {
  if (content.empty() || content.find('\n') == std::string::npos) return 0;
  std::vector<std::string> removed;
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.queued.empty()) return 0;
    size_t i = 0;
    while (i < chat_.queued.size()) {
      std::string needle = chat_.queued[i];
      while (!needle.empty() && (needle.back() == ' ' || needle.back() == '\t' || needle.back() == '\r' ||
                                 needle.back() == '\n'))
        needle.pop_back();
      if (needle.empty() || !ContainsAtLineBoundary(content, needle)) {
        ++i;
        continue;
      }
      removed.push_back(chat_.queued[i]);
      // i is not advanced, because RemoveAt shifts the next entry into slot i.
      RemoveAt(chat_, i);
    }
    if (removed.empty()) return 0;
    payload = QueuedPayload(chat_.queued);
  }
  BroadcastToClients(payload);
  std::vector<std::string> quoted;
  for (const auto& r : removed) quoted.push_back(base::Quote(r));
  QV_LOG("session {}: joined-echo sweep cleared {} pending entries texts=[{}]", ID, removed.size(),
         base::Join(quoted, " "));
  return static_cast<int>(removed.size());
}

// Echoes are ignored while history is loading. Content must be a JSON string; null reads as empty
// text. Other types, bad JSON and empty raw text are logged and dropped. Case A is an eager prompt
// already shown, so only queue entries are cleared. Case B is a uuid match in the queue, committed
// as prompt events. Case D is anything else, added unless history already shows it.
void Session::HandleClaudeReplayEcho(const std::string& uuid, const std::string& contentRaw) {
  size_t depth = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.loading) return;
    depth = chat_.queued.size();
  }
  std::string text;
  {
    auto j = contentRaw.empty() ? base::Result<base::Json>(base::Error("no content")) : base::ParseJSON(contentRaw);
    if (j && j->is_null()) {
      text.clear();
    } else if (j && j->is_string()) {
      text = j->get<std::string>();
    } else {
      QV_LOG("session {}: replay echo non-string content uuid={} rawLen={} queueDepth={}", ID, base::Quote(uuid),
             contentRaw.size(), depth);
      return;
    }
  }
  if (IsClaudeMetaContent(text)) return;
  QV_LOG("session {}: replay echo enter uuid={} contentLen={} queueDepth={} preview={}", ID, base::Quote(uuid),
         text.size(), depth, base::Quote(Preview80(text)));
  // No prompt event is appended here, since the eager prompt is already displayed.
  if (ConsumeRecentEagerPrompt(text)) {
    QV_LOG("session {}: replay case=A (eager) uuid={} len={}", ID, base::SafeText(uuid), text.size());
    if (!uuid.empty()) {
      ConsumeClaudeReplayPrompt(uuid);
    } else {
      ConsumeQueuedByText(text);
    }
    // Queue siblings that Claude joined into the same echo are swept as well.
    ConsumeQueuedByJoinedEcho(text);
    return;
  }
  if (auto committed = ConsumeClaudeReplayBatch(uuid, text)) {
    QV_LOG("session {}: replay case=B (uuid) uuid={} commits={}", ID, base::SafeText(uuid), committed->size());
    for (const auto& t : *committed) {
      ChatEvent ev = TypeOnly("prompt");
      ev.Text = t;
      AppendSynthetic(std::move(ev));
    }
    return;
  }
  // Every interrupt marker recovers, also one that repeats an earlier one.
  const bool marker = text == kInterruptMarker;
  if (!marker && HistoryHasPromptText(text)) return;
  // The exact match runs before the joined sweep. The orphan is appended whether or not either one
  // removed anything.
  const bool cleared = ConsumeQueuedByText(text);
  const int swept = ConsumeQueuedByJoinedEcho(text);
  QV_LOG("session {}: replay case=D (orphan) uuid={} len={} clearedExact={} sweptJoined={}", ID,
         base::SafeText(uuid), text.size(), cleared, swept);
  ChatEvent ev = TypeOnly("prompt");
  ev.Text = text;
  AppendSynthetic(std::move(ev));
  if (marker) RecoverStrandedSteeredPrompts();
}

// Does nothing unless some queued entry is flagged steered. Steered entries leave the queue, are
// appended as prompt events, and are written to agent stdin as one user message joined by
// newlines, with a fresh uuid. Unsteered entries keep their flags and uuids.
void Session::RecoverStrandedSteeredPrompts() {
  std::vector<std::string> stranded;
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.queued.empty()) return;
    bool any = false;
    for (size_t i = 0; i < chat_.queued.size(); ++i) {
      if (i < chat_.queued_steered.size() && chat_.queued_steered[i]) any = true;
    }
    if (!any) return;
    in = chat_.input;
    // Uuids are cleared too, so a later echo cannot match these entries by uuid.
    if (!in) {
      // Nobody can take them now: they wait, unsteered, for the next agent.
      for (size_t i = 0; i < chat_.queued_steered.size(); ++i) chat_.queued_steered[i] = false;
      for (auto& u : chat_.queued_uuids) u.clear();
      QV_LOG("session {}: stranded steered prompt(s) kept queued; claude stdin closed", ID);
      return;
    }
    std::vector<std::string> kq, ku;
    std::vector<bool> ks;
    for (size_t i = 0; i < chat_.queued.size(); ++i) {
      const bool steered = i < chat_.queued_steered.size() && chat_.queued_steered[i];
      if (steered) {
        stranded.push_back(chat_.queued[i]);
        continue;
      }
      kq.push_back(chat_.queued[i]);
      // The side vectors are copied only where the originals had an entry, so they stay no longer
      // than kq.
      if (i < chat_.queued_steered.size()) ks.push_back(chat_.queued_steered[i]);
      if (i < chat_.queued_uuids.size()) ku.push_back(chat_.queued_uuids[i]);
    }
    chat_.queued = std::move(kq);
    chat_.queued_steered = std::move(ks);
    chat_.queued_uuids = std::move(ku);
  }
  for (const auto& t : stranded) {
    ChatEvent ev = TypeOnly("prompt");
    ev.Text = t;
    AppendSynthetic(std::move(ev));
  }
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    payload = QueuedPayload(chat_.queued);
  }
  BroadcastToClients(payload);
  base::Json msg;
  msg["content"] = base::Join(stranded, "\n");
  msg["role"] = "user";
  base::Json line;
  line["message"] = std::move(msg);
  line["type"] = "user";
  line["uuid"] = GenerateUUID();
  // On a write failure the prompts are already appended and gone from the queue. Only a log line
  // records it.
  if (auto err = in->Write(base::MarshalRaw(line) + "\n")) {
    QV_LOG("session {}: stranded-prompt resubmit write failed: {}", ID, err.message());
    return;
  }
  QV_LOG("session {}: recovered {} stranded steered prompt(s) after interrupt; resubmitted as new turn", ID,
         stranded.size());
}

}  // namespace session
