#include "status/status.h"

#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace status {
namespace {

// Field readers in the manner of a typed decoder: absent or null leaves the
// zero value, any other type is an error.
base::Error ReadString(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: field {} is not a string", key);
  *out = it->get<std::string>();
  return {};
}

base::Error ReadBool(const base::Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("json: field {} is not a boolean", key);
  *out = it->get<bool>();
  return {};
}

base::Error ReadInt(const base::Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return {};
  }
  return base::Errorf("json: field {} is not an integer", key);
}

}  // namespace

base::Json Status::ToJson() const {
  base::Json j = base::Json::object();
  j["state"] = state;
  j["clients"] = clients;
  j["version"] = version;
  j["portal"] = portal;
  j["hostName"] = host_name;
  if (!error.empty()) j["error"] = error;
  j["paired"] = paired;
  if (ui_port != 0) j["uiPort"] = ui_port;
  return j;
}

base::Result<Status> Status::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("json: status is not an object");
  Status s;
  s.state.clear();
  for (base::Error err : {ReadString(j, "state", &s.state), ReadInt(j, "clients", &s.clients),
                          ReadString(j, "version", &s.version), ReadString(j, "portal", &s.portal),
                          ReadString(j, "hostName", &s.host_name), ReadString(j, "error", &s.error),
                          ReadBool(j, "paired", &s.paired), ReadInt(j, "uiPort", &s.ui_port)}) {
    if (err) return err;
  }
  return s;
}

base::Json Request::ToJson() const {
  base::Json j = base::Json::object();
  j["cmd"] = cmd;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("code", code);
  put("token", token);
  put("title", title);
  put("body", body);
  if (ask) j["ask"] = true;
  put("sessionUuid", session_uuid);
  put("speakText", speak_text);
  put("speakVoice", speak_voice);
  return j;
}

base::Result<Request> Request::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("json: request is not an object");
  Request r;
  for (base::Error err :
       {ReadString(j, "cmd", &r.cmd), ReadString(j, "code", &r.code), ReadString(j, "token", &r.token),
        ReadString(j, "title", &r.title), ReadString(j, "body", &r.body), ReadBool(j, "ask", &r.ask),
        ReadString(j, "sessionUuid", &r.session_uuid), ReadString(j, "speakText", &r.speak_text),
        ReadString(j, "speakVoice", &r.speak_voice)}) {
    if (err) return err;
  }
  return r;
}

base::Json Response::ToJson() const {
  base::Json j = base::Json::object();
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (status) j["status"] = status->ToJson();
  if (!notify_result.empty()) j["notifyResult"] = notify_result;
  return j;
}

base::Result<Response> Response::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("json: reply is not an object");
  Response r;
  for (base::Error err :
       {ReadBool(j, "ok", &r.ok), ReadString(j, "error", &r.error), ReadString(j, "notifyResult", &r.notify_result)}) {
    if (err) return err;
  }
  auto it = j.find("status");
  if (it != j.end() && !it->is_null()) {
    auto s = Status::FromJson(*it);
    if (!s) return s.error();
    r.status = std::move(*s);
  }
  return r;
}

std::string ErrnoText(int e) {
  std::string s = strerror(e);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

std::string SocketPath() { return base::JoinPath(base::JoinPath(base::HomeDir(), ".quorvane"), "status.sock"); }

}  // namespace status
