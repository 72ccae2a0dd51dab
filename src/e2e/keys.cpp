/*
 * Keeps the host's X25519 key and the recorded client keys in files under a data directory, with
 * OpenSSL doing the curve arithmetic. PrivateKey stores the raw 32 bytes and the public key
 * derived from them when it is made. SharedSecret rebuilds OpenSSL key objects from those bytes on
 * each call. LoadOrCreateKeypair reads the key file, moving an unusable one aside before writing a
 * new key. The authorized-clients functions reread the list file on every call.
 */
#include "e2e/keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace e2e {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr const char* kKeyFile = "e2e_key";
constexpr const char* kAuthorizedFile = "e2e_authorized_clients";

// ORs every byte in with no early exit, so the loop always runs over all 32 bytes.
bool AllZero(const KeyBytes& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

// The length is checked first. OpenSSL then loads the bytes and supplies the public key, and
// valid_ is set only after both steps succeed.
base::Result<PrivateKey> PrivateKey::FromBytes(std::string_view raw) {
  if (raw.size() != kKeySize) return base::Errorf("invalid private key length {}", raw.size());
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!pkey) return base::Error("x25519: cannot load private key");
  PrivateKey k;
  std::memcpy(k.priv_.data(), raw.data(), kKeySize);
  size_t len = kKeySize;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), k.pub_.bytes.data(), &len) != 1 || len != kKeySize) {
    return base::Error("x25519: cannot derive public key");
  }
  k.valid_ = true;
  return k;
}

base::Result<PrivateKey> PrivateKey::Generate() {
  std::string raw(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    return base::Error("random source failed");
  }
  return FromBytes(raw);
}

// Keys are rebuilt from raw bytes on each call, so the object holds no OpenSSL state. A
// default-constructed key has valid_ false and fails here.
base::Result<KeyBytes> PrivateKey::SharedSecret(const PublicKey& peer) const {
  if (!valid_) return base::Error("no private key");
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv_.data(), priv_.size()));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.bytes.data(), peer.bytes.size()));
  if (!mine || !theirs) return base::Error("x25519: cannot load keys");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  KeyBytes out{};
  size_t len = out.size();
  const base::Error low_order("bad X25519 remote ECDH input: low order point");
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return base::Error("x25519: cannot set up key agreement");
  }
  // OpenSSL itself refuses an all-zero result; check again so the rule holds
  // whatever the library version does.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() || AllZero(out)) {
    // A failed derive, a short result and an all-zero secret all return the low-order error.
    return low_order;
  }
  return out;
}

base::Result<PrivateKey> LoadOrCreateKeypair(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kKeyFile);
  auto existing = base::ReadFile(path);
  // Only a file of exactly 32 bytes is used as the key. If loading such a file fails, that error
  // is returned and the file is left where it is.
  if (existing && existing->size() == kKeySize) return PrivateKey::FromBytes(*existing);

  // Moves the file aside when it was read but has the wrong length, or when reading failed for a
  // reason other than not-existing and the path still exists. A missing file goes straight to
  // generation. For example, a 31-byte file gives the reason "31 bytes instead of 32".
  if (existing || (!existing.error().Is("notexist") && base::FileExists(path))) {
    // A key file we cannot use is kept for the user to inspect; replacing it
    // silently would lose the identity every paired device knows.
    std::string why = existing ? fmt::format("{} bytes instead of {}", existing->size(), kKeySize)
                               : existing.error().message();
    std::string aside = base::MoveAsideCorrupt(path, why);
    // An empty name means the move failed. Returning here keeps the old file in place instead of
    // writing over it.
    if (aside.empty()) {
      return base::Errorf("save key: cannot move aside unusable key file {}", path);
    }
    QV_LOG("e2e: WARNING: key file {} is unusable ({}); kept as {} and a NEW key pair is made — "
           "paired devices must pair again",
           path, why, aside);
  }

  auto key = PrivateKey::Generate();
  if (!key) return key.error().Wrap("generate key");
  (void)base::MakeDirs(data_dir, 0700);
  // Only the private bytes are stored; the public key is derived again on each load.
  if (auto err = base::WriteFileAtomic(path, AsView(key->bytes()), 0600)) return err.Wrap("save key");
  return key;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  // Only CR and LF are dropped, so a key split across lines still parses. Spaces and other
  // characters reach the decoder unchanged.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto raw = base::Base64URLDecode(clean);
  if (!raw) return raw.error().Wrap("decode public key");
  if (raw->size() != kKeySize) return base::Errorf("invalid X25519 public key: {} bytes instead of 32", raw->size());
  PublicKey pk;
  std::memcpy(pk.bytes.data(), raw->data(), kKeySize);
  return pk;
}

std::string PublicKeyText(const PublicKey& key) { return base::Base64URLEncode(key.view()); }
std::string PublicKeyBase64(const PrivateKey& key) { return PublicKeyText(key.public_key()); }

// The first 4 public-key bytes become 8 hex characters.
std::string Fingerprint(const PrivateKey& key) {
  return base::HexEncode(key.public_key().view().substr(0, 4));
}

std::set<std::string> LoadAuthorizedClients(const std::string& data_dir) {
  std::set<std::string> out;
  auto text = base::ReadFile(base::JoinPath(data_dir, kAuthorizedFile));
  if (!text) return out;
  // Lines are trimmed and blank ones skipped; the set also folds duplicate lines into one.
  for (const auto& line : base::Split(*text, "\n")) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

base::Error AddAuthorizedClient(const std::string& data_dir, const std::string& key) {
  // An empty key or one already present returns no error and writes nothing. The duplicate test
  // compares key as given against the trimmed lines.
  if (key.empty()) return {};
  if (LoadAuthorizedClients(data_dir).count(key)) return {};
  const std::string path = base::JoinPath(data_dir, kAuthorizedFile);
  // O_APPEND adds the line at the end of the file, and O_CREAT makes the file with mode 0600 on
  // first use.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open authorized clients: open {}: {}", path, std::strerror(errno));
  std::string line = key + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // errno is saved before close, which could overwrite it.
  int werr = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("write {}: {}", path, std::strerror(werr));
  if (static_cast<size_t>(n) != line.size()) return base::Errorf("write {}: short write", path);
  return {};
}

bool IsAuthorizedClient(const std::string& data_dir, const std::string& key) {
  auto set = LoadAuthorizedClients(data_dir);
  // A missing file also gives an empty set, so until the first key is recorded any key is
  // accepted.
  return set.empty() || set.count(key) > 0;
}

}  // namespace e2e
