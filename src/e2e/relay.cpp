/*
 * Encrypts and decrypts relay stream frames with AES-GCM, under keys derived like the offer key
 * but with structured nonces in place of random ones. RelayEncryptor builds each nonce from its
 * stream id, an atomic counter and its side. RelayDecryptor opens frames and rejects nonces its
 * paired encryptor issued or that it has already seen. It keeps one replay window per stream, side
 * and last nonce byte, and a window changes only after a frame authenticates.
 */
#include "e2e/relay.h"

#include <cstring>

#include "e2e/crypto.h"

namespace e2e {
namespace {

// Reads nonce bytes 2 to 9 as a big-endian 64-bit counter.
uint64_t CounterOf(std::string_view nonce) {
  uint64_t c = 0;
  for (int i = 2; i < 10; ++i) c = (c << 8) | static_cast<uint8_t>(nonce[i]);
  return c;
}

// Packs bytes 0, 1, 10 and 11 (stream id, side and last byte) into the window key, so each
// direction of each stream is tracked separately. For example, stream 0x0102 with side 1 and last
// byte 0 gives 0x01020100.
uint32_t SequenceOf(std::string_view nonce) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(nonce[i])); };
  return b(0) << 24 | b(1) << 16 | b(10) << 8 | b(11);
}

}  // namespace

base::Result<KeyBytes> DeriveRelayAESKey(const KeyBytes& secret, std::string_view salt) {
  return DeriveAESKey(secret, salt);
}

// Each call makes a new ephemeral key. The salt is its public key followed by the serving host's,
// the same order DeriveRelayRecvKey uses, so both ends reach the same AES key.
base::Result<RelayKeyPair> DeriveRelaySendKey(const PublicKey& serving_host) {
  auto eph = PrivateKey::Generate();
  if (!eph) return eph.error().Wrap("generate ephemeral key");
  auto secret = eph->SharedSecret(serving_host);
  if (!secret) return secret.error().Wrap("ecdh");
  std::string salt(eph->public_key().view());
  salt.append(serving_host.view());
  auto key = DeriveRelayAESKey(*secret, salt);
  if (!key) return key.error();
  RelayKeyPair out;
  out.AESKey = *key;
  out.EphPub = eph->public_key().bytes;
  return out;
}

base::Result<KeyBytes> DeriveRelayRecvKey(std::string_view eph_pub, const PrivateKey& own_key) {
  // Takes the raw 32 ephemeral bytes, not the base64 text form.
  if (eph_pub.size() != kKeySize) {
    return base::Errorf("parse ephemeral key: invalid X25519 public key: {} bytes instead of 32", eph_pub.size());
  }
  PublicKey eph;
  std::memcpy(eph.bytes.data(), eph_pub.data(), kKeySize);
  auto secret = own_key.SharedSecret(eph);
  if (!secret) return secret.error().Wrap("ecdh");
  std::string salt(eph_pub);
  salt.append(own_key.public_key().view());
  return DeriveRelayAESKey(*secret, salt);
}

base::Result<std::shared_ptr<RelayEncryptor>> NewRelayEncryptor(std::string_view key, uint16_t stream_id,
                                                                RelaySide side) {
  auto gcm = Aead::New(key);
  if (!gcm) return gcm.error();
  std::shared_ptr<RelayEncryptor> enc(new RelayEncryptor());
  enc->gcm_ = std::move(*gcm);
  enc->stream_id_ = stream_id;
  enc->side_ = side;
  return enc;
}

base::Result<RelaySealed> RelayEncryptor::Encrypt(std::string_view plaintext) {
  RelaySealed out;
  out.nonce[0] = static_cast<uint8_t>(stream_id_ >> 8);
  out.nonce[1] = static_cast<uint8_t>(stream_id_);
  // counter_ holds the last counter issued, and the value after the increment is used. With
  // counter_ starting at 0, the first frames carry 1, 2, 3. The atomic add gives each concurrent
  // caller a distinct counter.
  uint64_t c = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Writes the counter big-endian into bytes 9 down to 2.
  for (int i = 9; i >= 2; --i, c >>= 8) out.nonce[i] = static_cast<uint8_t>(c);
  out.nonce[10] = static_cast<uint8_t>(side_);
  auto sealed = gcm_->Seal({reinterpret_cast<const char*>(out.nonce.data()), out.nonce.size()}, plaintext);
  if (!sealed) return sealed.error();
  out.sealed = std::move(*sealed);
  return out;
}

