/*
 * Classifies session type strings, converts creation options between JSON and CreateOpts, checks
 * session keys and renders Meta as JSON. ParseCreateOpts and ToJson(CreateOpts) use the same
 * member names, so one reads the keys the other writes. ValidateSessionKey is a standalone check
 * on a key's length and characters.
 */
#include "session/types.h"

namespace session {

// kTypeShell is not among these five; it is accepted only through IsKnownType.
bool IsAI(const SessionType& t) {
  return t == kTypeClaude || t == kTypeCodex || t == kTypeCopilot || t == kTypeGemini || t == kTypeChat;
}

// An empty type counts as known.
bool IsKnownType(const SessionType& t) { return t.empty() || t == kTypeShell || IsAI(t); }

base::Result<CreateOpts> ParseCreateOpts(const base::Json& j) {
  if (!j.is_object()) return base::Error("invalid create options: not an object");
  CreateOpts o;
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"type", &o.Type},       {"chatKind", &o.ChatKind}, {"name", &o.Name},
                {"cwd", &o.CWD},         {"model", &o.Model},       {"effort", &o.Effort},
                {"permissionMode", &o.PermissionMode},              {"compact", &o.Compact},
                {"shell", &o.Shell},     {"resume", &o.Resume}};
  // Each listed key is read into its field through ReadString; the first error stops parsing and
  // comes back wrapped with "invalid create options".
  for (const auto& f : fields) {
    if (auto err = base::ReadString(j, f.key, f.dst)) return err.Wrap("invalid create options");
  }
  auto it = j.find("useBridge");
  // An absent or null member leaves UseBridge unset; any non-boolean, such as "yes" or 1, is
  // refused.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Error("invalid create options: useBridge: want a boolean");
    o.UseBridge = it->get<bool>();
  }
  return o;
}

base::Json ToJson(const CreateOpts& o) {
  base::Json j = base::Json::object();
  // type is always written, even when empty; the other strings only when non-empty, and useBridge
  // whenever it was set, false included.
  j["type"] = o.Type;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("chatKind", o.ChatKind);
  opt("name", o.Name);
  opt("cwd", o.CWD);
  opt("model", o.Model);
  opt("effort", o.Effort);
  opt("permissionMode", o.PermissionMode);
  opt("compact", o.Compact);
  opt("shell", o.Shell);
  opt("resume", o.Resume);
  if (o.UseBridge) j["useBridge"] = *o.UseBridge;
  return j;
}

base::Error ValidateSessionKey(const std::string& key) {
  // Examples: "" and a 129-character key fail on length, "-a" on its first character, "a.b" on the
  // ".".
  if (key.empty() || key.size() > 128) return base::Error("session key must be 1-128 characters");
  if (key[0] == '-') return base::Error("session key must not start with \"-\"");
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return base::Error("session key may hold only letters, digits, \"_\" and \"-\"");
  }
  return {};
}

base::Json ToJson(const Meta& m) {
  base::Json j = base::Json::object();
  j["type"] = m.Type;
  j["name"] = m.Name;
  j["cwd"] = m.CWD;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("model", m.Model);
  opt("effort", m.Effort);
  opt("permissionMode", m.PermissionMode);
  opt("compact", m.Compact);
  opt("shell", m.Shell);
  opt("claudeUuid", m.ClaudeUUID);
  opt("nativeId", m.NativeID);
  j["createdAt"] = m.CreatedAt;
  j["activity"] = m.Activity;
  j["state"] = m.State;
  j["hasPrompt"] = m.HasPrompt;
  // speak appears only when set, and then as true.
  if (m.Speak) j["speak"] = true;
  if (m.UseBridge) j["useBridge"] = true;
  return j;
}

}  // namespace session
