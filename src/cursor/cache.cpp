/*
 * Hashes pointer shapes and gives each one a one-byte id. HashImage and EncodeCursorUpdate share
 * Header's 8-byte prefix. Lookup hashes outside the lock, then under mu_ checks the last shape,
 * then by_hash_. Otherwise it hands out the next id in turn and evicts the shape that held that
 * id, found through by_id_. Reset clears all of this.
 */
#include "cursor/cache.h"

#include <openssl/evp.h>

namespace cursor {
namespace {

// High byte first; only the low 16 bits are kept. For example, 300 becomes 0x01 0x2c.
void PutU16(std::string& out, int v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::string Header(const CursorImage& ci) {
  std::string h;
  PutU16(h, ci.Width);
  PutU16(h, ci.Height);
  PutU16(h, ci.HotX);
  PutU16(h, ci.HotY);
  return h;
}

}  // namespace

ShapeKey HashImage(const CursorImage& ci) {
  std::string header = Header(ci);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, ci.RGBA.data(), ci.RGBA.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  ShapeKey key;
  // Only the first key.size() bytes of the digest form the key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = digest[i];
  return key;
}

std::string EncodeCursorUpdate(const CursorImage& ci) { return Header(ci) + ci.RGBA; }

CursorCache::LookupResult CursorCache::Lookup(const CursorImage& ci) {
  ShapeKey key = HashImage(ci);
  std::lock_guard<std::mutex> lock(mu_);
  if (key == last_hash_) return {last_id_, {}, false};
  if (auto it = by_hash_.find(key); it != by_hash_.end()) {
    last_hash_ = key;
    last_id_ = it->second.id;
    return {it->second.id, std::string(1, static_cast<char>(it->second.id)), false};
  }
  // next_id_ wraps from 255 to 0, so after 256 new shapes the oldest id is reused.
  uint8_t id = next_id_++;
  if (by_id_[id]) by_hash_.erase(*by_id_[id]);
  by_id_[id] = key;
  std::string payload(1, static_cast<char>(id));
  payload += EncodeCursorUpdate(ci);
  by_hash_[key] = Cached{id, payload};
  last_hash_ = key;
  last_id_ = id;
  return {id, std::move(payload), true};
}

void CursorCache::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  by_hash_.clear();
  by_id_.fill(std::nullopt);
  next_id_ = 0;
  last_id_ = 0;
  last_hash_ = ShapeKey{};
}

}  // namespace cursor