base::Error RelayEncryptor::EncryptAndSend(std::string_view plaintext,
                                           const std::function<void(const RelaySealed&)>& send) {
  // The lock covers both sealing and sending, so frames go out in counter order even when several
  // threads send.
  std::lock_guard<std::mutex> lock(send_mu_);
  auto sealed = Encrypt(plaintext);
  if (!sealed) return sealed.error();
  send(*sealed);
  return {};
}

// Recognises nonces this encryptor could have made: matching stream id and side, a zero last byte,
// and a counter from 1 up to the last one issued.
bool RelayEncryptor::Issued(std::string_view nonce) const {
  if (nonce.size() != kNonceSize) return false;
  auto b = [&](int i) { return static_cast<uint8_t>(nonce[i]); };
  if (b(0) != static_cast<uint8_t>(stream_id_ >> 8) || b(1) != static_cast<uint8_t>(stream_id_) ||
      b(10) != static_cast<uint8_t>(side_) || b(11) != 0) {
    return false;
  }
  uint64_t c = CounterOf(nonce);
  return c >= 1 && c <= counter_.load(std::memory_order_relaxed);
}

base::Result<std::shared_ptr<RelayDecryptor>> NewRelayDecryptor(std::string_view key,
                                                                std::shared_ptr<const RelayEncryptor> own_sealer) {
  auto gcm = Aead::New(key);
  if (!gcm) return gcm.error();
  std::shared_ptr<RelayDecryptor> dec(new RelayDecryptor());
  dec->gcm_ = std::move(*gcm);
  dec->own_ = std::move(own_sealer);
  return dec;
}

base::Result<std::string> RelayDecryptor::Decrypt(std::string_view sealed, std::string_view nonce) {
  if (nonce.size() != kNonceSize) return base::Errorf("invalid nonce length {} (want {})", nonce.size(), kNonceSize);
  // A frame carrying one of our own nonces is refused before any window lookup or decryption.
  if (own_ && own_->Issued(nonce)) return base::Error("nonce was issued by our own sealer (reflected message)");
  const uint64_t c = CounterOf(nonce);
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates an empty window for a key not seen before, with any false.
  Window& w = windows_[SequenceOf(nonce)];
  // Replay checks run before Open and only for counters at or below top; a counter above top has
  // not been seen yet.
  if (w.any && c <= w.top) {
    // For example, with top at 100, any counter kReplayWindow or more below it is too old to track
    // and is refused.
    if (w.top - c >= kReplayWindow) return base::Error("nonce older than the replay window");
    if (w.seen[c % kReplayWindow]) return base::Error("replayed nonce");
  }
  auto plain = gcm_->Open(nonce, sealed);
  if (!plain) {
    // A window created just for this failed frame is removed, so frames that fail to authenticate
    // leave no entries behind; a window that already existed is left unchanged.
    if (!w.any) windows_.erase(SequenceOf(nonce));
    return plain.error();
  }
  // The first authenticated frame sets top. A higher counter slides the window: the bits for
  // skipped counters are cleared so old marks at those positions do not count as seen, or the
  // whole set is cleared when the jump spans the window. For example, top 10 and c 13 clear 11 and
  // 12.
  if (!w.any) {
    w.any = true;
    w.top = c;
  } else if (c > w.top) {
    if (c - w.top >= kReplayWindow) {
      w.seen.reset();
    } else {
      for (uint64_t i = w.top + 1; i < c; ++i) w.seen.reset(i % kReplayWindow);
    }
    w.top = c;
  }
  // The bit is also set for older counters inside the window, so each counter is accepted once.
  w.seen.set(c % kReplayWindow);
  return plain;
}

}  // namespace e2e
