/*
 * Routes each portal envelope to the dependency function for its type. It parses the JSON payload
 * first and silently drops any message that is malformed or missing a field. An empty dependency
 * function makes its branch a no-op. The file also reads sysfs and procfs to tell whether the host
 * has a battery and a wired default route, and it builds and logs the host-caps announcement from
 * that result.
 */
#include "app/dispatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace app {
namespace {

// Needs both fields, and the key must be non-empty. The session key itself may be empty and is
// still looked up. The key is written as terminal input to the session found.
void PromptResponse(const DispatchDeps& d, const signaling::Envelope& env) {
  auto j = base::ParseObject(env.payload);
  std::string session_key, key;
  if (!j || !base::ReadString(*j, "sessionId", &session_key).ok() || !base::ReadString(*j, "key", &key).ok() || key.empty()) return;
  if (!d.find_session) return;
  auto s = d.find_session(session_key);
  if (!s) return;
  QV_LOG("prompt-respond: session={} key={}", s->id, base::Quote(key));
  if (s->write) (void)s->write(key);
}

// Only the notify id must be non-empty; an empty answer is still passed to the notifier.
void NotifyResponse(const DispatchDeps& d, const signaling::Envelope& env) {
  auto j = base::ParseObject(env.payload);
  std::string id, answer;
  if (!j || !base::ReadString(*j, "notifyId", &id).ok() || !base::ReadString(*j, "answer", &answer).ok() || id.empty()) return;
  QV_LOG("notify-respond: id={} answer={}", base::SafeText(id), base::SafeText(answer));
  if (d.resolve_notify_ask) d.resolve_notify_ask(id, answer);
}

// The decision goes to the session first, then the approval is resolved. If no session matches the
// key, neither call happens.
void ApprovalResponse(const DispatchDeps& d, const signaling::Envelope& env) {
  auto j = base::ParseObject(env.payload);
  std::string session_key, id, decision;
  if (!j || !base::ReadString(*j, "sessionId", &session_key).ok() || !base::ReadString(*j, "approvalId", &id).ok() || !base::ReadString(*j, "decision", &decision).ok() ||
      id.empty()) {
    return;
  }
  if (!d.find_session) return;
  auto s = d.find_session(session_key);
  if (!s) return;
  QV_LOG("approval-respond: session={} id={} decision={}", s->id, base::SafeText(id), base::SafeText(decision));
  base::Json msg = base::Json::object();
  msg["id"] = id;
  msg["decision"] = decision;
  if (s->approve) s->approve(msg);
  if (d.resolve_approval) d.resolve_approval(id);
}

// An absent or null "hosts" gives an empty list, which still clears the online hosts and the
// peers. A single malformed entry drops the whole message before anything is updated. This host's
// own name is never included.
void HostList(const DispatchDeps& d, const signaling::Envelope& env) {
  QV_LOG("signaling: received host-list from portal");
  auto j = base::ParseObject(env.payload);
  if (!j) return;
  std::vector<std::string> online;
  auto it = j->find("hosts");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& h : *it) {
      if (!h.is_object()) return;
      std::string name;
      bool on = false;
      if (!base::ReadString(h, "name", &name).ok() || !base::ReadBool(h, "online", &on).ok()) return;
      if (on && name != d.host_name) online.push_back(name);
    }
  }
  if (d.set_online_hosts) d.set_online_hosts(online);
  if (d.update_host_peers) d.update_host_peers(online);
  if (d.stash_sync) {
    auto sync = d.stash_sync;
    // Copies of the sync function and the list are captured, so a spawned task does not depend on
    // d or env outliving this call.
    auto task = [sync, online] {
      for (const auto& h : online) sync(h);
    };
    if (d.spawn) {
      d.spawn(task);
    } else {
      task();  // no task runner given: on the caller's thread
    }
  }
}

void Role(const DispatchDeps& d, const signaling::Envelope& env) {
  auto j = base::ParseObject(env.payload);
  std::string role;
  bool active = false;
  if (!j || !base::ReadString(*j, "role", &role).ok() || !base::ReadBool(*j, "active", &active).ok()) return;
  QV_LOG("signaling: role {} active={}", base::SafeText(role), active);
  // The role is applied only if a usage monitor exists at the moment this envelope arrives.
  if (d.has_usage_monitor && d.has_usage_monitor() && d.set_role) d.set_role(role, active);
}

}  // namespace

std::string ExtractClientID(const std::string& from) {
  // 7 is the length of "client:", so "client:abc" gives "abc".
  return base::HasPrefix(from, "client:") ? from.substr(7) : from;
}

std::string ExtractHostName(const std::string& from) {
  // 5 is the length of "host:", so "host:box" gives "box".
  return base::HasPrefix(from, "host:") ? from.substr(5) : from;
}

