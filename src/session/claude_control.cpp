// Control requests written to a Claude Code agent: interrupts, settings and
// the terminal of a wrapper chat.
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Collects fields into a std::map so the request members come out sorted by name, with subtype set
// last and overriding any subtype in fields; a non-object fields contributes nothing. The result
// is one JSON line ending in a newline.
std::string ControlLine(const std::string& id, const std::string& subtype, const base::Json& fields) {
  // Members of every object in name order.
  std::map<std::string, base::Json> req;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) req[it.key()] = it.value();
  }
  req["subtype"] = subtype;
  base::Json r = base::Json::object();
  for (auto& [k, v] : req) r[k] = std::move(v);
  base::Json line;
  line["request"] = std::move(r);
  line["request_id"] = id;
  line["type"] = "control_request";
  return base::MarshalRaw(line) + "\n";
}

}  // namespace

// Untracked send that returns the new request id, or empty when there is no agent input or the
// write failed; the reply is not recorded in pending_control.
std::string Session::SendClaudeControl(const std::string& subtype, const base::Json& fields) {
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in = chat_.input;
  }
  if (!in) return "";
  const std::string id = GenerateUUID();
  if (auto err = in->Write(ControlLine(id, subtype, fields))) {
    QV_LOG("session {}: write control_request {} failed: {}", ID, subtype, err.message());
    return "";
  }
  QV_LOG("session {}: sent control_request {} (id={})", ID, subtype, id);
  return id;
}

// Tracked send: the id goes into pending_control, and into silent_control when silent, so
// HandleClaudeControlResponse can route the reply and suppress its error. A failed write removes
// both entries again.
void Session::SendClaudeControlTrackedSilent(const std::string& subtype, const base::Json& fields, bool silent) {
  std::shared_ptr<AgentInput> in;
  const std::string id = GenerateUUID();
  {
    std::lock_guard<std::mutex> lock(mu_);
    in = chat_.input;
    if (!in) return;
    // Recorded before the write, so a quick reply finds its entry.
    chat_.pending_control[id] = subtype;
    if (silent) chat_.silent_control.insert(id);
  }
  if (auto err = in->Write(ControlLine(id, subtype, fields))) {
    QV_LOG("session {}: write control_request {} failed: {}", ID, subtype, err.message());
    std::lock_guard<std::mutex> lock(mu_);
    chat_.pending_control.erase(id);
    chat_.silent_control.erase(id);
    return;
  }
  QV_LOG("session {}: sent control_request {} (id={})", ID, subtype, id);
}

void Session::SendPTYResize(uint16_t rows, uint16_t cols) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the wrapper understands these requests; plain claude refuses them.
    if (!meta_.UseBridge || !chat_.proc_is_wrapper) return;
  }
  base::Json f;
  f["cols"] = cols;
  f["rows"] = rows;
  // Uses the untracked send, so any reply is only logged.
  SendClaudeControl("pty_resize", f);
}

void Session::SendPTYInput(std::string_view data) {
  if (data.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!meta_.UseBridge || !chat_.proc_is_wrapper) return;
  }
  base::Json f;
  // Raw terminal bytes are base64-encoded to fit in a JSON string.
  f["data"] = base::Base64Encode(data);
  SendClaudeControl("pty_input", f);
}

}  // namespace session
