// Small named documents kept identical on all of the user's hosts, stored as
// stash blobs: every version is a blob "<name>.blob" whose kind is the name,
// and the active version is the newest by stored time (ties: the greater
// hash). A change is a compare-and-replace on the active version's hash.
// Subscribers of a name hear every change of its active version, made here
// or arriving from another host, on the thread that caused it.
//
// Locks: one lock per name (re-entrant, so a subscriber may replace its own
// document) keeps a name's check-and-store and its recomputes in one order;
// mu_ guards the tables only and is never held while the stash is used or a
// subscriber runs. Order: name lock, then mu_.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "datachannel/slots.h"
#include "stash/manager.h"
#include "usersettings/settings.h"

namespace sharedblobs {

class Store : public datachannel::SharedDCHandler,
              public usersettings::SharedDocs,
              public std::enable_shared_from_this<Store> {
 public:
  using Subscriber = std::function<void(const std::string& body)>;

  // Registers the observer that recomputes a name when one of its versions
  // is stored or arrives. `host` is the origin of versions stored here.
  static std::shared_ptr<Store> New(std::shared_ptr<stash::Manager> mgr, std::string host);

  void Track(const std::string& name);
  // Recomputes every tracked name.
  void Bootstrap();
  // Appends fn to the name's subscribers and tracks the name; fn is not
  // called with the current body.
  void Subscribe(const std::string& name, Subscriber fn) override;

  // The active version ("" hash and body when none).
  Doc Get(const std::string& name) override;
  std::string Body(const std::string& name) override { return Get(name).body; }
  // The names with an active version, in no fixed order.
  std::vector<std::string> Names() override;
  // Stores body as the next version when base_hash is empty or the active
  // hash, tombstones the name's other versions and returns the new hash; the
  // subscribers have seen the new body when it returns. Of two replaces on
  // one base exactly one succeeds.
  base::Result<std::string> Replace(const std::string& name, const std::string& base_hash,
                                    const std::string& body) override;

 private:
  struct Entry {
    std::string hash;
    std::string body;
  };
  Store(std::shared_ptr<stash::Manager> mgr, std::string host);
  void Recompute(const std::string& name);
  std::shared_ptr<std::recursive_mutex> NameLock(const std::string& name);

  const std::shared_ptr<stash::Manager> mgr_;
  const std::string from_;
  std::shared_mutex mu_;
  std::map<std::string, Entry> blobs_;
  std::map<std::string, std::vector<Subscriber>> subs_;
  std::set<std::string> known_;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>> name_locks_;
};

}  // namespace sharedblobs
