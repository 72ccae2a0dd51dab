// Push notifications for the user's devices: a session waiting at a prompt,
// a tool call waiting for approval, a notice from `ring`, and a yes/no
// question from `ring -ask` that waits for a device's answer. Each push is
// one "push" envelope to the portal; the portal delivers it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/types.h"
#include "signaling/envelope.h"
#include "usersettings/settings.h"

namespace notify {

// Hands one envelope to the portal connection (signaling::Client::Send).
using SendFunc = std::function<base::Error(const signaling::Envelope&)>;
// Sends the current session list to every client.
using SessionListBroadcaster = std::function<void()>;

// The result of a notice or question while the user has muted pushes.
inline constexpr const char* kMuted = "muted";

class Notifier {
 public:
  // `mgr` finds sessions by key (may be null: no session is ever found);
  // `clock` drives the mute test, the tool file's age and the question's
  // time-out (nullptr: the real clock).
  static std::shared_ptr<Notifier> New(SendFunc send, std::shared_ptr<session::Manager> mgr, std::string host_name,
                                       base::Clock* clock = nullptr);

  // While no cache is set nothing is muted.
  void SetSettingsCache(std::shared_ptr<usersettings::Cache> cache);
  void SetSessionListBroadcaster(SessionListBroadcaster fn);

  // A session waits at a prompt (null: nothing). The same body is pushed
  // once per session until ResetDedup.
  void Notify(const session::SessionPtr& s, const session::PromptInfo* prompt);
  // The session's prompt went away: its next prompt is pushed again.
  void ResetDedup(uint16_t session_id);
  // A tool call waits for the user's decision; each id is pushed once.
  void NotifyApproval(const session::SessionPtr& s, const std::string& approval_id, const std::string& tool,
                      const std::string& description);
  // The portal delivered the decision for this approval.
  void ResolveApproval(const std::string& approval_id);

  // A notice: "" when pushed (or the body is empty), "muted" when muted, the
  // portal client's error when it could not be handed over.
  base::Result<std::string> NotifyAdhoc(const std::string& title, const std::string& body,
                                        const std::string& session_uuid);
  // A question: the device's answer, "" when nobody answered within
  // `timeout` or the asker went away (`hung_up` cancelled), "muted" at once
  // when muted, the portal client's error at once when it could not be sent.
  // The session with that key counts as asking while the question waits.
  base::Result<std::string> NotifyAsk(const std::string& title, const std::string& body,
                                      const std::string& session_uuid, base::Duration timeout,
                                      std::shared_ptr<base::CancelToken> hung_up = nullptr);
  // A device's answer; true when a waiting question took it. Never blocks.
  bool ResolveNotifyAsk(const std::string& notify_id, const std::string& answer);

  // "n-" and 16 lower-case hex digits.
  static std::string NewNotifyID();

 private:
  struct Ask;
  Notifier(SendFunc send, std::shared_ptr<session::Manager> mgr, std::string host_name, base::Clock& clock);

  bool Muted();
  std::string FormatBody(const session::PromptInfo& prompt, const std::string& session_uuid);
  session::SessionPtr FindSessionByUUID(const std::string& uuid) const;
  void Push(const signaling::PushPayload& p, base::Error* err = nullptr);
  // A notice's payload (steps shared by notices and questions).
  signaling::PushPayload AdhocPayload(const std::string& title, const std::string& body,
                                      const std::string& session_uuid);
  void EndAsk(const std::string& id, const std::string& session_uuid);

  const SendFunc send_;
  const std::shared_ptr<session::Manager> mgr_;
  const std::string host_name_;
  base::Clock& clock_;

  std::mutex settings_mu_;
  std::shared_ptr<usersettings::Cache> settings_;

  std::mutex mu_;  // guards the tables and the broadcaster; never held while calling out
  std::map<uint16_t, std::string> last_pushed_;
  std::set<std::string> pushed_approvals_;
  std::map<std::string, std::shared_ptr<Ask>> pending_ask_;
  SessionListBroadcaster broadcast_session_list_;
};

}  // namespace notify
