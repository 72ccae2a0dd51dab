// The portal's message envelope and the payload types shared by the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace signaling {

// One portal message. `payload` is raw JSON text, parsed only by its consumer;
// empty fields are left out when marshalled.
struct Envelope {
  std::string type;
  std::string from;
  std::string to;
  std::string payload;
};

// {"type","from","to","payload"} in that order, empty members left out.
// Fails when the payload is not valid JSON.
base::Result<std::string> MarshalEnvelope(const Envelope& env);
// Parses one message; it must be a JSON object whose members have the
// envelope's types (unknown members are ignored).
base::Result<Envelope> ParseEnvelope(std::string_view text);

// Payload of offer, answer, host-offer and host-answer.
struct SDPPayload {
  std::string sdp;
  std::string type;
  std::string encrypted_sdp;
  std::string nonce;
  std::string ephemeral_pub_key;
  bool e2e = false;
};
base::Json ToJson(const SDPPayload& p);
base::Result<SDPPayload> ParseSDPPayload(std::string_view text);

// Payload of ice-candidate and host-ice-candidate.
struct ICEPayload {
  std::string candidate;
  std::string sdp_mid;
  uint16_t sdp_mline_index = 0;
};
base::Json ToJson(const ICEPayload& p);
base::Result<ICEPayload> ParseICEPayload(std::string_view text);

// Payload of host-caps; an empty caps list is written as null.
struct HostCaps {
  std::vector<std::string> caps;
  bool ethernet = false;
  bool battery = false;
};
base::Json ToJson(const HostCaps& p);

// Payload of push.
struct PushPayload {
  std::string title;
  std::string body;
  std::string session_id;
  std::string host_name;
  std::string yes_key;
  std::string no_key;
  std::string thread_id;
  std::string approval_id;
  std::string tool;
  std::string notify_id;
  bool notify_ask = false;
  std::string stash_hash;
  std::string stash_name;
};
base::Json ToJson(const PushPayload& p);

}  // namespace signaling
