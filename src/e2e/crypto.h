// Sealed offers, answers and pairing registrations between a client device
// and this host.
//
// Key agreement: X25519(host static key, client ephemeral key) gives a 32-byte
// shared secret. The AES-256 key is HKDF-SHA256(secret, salt = ephemeral
// public key || host public key, info = kInfoLabel), 32 bytes. Sealing is
// AES-256-GCM with a random 12-byte nonce, no additional data, tag appended.
// Binary values travel as URL-safe base64 without padding.
//
// Offer payload (client -> host):
//   {"type":..., "encryptedSdp":..., "nonce":..., "ephemeralPubKey":..., "e2e":true}
//   plaintext: {"sdp":..., "clientKey":...} or the bare session description.
// Answer payload (host -> client), sealed under the offer's key:
//   {"type":"answer", "encryptedSdp":..., "nonce":..., "e2e":true}
//   plaintext: the session description text.
// Registration (pairing poll's encryptedClientKey):
//   {"encryptedKey":..., "nonce":..., "ephemeralPubKey":...}
//   plaintext: the client's public key in text form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "e2e/keys.h"

namespace e2e {

// The HKDF info label shared by offers, answers, registrations and relay
// streams. Every peer uses exactly these 19 bytes.
inline constexpr std::string_view kInfoLabel = "quorvane-e2e-key-v1";

struct DecryptedOffer {
  std::string sdp;
  std::string client_key;  // "" when the plaintext carried none
  KeyBytes shared_secret{};  // raw X25519 result, needed for the answer
  PublicKey ephemeral;       // the client's ephemeral key, needed for the answer
};

base::Result<DecryptedOffer> DecryptOffer(std::string_view payload, const PrivateKey& host_key);

// Returns the JSON of the sealed answer (keys type, encryptedSdp, nonce, e2e).
base::Result<std::string> EncryptAnswer(std::string_view sdp, std::string_view sdp_type,
                                        const KeyBytes& shared_secret, const PublicKey& client_ephemeral,
                                        const PrivateKey& host_key);

// Returns the client's public key text exactly as the client sealed it.
base::Result<std::string> DecryptRegistration(std::string_view reg_json, const PrivateKey& host_key);

// Shared building blocks.
base::Result<KeyBytes> DeriveAESKey(const KeyBytes& secret, std::string_view salt);
struct SealedBox {
  std::string sealed;  // ciphertext || tag
  std::string nonce;   // 12 bytes
};
base::Result<SealedBox> EncryptSDP(std::string_view plaintext, const KeyBytes& key);
base::Result<std::string> DecryptSDP(std::string_view sealed, std::string_view nonce, const KeyBytes& key);

}  // namespace e2e
