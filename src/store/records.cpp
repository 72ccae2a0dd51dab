/*
 * Converts the store's session records, session settings and keyed tables to and from JSON.
 * Writers always put the required keys and leave out empty strings and false flags. Readers walk
 * tables of member pointers so each known key is decoded into its field. Null leaves a field
 * unchanged. A wrong type makes the call return false, but the remaining fields are still decoded.
 * Table readers merge into the given map, decoding each entry on top of whatever is already stored
 * under its key.
 */
#include "store/records.h"

#include <limits>

namespace store {
namespace {

// Null leaves *out unchanged and counts as success. Any other non-string fails without writing.
bool DecodeString(const base::Json& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool DecodeBool(const base::Json& v, bool* out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}

// An unsigned number must fit int64. 9223372036854775807 is accepted; 9223372036854775808 returns
// false and leaves *out as it was. Floats such as 1.5 are neither case and fail.
bool DecodeInt(const base::Json& v, int64_t* out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Pairs a JSON key with a pointer-to-member, so one loop serves every field of one type.
template <typename Field>
struct Member {
  const char* key;
  Field field;
};

template <typename T, typename Decode>
bool DecodeTable(const base::Json& j, std::map<std::string, T>* t, Decode decode) {
  // A null table succeeds and leaves the map unchanged.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A bad entry is kept with what could be read, like any other field.
    T value = (*t)[it.key()];
    if (!decode(it.value(), &value)) ok = false;
    (*t)[it.key()] = std::move(value);
  }
  return ok;
}

}  // namespace

// id, type, name, cwd, createdAt and activity are always written, even when empty or zero. The
// optional strings are left out when empty.
base::Json ToJson(const SessionRecord& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["type"] = r.Type;
  j["name"] = r.Name;
  j["cwd"] = r.CWD;
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("model", r.Model);
  opt("effort", r.Effort);
  opt("permissionMode", r.PermissionMode);
  opt("compact", r.Compact);
  opt("shell", r.Shell);
  opt("claudeUuid", r.ClaudeUUID);
  opt("nativeId", r.NativeID);
  opt("chatKind", r.ChatKind);
  j["createdAt"] = r.CreatedAt;
  j["activity"] = r.Activity;
  if (r.Speak) j["speak"] = true;
  if (r.UseBridge) j["useBridge"] = true;
  return j;
}

// Settings with all four strings empty become {}.
base::Json ToJson(const SessionSettings& s) {
  base::Json j = base::Json::object();
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.Effort.empty()) j["effort"] = s.Effort;
  if (!s.PermissionMode.empty()) j["permissionMode"] = s.PermissionMode;
  if (!s.Compact.empty()) j["compact"] = s.Compact;
  return j;
}

base::Json ToJson(const SessionTable& t) {
  base::Json j = base::Json::object();
  for (const auto& [key, rec] : t) j[key] = ToJson(rec);
  return j;
}

base::Json ToJson(const SettingsTable& t) {
  base::Json j = base::Json::object();
  for (const auto& [key, s] : t) j[key] = ToJson(s);
  return j;
}

base::Json ToJson(const HiddenTable& t) {
  base::Json j = base::Json::object();
  for (const auto& [key, when] : t) j[key] = when;
  return j;
}

bool FromJson(const base::Json& j, SessionRecord* r) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // The key tables are built once. A key is decoded only when present, so absent keys leave their
  // fields as they were.
  static const Member<std::string SessionRecord::*> kStrings[] = {
      {"id", &SessionRecord::ID},
      {"type", &SessionRecord::Type},
      {"name", &SessionRecord::Name},
      {"cwd", &SessionRecord::CWD},
      {"model", &SessionRecord::Model},
      {"effort", &SessionRecord::Effort},
      {"permissionMode", &SessionRecord::PermissionMode},
      {"compact", &SessionRecord::Compact},
      {"shell", &SessionRecord::Shell},
      {"claudeUuid", &SessionRecord::ClaudeUUID},
      {"nativeId", &SessionRecord::NativeID},
      {"chatKind", &SessionRecord::ChatKind},
  };
  static const Member<int64_t SessionRecord::*> kInts[] = {
      {"createdAt", &SessionRecord::CreatedAt},
      {"activity", &SessionRecord::Activity},
  };
  static const Member<bool SessionRecord::*> kBools[] = {
      {"speak", &SessionRecord::Speak},
      {"useBridge", &SessionRecord::UseBridge},
  };
  // ok turns false on any wrong-typed field, but the loops go on, so the record still receives
  // every readable field.
  bool ok = true;
  for (const auto& m : kStrings) {
    if (auto it = j.find(m.key); it != j.end() && !DecodeString(*it, &(r->*m.field))) ok = false;
  }
  for (const auto& m : kInts) {
    if (auto it = j.find(m.key); it != j.end() && !DecodeInt(*it, &(r->*m.field))) ok = false;
  }
  for (const auto& m : kBools) {
    if (auto it = j.find(m.key); it != j.end() && !DecodeBool(*it, &(r->*m.field))) ok = false;
  }
  return ok;
}

bool FromJson(const base::Json& j, SessionSettings* s) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  static const Member<std::string SessionSettings::*> kStrings[] = {
      {"model", &SessionSettings::Model},
      {"effort", &SessionSettings::Effort},
      {"permissionMode", &SessionSettings::PermissionMode},
      {"compact", &SessionSettings::Compact},
  };
  bool ok = true;
  for (const auto& m : kStrings) {
    if (auto it = j.find(m.key); it != j.end() && !DecodeString(*it, &(s->*m.field))) ok = false;
  }
  return ok;
}

// A bad record is still stored in the table with the fields that could be read.
bool FromJson(const base::Json& j, SessionTable* t) {
  return DecodeTable(j, t, [](const base::Json& v, SessionRecord* r) { return FromJson(v, r); });
}

bool FromJson(const base::Json& j, SettingsTable* t) {
  return DecodeTable(j, t, [](const base::Json& v, SessionSettings* s) { return FromJson(v, s); });
}

bool FromJson(const base::Json& j, HiddenTable* t) {
  // Each value is an integer, with the same int64 range check as DecodeInt.
  return DecodeTable(j, t, [](const base::Json& v, int64_t* n) { return DecodeInt(v, n); });
}

// A table of flags, keyed like the others; a null entry keeps the flag already stored, or false
// for a new key.
bool FromJson(const base::Json& j, std::map<std::string, bool>* t) {
  return DecodeTable(j, t, [](const base::Json& v, bool* b) { return DecodeBool(v, b); });
}

}  // namespace store
