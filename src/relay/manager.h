// The daemon's relay streams and what it knows of the user's other hosts:
// their public keys (kept in the file relay_peer_keys in the data folder) and
// which of them are online. Streams we opened and streams we serve live in
// two tables keyed by (host, id), so two hosts opening to each other at once
// never mix their streams: open-ok and open-err go only to a stream we
// opened, eof and resize only to one we serve, and when both tables hold the
// pair a sealed message goes by its nonce's side byte.
//
// An open that cannot be handed to the link waits for that host's link (up
// to 15 s) and then ends with "no P2P connection to <host>"; an open left
// unanswered for 30 s ends with "host <host> did not answer". Every stream
// of a host that goes offline or loses its link ends at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "e2e/keys.h"
#include "relay/stream.h"

namespace relay {

// Delivers one serialised message to a named host.
using SendFunc = std::function<base::Error(const std::string& host, std::string_view data)>;
using KindHandler = std::function<void(StreamPtr, OpenPayload)>;

struct ManagerOptions {
  base::Clock* clock = nullptr;                          // real when empty
  base::Duration link_wait = std::chrono::seconds(15);   // an open waits this long for a link
  base::Duration answer_wait = std::chrono::seconds(30);  // and this long for the answer
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(std::string host_name, std::string data_dir, SendFunc send,
                                      std::optional<e2e::PrivateKey> key, ManagerOptions opts = {});

  ~Manager();  // Close()

  KindHandler OnQSHOpen;
  KindHandler OnQCPPush;
  KindHandler OnQCPPull;

  // A new stream towards the host, registered under a fresh id.
  StreamPtr CreateStream(const std::string& remote_host, const std::string& kind, bool initiator);
  // Sends the open, sealed when the host's key is known. When the link is
  // not there it waits for it (see above), so callers reply to their own
  // client first.
  void SendOpen(const StreamPtr& s, const OpenPayload& p);
  void HandleIncoming(const std::string& from, std::string_view data);

  void SetPeerKeys(const std::map<std::string, std::string>& keys);
  std::string GetPeerKey(const std::string& host);
  bool HasPeerKey(const std::string& host) { return !GetPeerKey(host).empty(); }
  std::map<std::string, std::string> GetAllPeerKeys();

  void SetOnlineHosts(const std::vector<std::string>& hosts);
  bool IsHostOnline(const std::string& host);
  std::vector<std::string> OnlineHostsList();

  // The relay channel to a host opened: opens waiting for it go out.
  void LinkUp(const std::string& host);
  // The link to a host was lost: its streams end.
  void LinkLost(const std::string& host);

  const std::string& host_name() const { return host_name_; }
  std::string peer_keys_path() const;

  // Ends a stream we opened: the other host is told, its owner gets OnClose
  // with (-1, why).
  void EndStream(const StreamPtr& s, const std::string& why);
  // Ends every stream ("host shutting down"), refuses new ones and waits
  // for the stream handlers and their pumps.
  void Close();

  // Streams held now (tests).
  size_t OpenedCount();
  size_t ServedCount();

 private:
  Manager(std::string host_name, std::string data_dir, SendFunc send, std::optional<e2e::PrivateKey> key,
          ManagerOptions opts);
  using Key = std::pair<std::string, uint16_t>;

  StreamSendFunc MakeSendFunc(const std::string& host);
  void HandleOpen(const std::string& from, const RelayMsg& msg);
  StreamPtr FindStream(const std::string& from, const RelayMsg& msg);
  void RemoveLocal(const StreamPtr& s);
  void RemoveRemote(const StreamPtr& s);
  void EndHost(const std::string& host, const std::string& why);
  void WatchAnswer(const StreamPtr& s);
  void LoadPeerKeys();
  void SavePeerKeys();
  // Runs fn on the relay's task group (a handler, a late refusal); false
  // once the relay is closed.
  bool RunTask(std::function<void()> fn);

  const std::string host_name_;
  const std::string data_dir_;
  const SendFunc send_;
  const std::optional<e2e::PrivateKey> key_;
  const ManagerOptions opts_;
  base::Clock* clock_;

  std::mutex mu_;
  std::map<Key, StreamPtr> local_;
  std::map<Key, StreamPtr> remote_;
  uint32_t next_sid_ = 1;

  std::shared_mutex peer_mu_;
  std::map<std::string, std::string> peer_keys_;
  std::mutex save_mu_;

  std::shared_mutex online_mu_;
  std::set<std::string> online_;

  // Opens waiting for a link are woken by LinkUp.
  std::set<std::shared_ptr<base::CancelToken>> waiters_;  // under mu_
  std::atomic<uint64_t> link_gen_{0};

  // Stream handlers and their pumps and readers; streams hold it weakly.
  const std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>("relay-task");
  bool closed_ = false;  // under mu_
};

}  // namespace relay
