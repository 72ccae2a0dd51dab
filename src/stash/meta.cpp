/*
 * Encodes and decodes the stash record as JSON and decides which of two records for one hash wins,
 * so that hosts that see the same pair keep the same entry. The hash checks validate the keys
 * those records are filed under.
 */
#include "stash/meta.h"

#include <functional>
#include <tuple>

namespace stash {

// Optional keys are added only when set, so a default record yields just the four base keys, in
// the same order the hand-written manifest encoder uses.
base::Json ToJson(const BlobMeta& m) {
  base::Json j = {{"name", m.Name}, {"size", m.Size}, {"time", m.Time}, {"from", m.From}};
  if (m.Deleted) j["deleted"] = true;
  if (m.DeletedAt != 0) j["deletedAt"] = m.DeletedAt;
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (m.Lamport != 0) j["lamport"] = m.Lamport;
  return j;
}

base::Result<BlobMeta> MetaFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into a stash record", j.type_name());
  BlobMeta m;
  // Each pair ties a key to the field it fills; the first key of the wrong type ends the read with
  // that key's error, and later keys are not read.
  for (auto [key, dst] : {std::pair{"name", &m.Name}, std::pair{"from", &m.From}, std::pair{"kind", &m.Kind}}) {
    if (auto err = base::ReadString(j, key, dst)) return err;
  }
  for (auto [key, dst] : {std::pair{"size", &m.Size}, std::pair{"time", &m.Time}, std::pair{"deletedAt", &m.DeletedAt},
                          std::pair{"lamport", &m.Lamport}}) {
    if (auto err = base::ReadInt(j, key, dst)) return err;
  }
  if (auto err = base::ReadBool(j, "deleted", &m.Deleted)) return err;
  return m;
}

bool MetaNewer(const BlobMeta* a, const BlobMeta* b) {
  if (!a) return false;
  if (!b) return true;
  // Example: stamps 5 and 3 decide at once for 5; stamps 4 and 4 with origins "hostb" and "hosta"
  // go to "hostb" without looking further.
  if (a->Lamport != b->Lamport) return a->Lamport > b->Lamport;
  if (a->From != b->From) return a->From > b->From;
  // Two hosts can record the same content with the same stamp and origin
  // ("local"): the rest of the record decides, so every host keeps the
  // same one (a live record before a tombstone).
  return std::make_tuple(!a->Deleted, a->DeletedAt, a->Time, std::cref(a->Name), a->Size, std::cref(a->Kind)) >
         std::make_tuple(!b->Deleted, b->DeletedAt, b->Time, std::cref(b->Name), b->Size, std::cref(b->Kind));
}

bool IsHashPrefix(std::string_view s) {
  // Only lower-case digits pass, so an upper-case key is no prefix at all and ResolveHash matches
  // nothing for it.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsHash(std::string_view s) { return s.size() == 64 && IsHashPrefix(s); }

}  // namespace stash
