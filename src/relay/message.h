// The relay message that carries one stream event between two hosts, and its
// payload records. Messages are JSON objects written with a fixed key order;
// empty members are left out. A plain payload travels in "data" (the open
// payload as an object, every other payload as a string of standard base64
// with padding); a sealed one in "nonce" and "ct" (URL-safe base64 without
// padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace relay {

inline constexpr size_t kChunkSize = 32768;      // payload bytes per data message
inline constexpr int64_t kWindowSize = 262144;   // unacknowledged bytes a send may start under

struct RelayMsg {
  uint16_t sid = 0;
  std::string type;
  std::string ephPub;
  std::string nonce;
  std::string ct;
  std::optional<base::Json> data;  // absent: left out
};

// Parses one message: a JSON object whose "sid" is an integer 0..65535.
base::Result<RelayMsg> ParseRelayMsg(std::string_view bytes);
std::string MarshalRelayMsg(const RelayMsg& m);

struct OpenPayload {
  std::string kind;
  int64_t cols = 0;
  int64_t rows = 0;
  std::vector<std::string> cmd;
  bool tty = false;
  std::string path;
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  bool dir = false;
};
base::Json ToJson(const OpenPayload& p);
base::Result<OpenPayload> ParseOpenPayload(std::string_view bytes);

struct OpenOKPayload {
  std::string kind;
  int64_t size = 0;
  uint32_t mode = 0;
  bool dir = false;
};
base::Json ToJson(const OpenOKPayload& p);
// A payload that does not parse leaves the fields empty.
OpenOKPayload ParseOpenOK(std::string_view bytes);

struct ClosePayload {
  int64_t code = 0;
  std::string error;
};
std::string MarshalClose(const ClosePayload& p);
// A payload that does not parse gives code 0 and no text.
ClosePayload ParseClose(std::string_view bytes);

std::string MarshalOpenErr(std::string_view text);
// The text of an open-err payload ("" when it does not parse).
std::string ParseOpenErr(std::string_view bytes);

std::string MarshalAck(int64_t bytes);
std::optional<int64_t> ParseAck(std::string_view bytes);

std::string MarshalResize(int64_t cols, int64_t rows);
std::optional<std::pair<int64_t, int64_t>> ParseResize(std::string_view bytes);

// The acknowledgement rule of every receiver: after taking n bytes (total
// already counting them), an ack is due when the total reached or passed a
// multiple of 32 KiB with this payload.
inline bool AckDue(int64_t total, int64_t n) { return n > total % static_cast<int64_t>(kChunkSize); }

}  // namespace relay

namespace relay {

// Members of objects decoded from peers and commands: the exact key first,
// else the first key equal to it ignoring ASCII case. Null counts as absent.
const base::Json* Member(const base::Json& obj, std::string_view key);
// Typed reads of a member; false (with *ok cleared) when it is present with
// another type or out of range, so a whole message can be refused.
std::string StringMember(const base::Json& obj, std::string_view key, bool* ok);
int64_t IntMember(const base::Json& obj, std::string_view key, bool* ok, int64_t min, int64_t max);
bool BoolMember(const base::Json& obj, std::string_view key, bool* ok);
std::vector<std::string> StringListMember(const base::Json& obj, std::string_view key, bool* ok);

}  // namespace relay
