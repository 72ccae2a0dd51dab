#include "stash/manifest.h"

namespace stash {

std::string EncodeManifest(int64_t lamport, const Entries& entries) {
  base::Json list = base::Json::object();
  for (const auto& [hash, meta] : entries) list[hash] = ToJson(meta);  // std::map: ascending byte order
  base::Json j = {{"lamport", lamport}, {"entries", std::move(list)}};
  return base::MarshalIndent(j);
}

namespace {

base::Error ReadEntries(const base::Json& obj, Manifest* out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_null()) {
      out->dropped++;
      continue;
    }
    auto meta = MetaFromJson(it.value());
    if (!meta.ok()) return meta.error();
    if (!IsHash(it.key())) {
      out->dropped++;
      continue;
    }
    out->entries[it.key()] = std::move(*meta);
  }
  return {};
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (!j.is_object() && !j.is_null()) {
    return base::Errorf("json: cannot unmarshal {} into the stash manifest", j.type_name());
  }
  Manifest m;
  if (j.is_null()) return m;
  // The wrapped form, when "entries" is there and not null and it all reads.
  auto entries = j.find("entries");
  if (entries != j.end() && !entries->is_null()) {
    Manifest wrapped;
    base::Error err;
    if (!entries->is_object()) {
      err = base::Errorf("json: cannot unmarshal {} into field entries", entries->type_name());
    } else {
      err = ReadEntries(*entries, &wrapped);
    }
    if (!err) {
      if (auto lp = j.find("lamport"); lp != j.end() && !lp->is_null()) {
        if (!lp->is_number_integer() || (lp->is_number_unsigned() && lp->get<uint64_t>() > INT64_MAX)) {
          err = base::Errorf("json: cannot unmarshal {} into field lamport of type int64", lp->type_name());
        } else {
          wrapped.lamport = lp->get<int64_t>();
        }
      }
    }
    if (err) return err;
    return wrapped;
  }
  // The bare form: hash -> record.
  m.bare = true;
  if (auto err = ReadEntries(j, &m)) return err;
  return m;
}

}  // namespace stash
