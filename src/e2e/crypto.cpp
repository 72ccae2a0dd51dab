/*
 * Implements the sealed exchange between a client and this host. Agree turns the client's
 * ephemeral public key and the host key into an X25519 secret and an HKDF-derived AES key.
 * DecryptOffer and DecryptRegistration then decode the base64 fields and open the sealed text with
 * that key. EncryptAnswer takes the secret and client ephemeral kept in DecryptedOffer, derives
 * the same key again and seals the answer under a fresh nonce. EncryptSDP and DecryptSDP build a
 * new Aead on each call.
 */
#include "e2e/crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/aead.h"

namespace e2e {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Reads an optional string member; a member of another type (null aside) is
// an error, as a strict decoder would report.
base::Error StringField(const base::Json& obj, const char* key, std::string* out) {
  // A missing or null member leaves *out untouched, so the caller's empty-string default stands.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: field \"{}\" is not a string", key);
  *out = it->get<std::string>();
  return {};
}

// Requires exactly 12 decoded bytes, so a bad nonce is reported as such here rather than as an
// authentication failure in Open.
base::Result<std::string> DecodeNonce(std::string_view text) {
  auto n = base::Base64URLDecode(text);
  if (!n) return n.error();
  if (n->size() != kNonceSize) return base::Errorf("nonce is {} bytes, want {}", n->size(), kNonceSize);
  return n;
}

// 64 bytes: the ephemeral key, then the host key. The order is part of the derivation; swapping it
// gives a different AES key.
std::string Salt(const PublicKey& ephemeral, const PublicKey& host) {
  std::string s(ephemeral.view());
  s.append(host.view());
  return s;
}

// X25519 with the host key and the key derivation shared by offers and
// registrations.
struct Agreement {
  KeyBytes secret{};
  KeyBytes key{};
  PublicKey ephemeral;
};

// Runs parse, ECDH and HKDF in that order, each failure with its own prefix. The raw secret and
// ephemeral key are kept so an answer can later be sealed.
base::Result<Agreement> Agree(std::string_view eph_text, const PrivateKey& host_key) {
  Agreement a;
  auto eph = ParsePublicKey(eph_text);
  if (!eph) return eph.error().Wrap("parse ephemeral key");
  a.ephemeral = *eph;
  auto secret = host_key.SharedSecret(a.ephemeral);
  if (!secret) return secret.error().Wrap("ecdh");
  a.secret = *secret;
  auto key = DeriveAESKey(a.secret, Salt(a.ephemeral, host_key.public_key()));
  if (!key) return key.error();
  a.key = *key;
  return a;
}

}  // namespace

base::Result<KeyBytes> DeriveAESKey(const KeyBytes& secret, std::string_view salt) {
  // HKDF is fetched by name from the default library context on every call; if it is not
  // available, the derivation fails.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Error("hkdf: HKDF not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Error("hkdf: cannot make context");
  // A writable array because the parameter constructor takes a non-const pointer; a length of 0
  // lets OpenSSL take the string's length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfoLabel.data()),
                                        kInfoLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  // The output length comes from KeyBytes, so HKDF always yields 32 bytes, an AES-256 key.
  KeyBytes out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return base::Error("hkdf: derive failed");
  return out;
}

base::Result<SealedBox> EncryptSDP(std::string_view plaintext, const KeyBytes& key) {
  auto aead = Aead::New(AsView(key));
  if (!aead) return aead.error();
  SealedBox box;
  // Each call draws a new random 12-byte nonce, so two seals under one key share a nonce only by
  // chance.
  box.nonce.assign(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(box.nonce.data()), kNonceSize) != 1) {
    return base::Error("random source failed");
  }
  auto sealed = (*aead)->Seal(box.nonce, plaintext);
  if (!sealed) return sealed.error();
  box.sealed = std::move(*sealed);
  return box;
}

base::Result<std::string> DecryptSDP(std::string_view sealed, std::string_view nonce, const KeyBytes& key) {
  auto aead = Aead::New(AsView(key));
  if (!aead) return aead.error();
  auto plain = (*aead)->Open(nonce, sealed);
  if (!plain) return plain.error().Wrap("decrypt");
  return plain;
}

