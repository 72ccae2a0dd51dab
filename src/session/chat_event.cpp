/*
 * Converts ChatEvent records to and from JSON text. Encoding writes type always and every other
 * member only when it is non-empty, non-zero or true. Raw-JSON members (Input, Usage) are parsed
 * and embedded as values, and dropped when they fail to parse or are null. Decoding is lenient:
 * wrong-typed or missing members read as empty or zero, and raw members come back as compact JSON
 * text. Anonymous helpers convert tasks, costs and single members in both directions.
 */
#include "session/chat_event.h"

#include <cmath>

namespace session {
namespace {

// ok is false, with null returned, for empty or unparseable text. A raw JSON null still sets ok to
// true, so callers check is_null themselves.
base::Json RawValue(std::string_view raw, bool* ok) {
  *ok = false;
  if (raw.empty()) return nullptr;
  auto j = base::ParseJSON(raw);
  if (!j) return nullptr;
  *ok = true;
  return std::move(*j);
}

// id, content and status are always written, even when empty. activeForm is omitted when empty.
base::Json TaskJson(const SessionTask& t) {
  base::Json j;
  j["id"] = t.ID;
  j["content"] = t.Content;
  if (!t.ActiveForm.empty()) j["activeForm"] = t.ActiveForm;
  j["status"] = t.Status;
  return j;
}

// A cost figure the way the agents print it: integral values without a
// fraction.
base::Json Number(double v) {
  // Example: 3.0 becomes the integer 3, while 0.25 stays a double. The 1e15 bound keeps the cast
  // inside int64 range. NaN and infinity stay doubles.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

std::string Str(const base::Json& j, const char* key) { return base::GetString(j, key); }

// A missing or null member gives "". Anything else is re-serialized compactly, so {"a": 1} becomes
// {"a":1}.
std::string Raw(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return base::MarshalRaw(*it);
}

// Negative integers, floats and non-numbers all read as 0.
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

SessionTask TaskFrom(const base::Json& j) {
  SessionTask t;
  t.ID = Str(j, "id");
  t.Content = Str(j, "content");
  t.ActiveForm = Str(j, "activeForm");
  t.Status = Str(j, "status");
  return t;
}

}  // namespace

// Returns "" for empty or unparseable text. A raw JSON null gives "null".
std::string CompactJSON(std::string_view raw) {
  bool ok = false;
  base::Json j = RawValue(raw, &ok);
  return ok ? base::MarshalRaw(j) : std::string();
}

std::string EncodeChatEvent(const ChatEvent& ev) {
  base::Json j;
  j["type"] = ev.Type;
  // A zero Seq is omitted, so a decoded event without seq reads back as 0.
  if (ev.Seq) j["seq"] = ev.Seq;
  if (!ev.Content.empty()) j["content"] = ev.Content;
  if (!ev.Tool.empty()) j["tool"] = ev.Tool;
  if (!ev.ToolID.empty()) j["toolId"] = ev.ToolID;
  if (!ev.ParentID.empty()) j["parentId"] = ev.ParentID;
  bool ok = false;
  if (!ev.Input.empty()) {
    base::Json v = RawValue(ev.Input, &ok);
    if (ok && !v.is_null()) j["input"] = std::move(v);
  }
  if (!ev.Output.empty()) j["output"] = ev.Output;
  if (!ev.Message.empty()) j["message"] = ev.Message;
  if (!ev.Text.empty()) j["text"] = ev.Text;
  if (ev.Cursor) j["cursor"] = ev.Cursor;
  if (ev.Clock) j["clock"] = ev.Clock;
  if (!ev.Items.empty()) j["items"] = ev.Items;
  if (ev.Compacting) j["compacting"] = true;
  if (ev.CompactPercent) j["compactPercent"] = ev.CompactPercent;
  if (!ev.Tasks.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& t : ev.Tasks) arr.push_back(TaskJson(t));
    j["tasks"] = std::move(arr);
  }
  if (ev.Task) j["task"] = TaskJson(*ev.Task);
  if (!ev.TaskGone.empty()) j["taskGone"] = ev.TaskGone;
  if (!ev.Usage.empty()) {
    base::Json v = RawValue(ev.Usage, &ok);
    if (ok && !v.is_null()) j["usage"] = std::move(v);
  }
  // A negative cost is non-zero and is still written.
  if (ev.Cost != 0) j["cost"] = Number(ev.Cost);
  if (ev.CtxUsed) j["ctxUsed"] = ev.CtxUsed;
  if (ev.CtxMax) j["ctxMax"] = ev.CtxMax;
  if (!ev.Categories.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& c : ev.Categories) arr.push_back(base::Json{{"name", c.Name}, {"tokens", c.Tokens}});
    j["categories"] = std::move(arr);
  }
  if (!ev.Model.empty()) j["model"] = ev.Model;
  if (ev.OutputTokens) j["outputTokens"] = ev.OutputTokens;
  if (ev.IsError) j["is_error"] = true;
  if (!ev.Kind.empty()) j["kind"] = ev.Kind;
  if (!ev.HTML.empty()) j["html"] = ev.HTML;
  if (ev.Supersedes) j["supersedes"] = ev.Supersedes;
  if (!ev.Paths.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& p : ev.Paths) arr.push_back(ToJson(p));
    j["paths"] = std::move(arr);
  }
  return base::Marshal(j);
}

