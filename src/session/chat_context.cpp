// How full the agent's context is: the latest known pair per session, the
// `ctx` events and the /context summary.
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Reads a numeric member as a double. A missing member or one of any other JSON type yields 0.0.
double Num(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Integers are returned as they are. Floats are truncated toward zero, so 1234.9 gives 1234.
// Anything else, including a missing member, gives 0.
int64_t Int(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

}  // namespace

// A pair where either value is zero or negative is ignored, so an absent figure never overwrites
// the last known pair. Both values are written together under mu_.
void Session::RememberCtx(int64_t used, int64_t max) {
  if (used <= 0 || max <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  chat_.ctx_used = used;
  chat_.ctx_max = max;
}

// The tool, started and input checks run under mu_, but the lock is released before the control
// request is sent. This call differs from the one in HandleContextCommand only in its last
// argument.
void Session::RefreshContextIfClaude() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.tool != "claude" || !chat_.started || !chat_.input) return;
  }
  SendClaudeControlTrackedSilent("get_context_usage", base::Json::object(), true);
}

void Session::HandleContextCommand(const SendFn& broadcast) {
  std::string tool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool = chat_.tool;
  }
  // Claude can report its own usage, so the history scan below is only for other tools.
  if (tool == "claude") {
    SendClaudeControlTrackedSilent("get_context_usage", base::Json::object(), false);
    return;
  }
  int64_t used = 0, max = 0;
  std::string usage;  // raw JSON of the newest done event that had one
  double cost = 0;
  std::unique_lock<std::mutex> lock(mu_);
  // The scan walks newest to oldest. It takes the newest ctx event with a positive CtxUsed and the
  // newest done event with a non-empty Usage, and stops once it has both. A done event with empty
  // Usage still sets cost, so if no done event has usage, cost comes from the oldest one.
  for (auto it = chat_.history.rbegin(); it != chat_.history.rend(); ++it) {
    auto ev = DecodeChatEvent(it->Data);
    if (!ev) continue;
    if (ev->Type == "ctx" && used <= 0) {
      used = ev->CtxUsed;
      max = ev->CtxMax;
    }
    if (ev->Type == "done" && usage.empty()) {
      usage = ev->Usage;
      cost = ev->Cost;
    }
    if (used > 0 && !usage.empty()) break;
  }
  // RememberCtx locks mu_ itself, and std::mutex is not recursive, so the lock must be dropped
  // before that call. It is re-taken only around each AppendHistoryLocked.
  lock.unlock();
  if (used <= 0 && usage.empty() && cost == 0) {
    lock.lock();
    AppendHistoryLocked(InfoEvent("no usage data available yet"), broadcast);
    return;
  }
  std::vector<std::string> lines;
  // Example: used 46000 and max 200000 give "context: 46k / 200k tokens (23%)". The k figures are
  // truncated by integer division. The ctx event is also appended so clients learn the pair.
  if (used > 0 && max > 0) {
    RememberCtx(used, max);
    ChatEvent ctx = TypeOnly("ctx");
    ctx.CtxUsed = used;
    ctx.CtxMax = max;
    lock.lock();
    AppendHistoryLocked(std::move(ctx), broadcast);
    lock.unlock();
    lines.push_back(fmt::format("context: {}k / {}k tokens ({:.0f}%)", used / 1000, max / 1000,
                                static_cast<double>(used) * 100 / static_cast<double>(max)));
  }
  if (cost > 0) lines.push_back(fmt::format("session cost: ${:.4f}", cost));
  if (!usage.empty()) {
    // Usage text that does not parse, or is not an object, adds no line. For example, 1999 input
    // tokens show as 1k.
    if (auto u = base::ParseJSON(usage); u && u->is_object()) {
      const int64_t in = Int(*u, "input_tokens"), out = Int(*u, "output_tokens"),
                    cached = Int(*u, "cache_read_input_tokens");
      if (in > 0 || out > 0) {
        std::string l = fmt::format("tokens: {}k in / {}k out", in / 1000, out / 1000);
        if (cached > 0) l += fmt::format(" ({}k cached)", cached / 1000);
        lines.push_back(std::move(l));
      }
    }
  }
  lock.lock();
  // Lines stay empty when, for example, usage was found but both token counts are zero, or a ctx
  // event had a zero max.
  AppendHistoryLocked(InfoEvent(lines.empty() ? "usage data format not recognized" : base::Join(lines, "\n")),
                      broadcast);
}

// This runs for both silent and loud requests. Silent mode still records the ctx pair and event,
// but posts no error or info text. An error is reported when subtype is "error" or the "error"
// string is non-empty.
void Session::HandleContextUsageResponse(const base::Json& answer, bool silent) {
  if (!answer.is_object()) {
    if (!silent) AppendSynthetic(ErrorEvent("/context: failed to parse response"));
    return;
  }
  const std::string err = base::GetString(answer, "error");
  if (base::GetString(answer, "subtype") == "error" || !err.empty()) {
    if (!silent) AppendSynthetic(ErrorEvent("/context: " + err));
    return;
  }
  const base::Json& r = Member(answer, "response");
  const int64_t total = Int(r, "totalTokens"), max = Int(r, "maxTokens");
  const std::string model = base::GetString(r, "model");
  std::vector<ChatCtxCategory> cats;
  if (const base::Json& list = Member(r, "categories"); list.is_array()) {
    for (const auto& c : list) {
      ChatCtxCategory cat{base::GetString(c, "name"), Int(c, "tokens")};
      // Categories with zero or negative tokens are dropped, both from the event and from the
      // printed list.
      if (cat.Tokens > 0) cats.push_back(std::move(cat));
    }
  }
  // The event is only made when both totals are positive. The text below is still posted when they
  // are not.
  if (total > 0 && max > 0) {
    RememberCtx(total, max);
    ChatEvent ctx = TypeOnly("ctx");
    ctx.CtxUsed = total;
    ctx.CtxMax = max;
    ctx.Model = model;
    ctx.Categories = cats;
    AppendSynthetic(std::move(ctx));
  }
  if (silent) return;
  std::string msg =
      fmt::format("context: {}k / {}k tokens ({:.0f}%)", total / 1000, max / 1000, Num(r, "percentage"));
  if (!model.empty()) msg += " \u00b7 " + model;
  for (const auto& c : cats) msg += fmt::format("\n  {}: {}k", c.Name, c.Tokens / 1000);
  // API token lines, with cached count and cost, appear only when input or output tokens are
  // positive.
  const base::Json& api = Member(r, "apiUsage");
  const int64_t in = Int(api, "input_tokens"), out = Int(api, "output_tokens"),
                cached = Int(api, "cache_read_input_tokens");
  if (in > 0 || out > 0) {
    msg += fmt::format("\napi: {}k in / {}k out", in / 1000, out / 1000);
    if (cached > 0) msg += fmt::format(" ({}k cached)", cached / 1000);
    if (const double c = Num(api, "cost_usd"); c > 0) msg += fmt::format(" \u00b7 ${:.4f}", c);
  }
  AppendSynthetic(InfoEvent(std::move(msg)));
}

}  // namespace session
