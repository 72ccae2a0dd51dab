#include "stash/manifest.h"

namespace stash {

namespace {

void AppendString(std::string& out, const std::string& s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += base::Marshal(base::Json(s));
}

// One record at the indentation of an entry's value, keys in field order.
void AppendRecord(std::string& out, const BlobMeta& m) {
  out += "{\n      \"name\": ";
  AppendString(out, m.Name);
  out += ",\n      \"size\": " + std::to_string(m.Size);
  out += ",\n      \"time\": " + std::to_string(m.Time);
  out += ",\n      \"from\": ";
  AppendString(out, m.From);
  if (m.Deleted) out += ",\n      \"deleted\": true";
  if (m.DeletedAt != 0) out += ",\n      \"deletedAt\": " + std::to_string(m.DeletedAt);
  if (!m.Kind.empty()) {
    out += ",\n      \"kind\": ";
    AppendString(out, m.Kind);
  }
  if (m.Lamport != 0) out += ",\n      \"lamport\": " + std::to_string(m.Lamport);
  out += "\n    }";
}

}  // namespace

// Written by hand, byte for byte as the two-space indented JSON writer would,
// because the manifest is rewritten on every change and may hold thousands
// of entries.
std::string EncodeManifest(int64_t lamport, const Entries& entries) {
  std::string out = "{\n  \"lamport\": " + std::to_string(lamport) + ",\n  \"entries\": ";
  if (entries.empty()) return out + "{}\n}";
  out.reserve(out.size() + entries.size() * 220);
  out += "{";
  bool first = true;
  for (const auto& [hash, meta] : entries) {  // std::map: ascending byte order
    out += first ? "\n    " : ",\n    ";
    first = false;
    if (IsHash(hash)) {
      out += '"' + hash + "\": ";  // hex needs no escaping
    } else {
      AppendString(out, hash);
      out += ": ";
    }
    AppendRecord(out, meta);
  }
  out += "\n  }\n}";
  return out;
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
