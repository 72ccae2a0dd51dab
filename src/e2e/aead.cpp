/*
 * Wraps OpenSSL's AES-GCM. New keys one encrypt context and one decrypt context. Seal and Open
 * copy the matching context on each call, set the nonce on the copy and run the cipher there.
 * Because the keyed contexts are only read after New, concurrent calls share no mutable cipher
 * state. Sealed output is the ciphertext followed by the tag, and Open returns plaintext only once
 * that tag checks out.
 */
#include "e2e/aead.h"

namespace e2e {
namespace {

// Deleter so a per-call context is freed on every early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Picks the GCM variant from the key length alone. Any other length yields null, which New turns
// into an error.
const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// One error for every authentication failure, so a short input, a failed update and a bad tag
// cannot be told apart.
const base::Error kAuthFailed("cipher: message authentication failed");

}  // namespace

base::Result<std::unique_ptr<Aead>> Aead::New(std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return base::Errorf("crypto/aes: invalid key size {}", key.size());
  std::unique_ptr<Aead> a(new Aead());
  a->enc_ = EVP_CIPHER_CTX_new();
  a->dec_ = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // Both contexts get the key with no IV yet; the nonce is set later on each per-call copy. If an
  // allocation or init fails, the Aead is dropped and its destructor frees what was allocated.
  if (!a->enc_ || !a->dec_ || EVP_EncryptInit_ex(a->enc_, cipher, nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(a->dec_, cipher, nullptr, k, nullptr) != 1) {
    return base::Error("cipher: cannot set up AES-GCM");
  }
  return a;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

base::Result<std::string> Aead::Seal(std::string_view nonce, std::string_view plaintext) const {
  if (nonce.size() != kNonceSize) return base::Errorf("cipher: incorrect nonce length given to GCM ({} bytes)", nonce.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // Copying the keyed template keeps the key schedule without re-keying; only the IV is set on the
  // copy.
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), enc_) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return base::Error("cipher: seal failed");
  }
  // In GCM the ciphertext is as long as the plaintext, so the buffer holds it and then the 16-byte
  // tag. For example, a 5-byte plaintext gives 21 bytes, with the tag at offset 5.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // Update is skipped for empty plaintext, leaving len at 0, so an empty message seals to the tag
  // alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return base::Error("cipher: seal failed");
  }
  // Final adds no bytes in GCM but must run before the tag can be read.
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1) {
    return base::Error("cipher: seal failed");
  }
  return out;
}

base::Result<std::string> Aead::Open(std::string_view nonce, std::string_view sealed) const {
  if (nonce.size() != kNonceSize) return base::Errorf("cipher: incorrect nonce length given to GCM ({} bytes)", nonce.size());
  // Input shorter than a tag cannot be authentic.
  if (sealed.size() < kTagSize) return kAuthFailed;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), dec_) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return base::Error("cipher: open failed");
  }
  // n is the ciphertext length. For example, 21 sealed bytes give n = 5, with the tag starting at
  // in + 5.
  const size_t n = sealed.size() - kTagSize;
  std::string out(n, '\0');
  auto in = reinterpret_cast<const unsigned char*>(sealed.data());
  int len = 0, fin = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                                 static_cast<int>(n)) != 1) {
    return kAuthFailed;
  }
  // The expected tag must be set before Final, which compares it and fails on any mismatch. The
  // decrypted bytes already in out are returned only after that check passes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(in + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return kAuthFailed;
  }
  return out;
}

}  // namespace e2e
