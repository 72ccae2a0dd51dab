// The persisted session records and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace store {

// One persisted session. Times are Unix milliseconds.
struct SessionRecord {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string CWD;
  std::string Model;
  std::string Effort;
  std::string PermissionMode;
  std::string Compact;
  std::string Shell;
  std::string ClaudeUUID;
  std::string NativeID;
  std::string ChatKind;
  int64_t CreatedAt = 0;
  int64_t Activity = 0;
  bool Speak = false;
  bool UseBridge = false;

  bool operator==(const SessionRecord&) const = default;
};

// The agent settings last used by one session.
struct SessionSettings {
  std::string Model;
  std::string Effort;
  std::string PermissionMode;
  std::string Compact;

  bool operator==(const SessionSettings&) const = default;
};

// Tables keyed by session key; std::map keeps the keys in byte order, as the
// files list them.
using SessionTable = std::map<std::string, SessionRecord>;
using SettingsTable = std::map<std::string, SessionSettings>;
using HiddenTable = std::map<std::string, int64_t>;  // Unix seconds

// JSON form: fields in their fixed order, empty optional ones left out.
base::Json ToJson(const SessionRecord& r);
base::Json ToJson(const SessionSettings& s);
base::Json ToJson(const SessionTable& t);
base::Json ToJson(const SettingsTable& t);
base::Json ToJson(const HiddenTable& t);

// Decoding fills what it can: a member of the wrong type leaves that field as
// it was and makes the result false; unknown keys and null are skipped.
bool FromJson(const base::Json& j, SessionRecord* r);
bool FromJson(const base::Json& j, SessionSettings* s);
bool FromJson(const base::Json& j, SessionTable* t);
bool FromJson(const base::Json& j, SettingsTable* t);
bool FromJson(const base::Json& j, HiddenTable* t);
bool FromJson(const base::Json& j, std::map<std::string, bool>* t);

}  // namespace store
