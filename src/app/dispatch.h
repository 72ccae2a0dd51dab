// The portal message dispatcher, the host-capabilities announcement made at
// every portal connection, the usage forwarding, and the routing rule for
// relay messages from other hosts. Each reaches the rest of the daemon only
// through the functions it is given; an empty function is an absent
// component.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "signaling/envelope.h"

namespace app {

// "client:ID" → "ID"; anything else whole.
std::string ExtractClientID(const std::string& from);
// "host:NAME" → "NAME"; anything else whole.
std::string ExtractHostName(const std::string& from);

// A live session found by its session key.
struct SessionTarget {
  uint16_t id = 0;
  std::function<base::Error(std::string_view)> write;          // terminal input
  std::function<void(const base::Json& decision)> approve;     // {"id","decision"}
};

// Where relay messages from another host go: the stash synchroniser when the
// message is a JSON object whose "stash" is true and the stash exists, the
// relay manager otherwise.
struct RelayRoute {
  std::function<void(const std::string& host, const std::string& msg)> stash;  // empty: no stash
  std::function<void(const std::string& host, const std::string& msg)> relay;
  void Route(const std::string& host, const std::string& msg) const;
};

struct DispatchDeps {
  std::string host_name;
  // Client peer manager.
  std::function<base::Error(const std::string& client, const std::string& payload)> handle_offer;
  std::function<base::Error(const std::string& client, const std::string& payload)> handle_ice;
  // Host-to-host peer manager.
  std::function<void(const std::string& host, const std::string& payload)> host_offer;
  std::function<void(const std::string& host, const std::string& payload)> host_answer;
  std::function<void(const std::string& host, const std::string& payload)> host_ice;
  std::function<void(const std::vector<std::string>& hosts)> update_host_peers;
  // Relay manager and stash.
  std::function<void(const std::vector<std::string>& hosts)> set_online_hosts;
  std::function<void(const std::string& host)> stash_sync;  // empty: no stash
  RelayRoute relay_route;
  // Sessions: the first live session (oldest first) with that key.
  std::function<std::optional<SessionTarget>(const std::string& key)> find_session;
  // Notifier.
  std::function<void(const std::string& id, const std::string& answer)> resolve_notify_ask;
  std::function<void(const std::string& approval_id)> resolve_approval;
  // Usage monitor (read at every envelope: filled in after installation).
  std::function<bool()> has_usage_monitor;
  std::function<void(const std::string& payload)> ingest_usage;
  std::function<void(const std::string& role, bool active)> set_role;
  // Router.
  std::function<void(const std::string& payload)> set_usage_data;
  // Runs the stash synchronisation of a host list (a task of its own; the
  // daemon's runs on its task group). Empty: on the dispatching thread.
  std::function<void(std::function<void()>)> spawn = nullptr;
};

// Handles one envelope (the portal client's OnMessage).
void Dispatch(const DispatchDeps& deps, const signaling::Envelope& env);

// Whether the default route leaves through a wired interface, and whether a
// battery exists. Paths are parameters so tests can give their own tree.
struct Stability {
  bool ethernet = false;
  bool battery = false;
};
Stability DetectStability(const std::string& power_supply_dir = "/sys/class/power_supply",
                          const std::string& route_file = "/proc/net/route",
                          const std::string& net_class_dir = "/sys/class/net");

// The host-caps payload for this connection and its log line.
signaling::HostCaps BuildHostCaps(bool has_claude, bool has_codex, Stability st);
std::string HostCapsLogLine(const signaling::HostCaps& caps);

}  // namespace app
