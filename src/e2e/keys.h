// The host's long-term X25519 identity and the list of client keys it has
// recorded. Plain functions: every call reads or writes the files in the data
// directory it is given; nothing is cached.
//
// Files in the data directory:
//   e2e_key                 the 32 raw private-key bytes, mode 0600
//   e2e_authorized_clients  one client public key (text form) per line, 0600
//
// Text form of a public key: the 32 bytes in URL-safe base64 without padding
// (43 characters). Fingerprint: the first 4 public-key bytes in lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace e2e {

inline constexpr size_t kKeySize = 32;
using KeyBytes = std::array<uint8_t, kKeySize>;

inline std::string_view AsView(const KeyBytes& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

struct PublicKey {
  KeyBytes bytes{};
  std::string_view view() const { return AsView(bytes); }
  bool operator==(const PublicKey&) const = default;
};

// An X25519 private key with its public key. Immutable once made, so one
// object may be read from any thread.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Any 32 bytes are a key (clamping happens inside the scalar multiplication).
  static base::Result<PrivateKey> FromBytes(std::string_view raw);
  // A fresh key from the system random source.
  static base::Result<PrivateKey> Generate();

  const KeyBytes& bytes() const { return priv_; }
  const PublicKey& public_key() const { return pub_; }
  bool valid() const { return valid_; }

  // X25519(this, peer). An all-zero result (a low-order peer key) is an error.
  base::Result<KeyBytes> SharedSecret(const PublicKey& peer) const;

 private:
  KeyBytes priv_{};
  PublicKey pub_{};
  bool valid_ = false;
};

// Reads e2e_key in data_dir, or makes a new key pair and writes it when the
// file is missing or has the wrong length. A file of the wrong length is moved
// aside (never silently overwritten) and the move is logged.
base::Result<PrivateKey> LoadOrCreateKeypair(const std::string& data_dir);

// Parses the text form (URL-safe base64, no padding; CR and LF are skipped).
base::Result<PublicKey> ParsePublicKey(std::string_view text);

std::string PublicKeyBase64(const PrivateKey& key);
std::string PublicKeyText(const PublicKey& key);
std::string Fingerprint(const PrivateKey& key);

// The set of recorded client keys (each line trimmed, blank lines skipped);
// empty when the file is missing or unreadable.
std::set<std::string> LoadAuthorizedClients(const std::string& data_dir);
// Appends key (as given) unless it is empty or already recorded.
base::Error AddAuthorizedClient(const std::string& data_dir, const std::string& key);
// Trust on first use: with no recorded key every key counts as authorised.
bool IsAuthorizedClient(const std::string& data_dir, const std::string& key);

}  // namespace e2e