base::Result<DecryptedOffer> DecryptOffer(std::string_view payload, const PrivateKey& host_key) {
  auto j = base::ParseObject(payload);
  if (!j) return j.error().Wrap("unmarshal encrypted offer");
  std::string sealed_text, nonce_text, eph_text;
  bool is_e2e = false;
  // e2e may be absent, null or a boolean; absent or null counts as false, and any other type is
  // rejected.
  if (auto it = j->find("e2e"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Error("unmarshal encrypted offer: json: field \"e2e\" is not a boolean");
    is_e2e = it->get<bool>();
  }
  // type is read only so that a non-string type member is still rejected; its value is dropped.
  std::string ignored_type;
  for (auto [key, out] : {std::pair{"type", &ignored_type}, std::pair{"encryptedSdp", &sealed_text},
                          std::pair{"nonce", &nonce_text}, std::pair{"ephemeralPubKey", &eph_text}}) {
    if (auto err = StringField(*j, key, out)) return err.Wrap("unmarshal encrypted offer");
  }
  // This check comes before any key agreement, so a non-E2E offer costs no cryptography.
  if (!is_e2e || eph_text.empty()) return base::Error("not an E2E offer");

  // Key agreement runs before decoding, so a bad ephemeral key is reported ahead of a bad
  // ciphertext or nonce.
  auto agreed = Agree(eph_text, host_key);
  if (!agreed) return agreed.error();
  auto sealed = base::Base64URLDecode(sealed_text);
  if (!sealed) return sealed.error().Wrap("decode ciphertext");
  auto nonce = DecodeNonce(nonce_text);
  if (!nonce) return nonce.error().Wrap("decode nonce");
  auto plain = DecryptSDP(*sealed, *nonce, agreed->key);
  if (!plain) return plain.error();

  DecryptedOffer out;
  out.shared_secret = agreed->secret;
  out.ephemeral = agreed->ephemeral;
  // The plaintext counts as structured only if it is a JSON object with a non-empty string sdp and
  // a string or missing clientKey. Otherwise the whole plaintext becomes sdp and client_key stays
  // empty. For example, a plaintext starting with v=0 does not parse as JSON and is used as is.
  auto inner = base::ParseObject(*plain);
  std::string sdp, client_key;
  if (inner && !StringField(*inner, "sdp", &sdp) && !StringField(*inner, "clientKey", &client_key) &&
      !sdp.empty()) {
    out.sdp = std::move(sdp);
    out.client_key = std::move(client_key);
  } else {
    out.sdp = std::move(*plain);
  }
  return out;
}

base::Result<std::string> EncryptAnswer(std::string_view sdp, std::string_view sdp_type,
                                        const KeyBytes& shared_secret, const PublicKey& client_ephemeral,
                                        const PrivateKey& host_key) {
  // Uses the same salt order as Agree did for the offer (client ephemeral, then host public key)
  // with the same secret, so this yields the offer's key again.
  auto key = DeriveAESKey(shared_secret, Salt(client_ephemeral, host_key.public_key()));
  if (!key) return key.error();
  auto box = EncryptSDP(sdp, *key);
  if (!box) return box.error();
  base::Json out = base::Json::object();
  out["type"] = std::string(sdp_type);
  out["encryptedSdp"] = base::Base64URLEncode(box->sealed);
  out["nonce"] = base::Base64URLEncode(box->nonce);
  // No ephemeralPubKey is sent back; the answer is sealed under the key from the offer.
  out["e2e"] = true;
  return base::Marshal(out);
}

base::Result<std::string> DecryptRegistration(std::string_view reg_json, const PrivateKey& host_key) {
  auto j = base::ParseObject(reg_json);
  if (!j) return j.error().Wrap("unmarshal registration");
  std::string sealed_text, nonce_text, eph_text;
  for (auto [key, out] : {std::pair{"encryptedKey", &sealed_text}, std::pair{"nonce", &nonce_text},
                          std::pair{"ephemeralPubKey", &eph_text}}) {
    if (auto err = StringField(*j, key, out)) return err.Wrap("unmarshal registration");
  }
  // An empty ephemeral key or ciphertext fails before any cryptography; an empty nonce is caught
  // later by DecodeNonce.
  if (eph_text.empty() || sealed_text.empty()) return base::Error("missing registration fields");
  auto agreed = Agree(eph_text, host_key);
  if (!agreed) return agreed.error();
  auto sealed = base::Base64URLDecode(sealed_text);
  if (!sealed) return sealed.error().Wrap("decode ciphertext");
  auto nonce = DecodeNonce(nonce_text);
  if (!nonce) return nonce.error().Wrap("decode nonce");
  auto plain = DecryptSDP(*sealed, *nonce, agreed->key);
  if (!plain) return plain.error().Wrap("decrypt registration");
  return plain;
}

}  // namespace e2e
