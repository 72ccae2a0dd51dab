// End-to-end and host keys on the control channel.
#include "base/log.h"
#include "base/strings.h"
#include "datachannel/control_handler.h"

namespace datachannel {

// Sends nothing when there is no key or the key is not valid; otherwise the public key in base64
// and its fingerprint go out on session 0.
void ControlHandler::SendE2EKey() {
  if (!e2e_key_ || !e2e_key_->valid()) return;
  base::Json j = {{"pubKey", e2e::PublicKeyBase64(*e2e_key_)}, {"fp", e2e::Fingerprint(*e2e_key_)}};
  SendControl(ctl::kE2EKey, 0, base::Marshal(j));
}

void ControlHandler::SendHostKeys(const std::string& host_name, const std::string& public_key,
                                  const HostKeyTable& peer_keys) {
  // The host's own key goes in first and the peer keys are copied over it, so a peer entry under
  // the same name replaces it: host "a" with K1 and peers {a: K2, b: K3} send {a: K2, b: K3}.
  HostKeyTable keys{{host_name, public_key}};
  for (const auto& [name, key] : peer_keys) keys[name] = key;
  base::Json j = {{"host", host_name}, {"keys", base::Json::object()}};
  for (const auto& [name, key] : keys) j["keys"][name] = key;
  SendControl(ctl::kHostKeys, 0, base::Marshal(j));
}

// No reply reaches the client on any path here; every outcome, failure included, is only a log
// line.
void ControlHandler::HandleE2EKeyExchange(std::string_view payload) {
  if (data_dir_.empty()) {
    QV_LOG("control: received E2E key from {} but no dataDir configured", log_id_);
    return;
  }
  auto parsed = base::ParseObject(payload);
  std::string key;
  if (parsed) {
    auto it = parsed->find("pubKey");
    // A present pubKey that is neither null nor a string turns the parse result into an error so
    // the log gives the reason; an absent or null pubKey leaves the key empty and is logged as
    // "empty public key".
    if (it != parsed->end() && !it->is_null() && !it->is_string()) {
      parsed = base::Error("pubKey is not a string");
    } else {
      key = base::GetString(*parsed, "pubKey");
    }
  }
  if (!parsed || key.empty()) {
    QV_LOG("control: invalid E2E key from {}: {}", log_id_,
           parsed ? std::string("empty public key") : parsed.error().message());
    return;
  }
  if (base::Error err = e2e::AddAuthorizedClient(data_dir_, key)) {
    QV_LOG("control: failed to store client key from {}: {}", log_id_, err.message());
    return;
  }
  // Only the first 8 characters of the key are logged, cut on a UTF-8 boundary.
  QV_LOG("control: stored E2E client key from {} (key={}…)", log_id_, base::SafeText(base::CutUTF8(key, 8)));
}

void ControlHandler::HandleHostKeyExchange(std::string_view payload) {
  auto parsed = base::ParseObject(payload);
  HostKeyTable keys;
  if (parsed) {
    auto it = parsed->find("keys");
    // An absent or null "keys" leaves the table empty, and the exchange then ends quietly.
    if (it != parsed->end() && !it->is_null()) {
      if (!it->is_object()) {
        parsed = base::Error("keys is not a JSON object");
      } else {
        for (const auto& [name, value] : it->items()) {
          // One non-string value rejects the whole exchange: the keys read before it are dropped
          // because the result is now an error.
          if (!value.is_string()) {
            parsed = base::Errorf("key of host {} is not a string", base::Quote(name));
            break;
          }
          keys[name] = value.get<std::string>();
        }
      }
    }
  }
  if (!parsed) {
    QV_LOG("control: invalid host key exchange from {}: {}", log_id_, parsed.error().message());
    return;
  }
  if (keys.empty()) return;
  QV_LOG("control: received {} peer keys from client {}", keys.size(), log_id_);
  // Hosts learn keys from the user's own devices, so a re-keyed host is
  // accepted; a key that differs from the one known is worth a line.
  if (KnownHostKeys) {
    const HostKeyTable known = KnownHostKeys();
    for (const auto& [name, key] : keys) {
      auto it = known.find(name);
      // A known key that is empty counts as unknown; a changed key is only logged and is still
      // handed on below.
      if (it != known.end() && !it->second.empty() && it->second != key) {
        QV_LOG("control: host key of {} changed (was {}…, now {}…) according to client {}", base::Quote(name),
               base::SafeText(base::CutUTF8(it->second, 8)), base::SafeText(base::CutUTF8(key, 8)), log_id_);
      }
    }
  }
  if (OnHostKeyExchange) OnHostKeyExchange(keys);
}

}  // namespace datachannel
