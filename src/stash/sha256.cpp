/*
 * Wraps an OpenSSL EVP digest context. The constructor initialises it for SHA-256, Update feeds
 * bytes, and HexDigest finalises the context and hex-encodes the digest.
 */
#include "stash/sha256.h"

#include "base/strings.h"

namespace stash {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace stash
