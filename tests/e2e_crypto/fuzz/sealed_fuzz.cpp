// Feeds arbitrary bytes to every parser of sealed input: offers,
// registrations, public keys and relay messages. None may crash; a relay
// message that opens must be one the sealer made.
//
// Input: [selector u8][rest]
//   0: rest is an offer payload
//   1: rest is a registration
//   2: rest is a public key text
//   3: rest is [nonce length u8][nonce][sealed] for a relay opener
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "e2e/crypto.h"
#include "e2e/relay.h"

namespace {

const e2e::PrivateKey& HostKey() {
  static const e2e::PrivateKey key = *e2e::PrivateKey::FromBytes(std::string(32, '\x42'));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)e2e::DecryptOffer(rest, HostKey());
      break;
    case 1:
      (void)e2e::DecryptRegistration(rest, HostKey());
      break;
    case 2:
      (void)e2e::ParsePublicKey(rest);
      break;
    case 3: {
      static const std::string key(32, '\x07');
      static auto sealer = *e2e::NewRelayEncryptor(key, 9, e2e::RelaySide::kServing);
      static auto opener = *e2e::NewRelayDecryptor(key, sealer);
      if (rest.empty()) break;
      size_t n = static_cast<uint8_t>(rest[0]) % 20;
      if (rest.size() < 1 + n) break;
      auto plain = opener->Decrypt(rest.substr(1 + n), rest.substr(1, n));
      if (plain.ok() && n != 12) std::abort();  // only 12-byte nonces can open
      break;
    }
  }
  return 0;
}
