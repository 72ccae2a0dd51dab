// AES-256-GCM with 12-byte nonces, no additional data, the 16-byte tag after
// the ciphertext. The key schedule is made once; Seal and Open may be called
// from any thread at the same time.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace e2e {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Aead {
 public:
  // The key must be 16, 24 or 32 bytes (AES-128/192/256).
  static base::Result<std::unique_ptr<Aead>> New(std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // nonce must be kNonceSize bytes.
  base::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const;
  // Fails with "cipher: message authentication failed" for a wrong key,
  // altered bytes, a wrong nonce or input shorter than the tag.
  base::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  Aead() = default;
  EVP_CIPHER_CTX* enc_ = nullptr;  // keyed templates, copied per call
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace e2e
