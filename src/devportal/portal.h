// The stand-in portal's state and rules, without any networking: hosts and
// test clients connect as peers, envelopes are routed by their "to" field with
// "from" filled in, hosts hear "host-list" whenever hosts come and go, and the
// HTTP endpoints (TURN credentials, pairing, the test API) are answered here.
// Everything received is recorded so that tests can assert on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace devportal {

// One connected WebSocket peer, as the portal sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(std::string text) = 0;  // never blocks
  virtual void Close() = 0;                 // drops the connection
};

struct TurnConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::optional<int64_t> ttl;
};

struct Options {
  // Host tokens accepted on /ws/host (Authorization: Bearer <token>). With no
  // token and no token file every host is let in.
  std::vector<std::string> tokens;
  std::string token_file;  // read at every upgrade; its trimmed text is a token
  base::Duration ping_interval = std::chrono::seconds(10);  // 0: no pings
  bool ping_on_connect = true;  // a ping right after a host's upgrade
  std::optional<TurnConfig> turn;
  std::string log_file;      // JSON lines of every record ("" for none)
  std::string portal_url;    // given to pairing replies as portalUrl ("" leaves it out)
  std::string github_token;  // token of the /auth/github stand-in ("" makes one)
  base::Clock* clock = nullptr;
  // Receives one readable line per push a host sends ("push from alpha: ...").
  std::function<void(const std::string& line)> on_push_line;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;  // for redirects
};

class Portal {
 public:
  explicit Portal(Options opts);
  ~Portal();

  // --- called by the network layer ---
  // Checks a host upgrade; returns an error text for a refusal (HTTP 401).
  std::optional<std::string> CheckHost(const std::string& authorization);
  // A peer that finished its upgrade; `addr` is "host:<name>" or "client:<id>".
  void Connected(const std::string& addr, std::shared_ptr<Peer> peer, const base::Json& details);
  void Disconnected(const std::string& addr, const Peer* peer);
  void Message(const std::string& addr, const std::string& text);
  void Refused(const std::string& path, const std::string& why, const std::string& authorization);
  HttpResponse Http(const HttpRequest& req);

  // --- the in-process test API (also reachable under /test/ over HTTP) ---
  // Every record so far (each has "seq" and "kind": "connect", "disconnect",
  // "refused", "message", "invalid", "undeliverable", "http").
  std::vector<base::Json> Records(int64_t since = 0);
  // Waits (really, up to `timeout`) for a record matching pred.
  std::optional<base::Json> WaitRecord(const std::function<bool(const base::Json&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Delivers an envelope (an object with "type", "to", "payload"...) as if
  // `from` had sent it ("" leaves "from" as given). False when "to" is absent.
  bool Inject(const base::Json& envelope, const std::string& from);
  // Sends raw text to a peer as it is (for malformed-message tests).
  bool SendRaw(const std::string& addr, const std::string& text);
  // Pushes received after `since` (records of kind "push": host, payload,
  // line), waiting (really, up to `wait`) for the first.
  std::vector<base::Json> Pushes(int64_t since, std::chrono::milliseconds wait);
  // Answers a question a host pushed: "notify-response" {notifyId, answer}
  // to the host that pushed it. An empty id answers the newest question not
  // yet answered. Returns the id answered, or nullopt.
  std::optional<std::string> AnswerQuestion(const std::string& notify_id, const std::string& answer);
  // Messages for "client:<id>" without a connected test client are kept here.
  std::vector<base::Json> TakeInbox(const std::string& client_id, std::chrono::milliseconds wait);
  std::vector<std::string> OnlineHosts();
  void DropPeer(const std::string& addr);
  // A silenced host gets nothing from the portal (no pings either).
  void Silence(const std::string& addr, bool silent);
  void SetPingInterval(base::Duration d);
  void SetTurn(std::optional<TurnConfig> turn);
  // Answers `path` (no query) with this status and body for the next `count`
  // requests (-1: until cleared with status 0).
  void Override(const std::string& path, int status, std::string body, int count = -1);
  // The document GET /models.json serves (the model overrides); "" answers 404.
  void SetModels(std::string document);
  // Pairing: a code that /api/pair/claim exchanges for `token`.
  void AddClaimCode(const std::string& code, const std::string& token);
  // Pairing: marks a code registered through /api/pair/init as claimed; the
  // next poll returns the token and the raw encryptedClientKey ("" for none).
  bool ClaimInitCode(const std::string& code, const std::string& token, const std::string& encrypted_client_key);
  // Codes registered through /api/pair/init: {code, name, pubkey, claimed}.
  std::vector<base::Json> InitCodes();
  void AcceptToken(const std::string& token);

 private:
  struct PeerEntry {
    std::shared_ptr<Peer> peer;
    bool silent = false;
  };
  struct InitCode {
    std::string name, poll_secret, pubkey;
    bool claimed = false;
    std::string token, encrypted_client_key;
  };

  void Record(base::Json rec);  // under mu_
  void SendTo(const std::string& addr, const std::string& text);  // under mu_
  void Route(base::Json env, const std::string& from);            // under mu_
  void BroadcastHostList();                                        // under mu_
  void RecordPush(const std::string& addr, const base::Json& env);  // under mu_
  void SchedulePing();
  void Ping();
  HttpResponse TestApi(const HttpRequest& req, const std::string& path, const std::map<std::string, std::string>& query);
  HttpResponse PairApi(const HttpRequest& req, const std::string& path, const std::map<std::string, std::string>& query);

  Options opts_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t seq_ = 0;
  std::vector<base::Json> records_;
  std::map<std::string, PeerEntry> peers_;
  std::vector<std::string> known_hosts_;  // in order of first connection
  std::map<std::string, std::vector<base::Json>> inbox_;
  std::map<std::string, std::string> questions_;  // notify id -> pushing host's address
  std::vector<std::string> open_questions_;       // not yet answered, oldest first
  std::vector<std::string> issued_tokens_;
  std::map<std::string, std::string> claim_codes_;
  std::map<std::string, InitCode> init_codes_;
  std::vector<std::string> init_order_;
  struct OverrideEntry {
    int status;
    std::string body;
    int count;
  };
  std::map<std::string, OverrideEntry> overrides_;
  std::string models_;  // guarded by mu_
  std::shared_ptr<base::Timer> ping_timer_;
  bool closing_ = false;
  FILE* log_ = nullptr;
};

}  // namespace devportal
