// Sealing of relay streams between two hosts of one user.
//
// Key agreement: the host that opens a stream makes an ephemeral X25519 pair
// and sends the public half in its open message; the stream key is
// HKDF-SHA256(X25519 secret, salt = ephemeral public key || serving host's
// static public key, info = kInfoLabel), 32 bytes. Both ends hold that key.
//
// Wire format of one sealed message (carried by the relay message as
// URL-safe base64 without padding in "nonce" and "ct"):
//   ct    = AES-256-GCM ciphertext || 16-byte tag, no additional data
//   nonce = 12 bytes:
//     [0..1]  stream id, big-endian
//     [2..9]  counter, big-endian, 1 for a sealer's first message
//     [10]    direction: 0 from the host that opened the stream,
//             1 from the host that serves it
//     [11]    0
// The direction byte keeps the two ends' nonces apart under the shared key;
// the opening end's nonces are the classic layout (byte 10 zero), so peers
// that only open what they are given interoperate unchanged.
//
// Opening: a decryptor accepts any nonce layout from its peer but refuses
//   - a nonce that is not 12 bytes,
//   - a nonce its own stream end's sealer issued (a reflected message),
//   - a nonce it has already opened, or one older than its anti-replay window
//     of 2048 counter values (sliding, as IPsec/WireGuard do): messages may
//     arrive out of order within the window.
// The window is kept per nonce sequence (the 4 bytes around the counter), so
// it follows each sender's counter. Nonces are recorded only after the
// message authenticates, so forged messages cannot block genuine ones.
//
// Senders that need their messages to reach the link in counter order seal
// and hand over with EncryptAndSend, which does both under one lock.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "e2e/aead.h"
#include "e2e/keys.h"

namespace e2e {

struct RelayKeyPair {
  KeyBytes AESKey{};  // the stream key
  KeyBytes EphPub{};  // the ephemeral public key for the open message
};

// For the opening host, given the serving host's static public key.
base::Result<RelayKeyPair> DeriveRelaySendKey(const PublicKey& serving_host);
// For the serving host, given the ephemeral key bytes as received.
base::Result<KeyBytes> DeriveRelayRecvKey(std::string_view eph_pub, const PrivateKey& own_key);
base::Result<KeyBytes> DeriveRelayAESKey(const KeyBytes& secret, std::string_view salt);

enum class RelaySide : uint8_t { kOpening = 0, kServing = 1 };

using RelayNonce = std::array<uint8_t, kNonceSize>;

struct RelaySealed {
  std::string sealed;  // ciphertext || tag
  RelayNonce nonce{};
};

class RelayEncryptor {
 public:
  // Seals with the next counter; safe from many threads at once (each call
  // gets its own nonce).
  base::Result<RelaySealed> Encrypt(std::string_view plaintext);
  // Seals and calls send under one lock, so messages sealed through this
  // call reach send in counter order. Returns the seal error, if any.
  base::Error EncryptAndSend(std::string_view plaintext,
                             const std::function<void(const RelaySealed&)>& send);

  // True when this sealer has issued the nonce.
  bool Issued(std::string_view nonce) const;
  uint16_t stream_id() const { return stream_id_; }
  RelaySide side() const { return side_; }

 private:
  friend base::Result<std::shared_ptr<RelayEncryptor>> NewRelayEncryptor(std::string_view, uint16_t, RelaySide);
  RelayEncryptor() = default;
  std::unique_ptr<Aead> gcm_;
  std::atomic<uint64_t> counter_{0};
  uint16_t stream_id_ = 0;
  RelaySide side_ = RelaySide::kOpening;
  std::mutex send_mu_;
};

// key: the 32-byte stream key; side: which end of the stream seals with it.
base::Result<std::shared_ptr<RelayEncryptor>> NewRelayEncryptor(std::string_view key, uint16_t stream_id,
                                                                RelaySide side = RelaySide::kOpening);

class RelayDecryptor {
 public:
  static constexpr uint64_t kReplayWindow = 2048;

  base::Result<std::string> Decrypt(std::string_view sealed, std::string_view nonce);

 private:
  friend base::Result<std::shared_ptr<RelayDecryptor>> NewRelayDecryptor(std::string_view,
                                                                          std::shared_ptr<const RelayEncryptor>);
  RelayDecryptor() = default;

  struct Window {
    bool any = false;
    uint64_t top = 0;  // highest counter opened
    std::bitset<kReplayWindow> seen;
  };

  std::mutex mu_;
  std::unique_ptr<Aead> gcm_;
  std::shared_ptr<const RelayEncryptor> own_;
  std::map<uint32_t, Window> windows_;  // by sequence: id bytes and tail bytes
};

// own_sealer: the sealer of the same stream end, whose nonces are refused.
base::Result<std::shared_ptr<RelayDecryptor>> NewRelayDecryptor(std::string_view key,
                                                                std::shared_ptr<const RelayEncryptor> own_sealer = nullptr);

}  // namespace e2e