// Only an object with a string "type" succeeds. Items keep only string elements, tasks and
// categories keep only object elements, and paths skip non-objects.
std::optional<ChatEvent> DecodeChatEvent(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  ChatEvent ev;
  ev.Type = type->get<std::string>();
  ev.Seq = U64(j, "seq");
  ev.Content = Str(j, "content");
  ev.Tool = Str(j, "tool");
  ev.ToolID = Str(j, "toolId");
  ev.ParentID = Str(j, "parentId");
  ev.Input = Raw(j, "input");
  ev.Output = Str(j, "output");
  ev.Message = Str(j, "message");
  ev.Text = Str(j, "text");
  ev.Cursor = base::GetInt(j, "cursor");
  ev.Clock = U64(j, "clock");
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) ev.Items.push_back(v.get<std::string>());
  }
  ev.Compacting = base::GetBool(j, "compacting");
  ev.CompactPercent = base::GetInt(j, "compactPercent");
  if (auto it = j.find("tasks"); it != j.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_object()) ev.Tasks.push_back(TaskFrom(v));
  }
  if (auto it = j.find("task"); it != j.end() && it->is_object()) ev.Task = TaskFrom(*it);
  ev.TaskGone = Str(j, "taskGone");
  ev.Usage = Raw(j, "usage");
  ev.Cost = base::GetNumber(j, "cost");
  ev.CtxUsed = base::GetInt(j, "ctxUsed");
  ev.CtxMax = base::GetInt(j, "ctxMax");
  if (auto it = j.find("categories"); it != j.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_object()) ev.Categories.push_back({Str(v, "name"), base::GetInt(v, "tokens")});
  }
  ev.Model = Str(j, "model");
  ev.OutputTokens = base::GetInt(j, "outputTokens");
  ev.IsError = base::GetBool(j, "is_error");
  ev.Kind = Str(j, "kind");
  ev.HTML = Str(j, "html");
  ev.Supersedes = U64(j, "supersedes");
  if (auto it = j.find("paths"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      chatPathHit h;
      h.Text = Str(v, "text");
      h.Resolved = Str(v, "resolved");
      h.IsDir = base::GetBool(v, "isDir");
      // The line number is narrowed from int64 to int.
      h.Line = static_cast<int>(base::GetInt(v, "line"));
      ev.Paths.push_back(std::move(h));
    }
  }
  return ev;
}

ChatEvent TypeOnly(std::string type) {
  ChatEvent ev;
  ev.Type = std::move(type);
  return ev;
}

ChatEvent ErrorEvent(std::string message) {
  ChatEvent ev;
  ev.Type = "error";
  ev.Message = std::move(message);
  return ev;
}

ChatEvent InfoEvent(std::string message) {
  ChatEvent ev = TypeOnly("info");
  ev.Message = std::move(message);
  return ev;
}

}  // namespace session
