// Incremental SHA-256 with a lower-case hexadecimal result.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace stash {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // once

 private:
  EVP_MD_CTX* ctx_;
};

std::string Sha256Hex(std::string_view data);

}  // namespace stash
