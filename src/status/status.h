// The status record, requests and replies of the local control socket
// (~/.quorvane/status.sock), and their JSON forms.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace status {

// One of "starting", "connecting", "connected", "streaming".
using State = std::string;
inline const State kStarting = "starting";
inline const State kConnecting = "connecting";
inline const State kConnected = "connected";
inline const State kStreaming = "streaming";

// Largest request the server reads; a longer one is answered with an error
// and the connection is closed.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

struct Status {
  State state = kStarting;
  int64_t clients = 0;
  std::string version;
  std::string portal;
  std::string host_name;
  std::string error;  // omitted when empty
  bool paired = false;
  int64_t ui_port = 0;  // omitted when 0

  base::Json ToJson() const;
  static base::Result<Status> FromJson(const base::Json& j);
};

struct Request {
  std::string cmd;
  std::string code;
  std::string token;
  std::string title;
  std::string body;
  bool ask = false;
  std::string session_uuid;
  std::string speak_text;
  std::string speak_voice;

  // cmd always present; empty strings and a false ask are left out.
  base::Json ToJson() const;
  // Unknown keys are ignored; null counts as absent; a member of the wrong
  // type is an error.
  static base::Result<Request> FromJson(const base::Json& j);
};

struct Response {
  bool ok = false;
  std::string error;                    // omitted when empty
  std::optional<Status> status;         // omitted when absent
  std::string notify_result;            // omitted when empty

  base::Json ToJson() const;
  static base::Result<Response> FromJson(const base::Json& j);

  static Response Ok() { return Response{true, {}, std::nullopt, {}}; }
  static Response Fail(std::string text) { return Response{false, std::move(text), std::nullopt, {}}; }
};

// $HOME/.quorvane/status.sock (relative when HOME is unset).
std::string SocketPath();

}  // namespace status