void RelayRoute::Route(const std::string& host, const std::string& msg) const {
  // Only a message with a "stash" member can be the stash's: relay
  // messages (mostly long base64 text) are not read twice.
  if (stash && msg.find("\"stash\"") != std::string::npos) {
    // A "stash" appearing only inside a string value passes the substring test. Parsing then sends
    // it to relay unless the top-level member is boolean true. Parse failures, non-objects and a
    // false or non-boolean "stash" all fall through to relay.
    auto j = base::ParseJSON(msg);
    if (j.ok() && j->is_object()) {
      auto it = j->find("stash");
      if (it != j->end() && it->is_boolean() && it->get<bool>()) {
        stash(host, msg);
        return;
      }
    }
  }
  if (relay) relay(host, msg);
}

// Errors from the offer and ICE handlers are only logged; the caller never sees them.
void Dispatch(const DispatchDeps& d, const signaling::Envelope& env) {
  const std::string& t = env.type;
  if (t == "offer") {
    if (!d.handle_offer) return;
    if (auto err = d.handle_offer(ExtractClientID(env.from), env.payload)) QV_LOG("handle offer: {}", err.message());
  } else if (t == "ice-candidate") {
    if (!d.handle_ice) return;
    if (auto err = d.handle_ice(ExtractClientID(env.from), env.payload)) QV_LOG("handle ice: {}", err.message());
  } else if (t == "prompt-response") {
    PromptResponse(d, env);
  } else if (t == "notify-response") {
    NotifyResponse(d, env);
  } else if (t == "approval-response") {
    ApprovalResponse(d, env);
  } else if (t == "host-list") {
    HostList(d, env);
  } else if ((t == "host-offer" || t == "host-answer" || t == "host-ice-candidate") &&
             !base::HasPrefix(env.from, "host:")) {
    // Only another host may open or answer a host link.
    QV_LOG("signaling: dropped {} from {}: not a host", t, base::Quote(env.from));
  } else if (t == "host-offer") {
    // This and the next two branches are reached only when from starts with "host:", so the
    // extracted name always has its prefix removed.
    if (d.host_offer) d.host_offer(ExtractHostName(env.from), env.payload);
  } else if (t == "host-answer") {
    if (d.host_answer) d.host_answer(ExtractHostName(env.from), env.payload);
  } else if (t == "host-ice-candidate") {
    if (d.host_ice) d.host_ice(ExtractHostName(env.from), env.payload);
  } else if (t == "host-relay") {
    // There is no prefix check here: a sender without "host:" reaches Route under its whole from
    // string.
    d.relay_route.Route(ExtractHostName(env.from), env.payload);
  } else if (t == "usage-data") {
    // Ingestion depends on the usage monitor, but the router receives the payload either way.
    if (d.has_usage_monitor && d.has_usage_monitor() && d.ingest_usage) d.ingest_usage(env.payload);
    if (d.set_usage_data) d.set_usage_data(env.payload);
  } else if (t == "role") {
    Role(d, env);
  } else {
    QV_LOG("signaling: unhandled message type: {}", base::SafeText(t));
  }
}

// Any power_supply entry starting with "BAT" marks a battery. In the route file, the header line
// is skipped. The first line whose destination field is "00000000" (the default route) decides,
// with field 0 as its interface. If the route file cannot be read, ethernet stays false, but the
// battery result is kept.
Stability DetectStability(const std::string& power_supply_dir, const std::string& route_file,
                          const std::string& net_class_dir) {
  Stability st;
  if (DIR* dir = ::opendir(power_supply_dir.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      if (base::HasPrefix(e->d_name, "BAT")) st.battery = true;
    }
    ::closedir(dir);
  }
  auto routes = base::ReadFile(route_file);
  if (!routes.ok()) return st;
  auto lines = base::Split(*routes, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    if (f.size() < 2 || f[1] != "00000000") continue;
    struct stat sb {};
    std::string wireless = net_class_dir + "/" + f[0] + "/wireless";
    // Wired only when the wireless folder is plainly absent.
    st.ethernet = ::stat(wireless.c_str(), &sb) != 0 && errno == ENOENT;
    break;
  }
  return st;
}

// Capability names are added in a fixed order: claude, then codex.
signaling::HostCaps BuildHostCaps(bool has_claude, bool has_codex, Stability st) {
  signaling::HostCaps caps;
  if (has_claude) caps.caps.push_back("claude");
  if (has_codex) caps.caps.push_back("codex");
  caps.ethernet = st.ethernet;
  caps.battery = st.battery;
  return caps;
}

// For caps ["claude"], ethernet true and battery false, the line ends "caps=[claude] ethernet=true
// battery=false".
std::string HostCapsLogLine(const signaling::HostCaps& caps) {
  return fmt::format("signaling: sent host-caps: caps=[{}] ethernet={} battery={}", base::Join(caps.caps, " "),
                     caps.ethernet, caps.battery);
}

}  // namespace app
