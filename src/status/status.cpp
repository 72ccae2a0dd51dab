/*
 * Converts the control socket's status record, requests and replies to and from JSON. Each ToJson
 * leaves out empty optional members. Each FromJson reads every known key through the base Read
 * helpers, returns the first error, and ignores other keys. Response::FromJson parses a nested
 * status only when that key is present and not null.
 */
#include "status/status.h"

#include <cstring>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/strings.h"

namespace status {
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
  // The "starting" default is cleared, so the state comes only from the JSON.
  s.state.clear();
  // The initializer list calls every read before the loop starts. So all fields are read even
  // after a failure, and the loop returns the first error in list order.
  for (base::Error err : {base::ReadString(j, "state", &s.state), base::ReadInt(j, "clients", &s.clients),
                          base::ReadString(j, "version", &s.version), base::ReadString(j, "portal", &s.portal),
                          base::ReadString(j, "hostName", &s.host_name), base::ReadString(j, "error", &s.error),
                          base::ReadBool(j, "paired", &s.paired), base::ReadInt(j, "uiPort", &s.ui_port)}) {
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
  // ask is written only when true, like the other omitted members.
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
       {base::ReadString(j, "cmd", &r.cmd), base::ReadString(j, "code", &r.code), base::ReadString(j, "token", &r.token),
        base::ReadString(j, "title", &r.title), base::ReadString(j, "body", &r.body), base::ReadBool(j, "ask", &r.ask),
        base::ReadString(j, "sessionUuid", &r.session_uuid), base::ReadString(j, "speakText", &r.speak_text),
        base::ReadString(j, "speakVoice", &r.speak_voice)}) {
    if (err) return err;
  }
  return r;
}

base::Json Response::ToJson() const {
  base::Json j = base::Json::object();
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  // status is nested only when set. For example, the Ok() answer to stop carries no "status" key.
  if (status) j["status"] = status->ToJson();
  if (!notify_result.empty()) j["notifyResult"] = notify_result;
  return j;
}

base::Result<Response> Response::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("json: reply is not an object");
  Response r;
  for (base::Error err :
       {base::ReadBool(j, "ok", &r.ok), base::ReadString(j, "error", &r.error), base::ReadString(j, "notifyResult", &r.notify_result)}) {
    if (err) return err;
  }
  auto it = j.find("status");
  // A "status" of null is treated as absent.
  if (it != j.end() && !it->is_null()) {
    auto s = Status::FromJson(*it);
    if (!s) return s.error();
    r.status = std::move(*s);
  }
  return r;
}

// $HOME/.quorvane/status.sock, built from two joins.
std::string SocketPath() { return base::JoinPath(base::JoinPath(base::HomeDir(), ".quorvane"), "status.sock"); }

}  // namespace status
