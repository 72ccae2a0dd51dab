/*
 * Converts portal envelopes and their payloads between structs and JSON text. Parsing goes through
 * ParseObject, which reads a top-level null as an empty object and refuses any other non-object.
 * Envelope text is built by hand so members keep their fixed order and the raw payload is spliced
 * in unchanged. The payload ToJson functions leave out most empty members.
 */
#include "signaling/envelope.h"

namespace signaling {
namespace {

base::Result<base::Json> ParseObject(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j.ok()) return j.error();
  // For example, "[1]" fails here, while "null" parses as {} so every field comes out empty.
  if (!j->is_object() && !j->is_null()) return base::Errorf("json: cannot unmarshal {} into an object", j->type_name());
  if (j->is_null()) return base::Json::object();
  return *j;
}

}  // namespace

base::Result<std::string> MarshalEnvelope(const Envelope& env) {
  // type is always written, even when empty; the other members are dropped when empty.
  std::string out = "{\"type\":" + base::Marshal(base::Json(env.type));
  if (!env.from.empty()) out += ",\"from\":" + base::Marshal(base::Json(env.from));
  if (!env.to.empty()) out += ",\"to\":" + base::Marshal(base::Json(env.to));
  if (!env.payload.empty()) {
    // The payload is inserted verbatim, so it is validated first; invalid text would otherwise
    // corrupt the whole envelope.
    if (!base::Json::accept(env.payload)) return base::Error("json: error calling MarshalJSON for payload: invalid JSON");
    out += ",\"payload\":" + env.payload;
  }
  out += "}";
  return out;
}

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  Envelope env;
  if (auto err = base::ReadString(*j, "type", &env.type)) return err;
  if (auto err = base::ReadString(*j, "from", &env.from)) return err;
  if (auto err = base::ReadString(*j, "to", &env.to)) return err;
  // The payload is kept as the JSON text of whatever value is present, of any JSON type; its shape
  // is left for the consumer to check.
  if (auto it = j->find("payload"); it != j->end()) env.payload = base::MarshalRaw(*it);
  return env;
}

base::Json ToJson(const SDPPayload& p) {
  base::Json j = base::Json::object();
  if (!p.sdp.empty()) j["sdp"] = p.sdp;
  // type is written even when empty, unlike the optional members around it.
  j["type"] = p.type;
  if (!p.encrypted_sdp.empty()) j["encryptedSdp"] = p.encrypted_sdp;
  if (!p.nonce.empty()) j["nonce"] = p.nonce;
  if (!p.ephemeral_pub_key.empty()) j["ephemeralPubKey"] = p.ephemeral_pub_key;
  if (p.e2e) j["e2e"] = true;
  return j;
}

base::Result<SDPPayload> ParseSDPPayload(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  SDPPayload p;
  if (auto err = base::ReadString(*j, "sdp", &p.sdp)) return err;
  if (auto err = base::ReadString(*j, "type", &p.type)) return err;
  if (auto err = base::ReadString(*j, "encryptedSdp", &p.encrypted_sdp)) return err;
  if (auto err = base::ReadString(*j, "nonce", &p.nonce)) return err;
  if (auto err = base::ReadString(*j, "ephemeralPubKey", &p.ephemeral_pub_key)) return err;
  if (auto err = base::ReadBool(*j, "e2e", &p.e2e)) return err;
  return p;
}

base::Json ToJson(const ICEPayload& p) {
  return base::Json{{"candidate", p.candidate}, {"sdpMid", p.sdp_mid}, {"sdpMLineIndex", p.sdp_mline_index}};
}

base::Result<ICEPayload> ParseICEPayload(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  ICEPayload p;
  if (auto err = base::ReadString(*j, "candidate", &p.candidate)) return err;
  if (auto err = base::ReadString(*j, "sdpMid", &p.sdp_mid)) return err;
  // An absent or null index leaves 0. For example, 70000 fails the range check, and -1 or 1.5 fail
  // the unsigned test.
  if (auto it = j->find("sdpMLineIndex"); it != j->end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) {
      return base::Error("json: cannot unmarshal sdpMLineIndex into a 16-bit unsigned integer");
    }
    p.sdp_mline_index = static_cast<uint16_t>(it->get<uint64_t>());
  }
  return p;
}

base::Json ToJson(const HostCaps& p) {
  base::Json j = base::Json::object();
  // An empty caps list is written as null rather than [].
  j["caps"] = p.caps.empty() ? base::Json(nullptr) : base::Json(p.caps);
  j["ethernet"] = p.ethernet;
  j["battery"] = p.battery;
  return j;
}

base::Json ToJson(const PushPayload& p) {
  base::Json j = base::Json::object();
  j["title"] = p.title;
  j["body"] = p.body;
  j["sessionId"] = p.session_id;
  j["hostName"] = p.host_name;
  if (!p.yes_key.empty()) j["yesKey"] = p.yes_key;
  if (!p.no_key.empty()) j["noKey"] = p.no_key;
  // threadId is always written, even empty, unlike the optional keys after it.
  j["threadId"] = p.thread_id;
  if (!p.approval_id.empty()) j["approvalId"] = p.approval_id;
  if (!p.tool.empty()) j["tool"] = p.tool;
  if (!p.notify_id.empty()) j["notifyId"] = p.notify_id;
  if (p.notify_ask) j["notifyAsk"] = true;
  if (!p.stash_hash.empty()) j["stashHash"] = p.stash_hash;
  if (!p.stash_name.empty()) j["stashName"] = p.stash_name;
  return j;
}

}  // namespace signaling
