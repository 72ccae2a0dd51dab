#include "devportal/portal.h"

#include <algorithm>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"

namespace devportal {
namespace {

HttpResponse JsonReply(int status, const base::Json& body) { return HttpResponse{status, "application/json", base::Marshal(body), ""}; }
HttpResponse ErrorReply(int status, const std::string& msg) { return JsonReply(status, base::Json{{"error", msg}}); }

// Builds the prefix followed by 16 random bytes as hex, so "dev-" gives "dev-" plus 32 hex digits.
std::string NewToken(const char* prefix) { return std::string(prefix) + base::HexEncode(base::RandomBytes(16)); }

}  // namespace

Portal::Portal(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::Clock::Real()) {
  if (!opts_.log_file.empty()) log_ = std::fopen(opts_.log_file.c_str(), "a");
  if (opts_.github_token.empty()) opts_.github_token = NewToken("gh-");
  SchedulePing();
}

Portal::~Portal() {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a Ping already running sees it and does not re-arm the timer; the
    // timer is stopped only after the lock is released.
    closing_ = true;
    timer = ping_timer_;
  }
  if (timer) timer->Stop();
  if (log_) std::fclose(log_);
}

// Expects mu_ to be held; every caller in this file takes it first. Stamps seq and wall-clock
// milliseconds, then copies the caller's fields over them, appends the JSON line to the -log file,
// and wakes every waiter on changed_.
void Portal::Record(base::Json rec) {
  base::Json full = base::Json::object();
  full["seq"] = ++seq_;
  full["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
  for (auto& [k, v] : rec.items()) full[k] = v;
  if (log_) {
    std::string line = base::Marshal(full) + "\n";
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fflush(log_);
  }
  records_.push_back(std::move(full));
  changed_.notify_all();
}

// Returns nullopt when the Authorization header is accepted, else the reason for refusing it. The
// token file is read outside the lock and again on every call, so editing it changes which hosts
// may connect without a restart.
std::optional<std::string> Portal::CheckHost(const std::string& authorization) {
  std::vector<std::string> accepted = opts_.tokens;
  bool required = !opts_.tokens.empty() || !opts_.token_file.empty();
  if (!opts_.token_file.empty()) {
    auto text = base::ReadFile(opts_.token_file);
    if (text.ok() && !base::TrimSpace(*text).empty()) accepted.emplace_back(base::TrimSpace(*text));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Neither -token nor -token-file given: every host is let in, even without a header and whatever
  // tokens pairing has issued.
  if (!required) return std::nullopt;
  accepted.insert(accepted.end(), issued_tokens_.begin(), issued_tokens_.end());
  // "Bearer abc" gives the token "abc"; the scheme must match exactly, including case and the
  // single space.
  if (!base::HasPrefix(authorization, "Bearer ")) return "missing bearer token";
  std::string token = authorization.substr(7);
  // Empty entries are skipped, so a "Bearer " header carrying an empty token never matches a blank
  // configured token.
  for (const auto& t : accepted) {
    if (!t.empty() && t == token) return std::nullopt;
  }
  return "invalid token";
}

// A second connection on the same address replaces the first; the new entry always starts
// unsilenced, so a silence set on the old connection is lost.
void Portal::Connected(const std::string& addr, std::shared_ptr<Peer> peer, const base::Json& details) {
  std::shared_ptr<Peer> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = peers_.find(addr); it != peers_.end()) old = it->second.peer;
    peers_[addr] = PeerEntry{peer, false};
    base::Json rec{{"kind", "connect"}, {"peer", addr}};
    for (auto& [k, v] : details.items()) rec[k] = v;
    Record(rec);
    if (base::HasPrefix(addr, "host:")) {
      std::string name = addr.substr(5);
      // Host names are never removed, so the host list keeps reporting hosts that went away, with
      // online false.
      if (std::find(known_hosts_.begin(), known_hosts_.end(), name) == known_hosts_.end()) known_hosts_.push_back(name);
      BroadcastHostList();
      if (opts_.ping_on_connect) peer->Send("{\"type\":\"ping\"}");
    } else if (base::HasPrefix(addr, "client:")) {
      // Messages kept while the client was away go out now.
      auto it = inbox_.find(addr.substr(7));
      if (it != inbox_.end()) {
        for (auto& env : it->second) peer->Send(base::Marshal(env));
        inbox_.erase(it);
      }
    }
  }
  // Closed outside the lock. Disconnected for the old peer then finds a different peer pointer
  // under the address and leaves the replacement in place.
  if (old) old->Close();
}

void Portal::Disconnected(const std::string& addr, const Peer* peer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(addr);
  // Only the connection currently registered under the address may remove it, so a late close of a
  // replaced connection is ignored.
  if (it == peers_.end() || it->second.peer.get() != peer) return;  // replaced meanwhile
  peers_.erase(it);
  Record(base::Json{{"kind", "disconnect"}, {"peer", addr}});
  if (base::HasPrefix(addr, "host:")) BroadcastHostList();
}

void Portal::Refused(const std::string& path, const std::string& why, const std::string& authorization) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(base::Json{{"kind", "refused"}, {"path", path}, {"error", why}, {"authorization", authorization}});
}

// Text that is not a JSON object with a string "type" is logged as invalid and never routed.
void Portal::Message(const std::string& addr, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok() || !parsed->is_object() || !(*parsed)["type"].is_string()) {
    // Stores at most the first 4096 bytes, made valid UTF-8 for the JSON log, together with the
    // full size.
    Record(base::Json{{"kind", "invalid"}, {"peer", addr}, {"text", base::ValidUTF8(text.substr(0, 4096))},
                      {"size", text.size()}});
    return;
  }
  Record(base::Json{{"kind", "message"}, {"peer", addr}, {"type", (*parsed)["type"]}, {"envelope", *parsed},
                    {"size", text.size()}});
  // Pushes from clients are routed like any other envelope but are not logged as push records.
  if ((*parsed)["type"] == "push" && base::HasPrefix(addr, "host:")) RecordPush(addr, *parsed);
  Route(std::move(*parsed), addr);
}

// Builds the one readable line for a host's push, for example push from h1: title="Build"
// body="done" id=n-1 ask yesKey="y". It also records which host asked, so that AnswerQuestion can
// reply to it.
void Portal::RecordPush(const std::string& addr, const base::Json& env) {
  base::Json payload = env.contains("payload") && env["payload"].is_object() ? env["payload"] : base::Json::object();
  std::string line = "push from " + addr.substr(5) + ": title=" + base::Quote(base::GetString(payload, "title")) +
                     " body=" + base::Quote(base::GetString(payload, "body"));
  std::string id = base::GetString(payload, "notifyId");
  if (!id.empty()) line += " id=" + id;
  // Only a question that also carries a notifyId can be answered; one without an id is still
  // marked " ask" in the line.
  if (base::GetBool(payload, "notifyAsk")) {
    line += " ask";
    if (!id.empty()) {
      questions_[id] = addr;
      open_questions_.push_back(id);
    }
  }
  for (const char* k : {"yesKey", "noKey", "approvalId", "stashHash", "stashName"}) {
    std::string v = base::GetString(payload, k);
    if (!v.empty()) line += std::string(" ") + k + "=" + base::Quote(v);
  }
  Record(base::Json{{"kind", "push"}, {"host", addr.substr(5)}, {"payload", payload}, {"line", line}});
  if (opts_.on_push_line) opts_.on_push_line(line);
}

// Returns the push records numbered after since as soon as there is at least one. Otherwise it
// waits up to wait, with wake-ups from changed_, and may return empty; a wait of 0 checks once.
std::vector<base::Json> Portal::Pushes(int64_t since, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  auto collect = [&] {
    std::vector<base::Json> out;
    for (const auto& r : records_) {
      if (r["seq"].get<int64_t>() > since && r["kind"] == "push") out.push_back(r);
    }
    return out;
  };
  std::vector<base::Json> out;
  changed_.wait_for(lock, wait, [&] { return !(out = collect()).empty(); });
  return out;
}

// With an empty notify_id, answers the newest open question. Returns the id answered, or nullopt
// when there is nothing to answer.
std::optional<std::string> Portal::AnswerQuestion(const std::string& notify_id, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = notify_id;
  if (id.empty() && !open_questions_.empty()) id = open_questions_.back();
  auto it = questions_.find(id);
  if (id.empty() || it == questions_.end()) return std::nullopt;
  // Drops every copy of the id from the open list, but questions_ keeps it, so naming the same
  // notifyId again sends another answer.
  open_questions_.erase(std::remove(open_questions_.begin(), open_questions_.end(), id), open_questions_.end());
  base::Json env{{"type", "notify-response"},
                 {"to", it->second},
                 {"payload", base::Json{{"notifyId", id}, {"answer", answer}}}};
  Record(base::Json{{"kind", "injected"}, {"from", ""}, {"envelope", env}});
  // With an empty sender, Route adds no "from" field because this envelope has none.
  Route(env, "");
  return id;
}

// Expects mu_ held. Rewrites the envelope with type, from and to, plus every other field
// unchanged. A non-empty from (the sender's address) overrides any "from" in the envelope; an
// empty one keeps the envelope's own.
void Portal::Route(base::Json env, const std::string& from) {
  std::string to = base::GetString(env, "to");
  // Dropped without a record; the message record was already written by the caller.
  if (to.empty()) return;  // for the portal itself (pong, host-caps, push, usage-data)
  base::Json out = base::Json::object();
  out["type"] = env["type"];
  if (!from.empty()) {
    out["from"] = from;
  } else if (env.contains("from")) {
    out["from"] = env["from"];
  }
  out["to"] = to;
  for (auto& [k, v] : env.items()) {
    if (k != "type" && k != "from" && k != "to") out[k] = v;
  }
  auto it = peers_.find(to);
  if (it != peers_.end()) {
    // A silenced peer's messages are discarded with no undeliverable record.
    if (!it->second.silent) it->second.peer->Send(base::Marshal(out));
    return;
  }
  // Offline clients get their messages later: Connected flushes the inbox on reconnect, or
  // TakeInbox collects it.
  if (base::HasPrefix(to, "client:")) {
    inbox_[to.substr(7)].push_back(out);
    changed_.notify_all();
    return;
  }
  // Only offline hosts and unknown address kinds end up here.
  Record(base::Json{{"kind", "undeliverable"}, {"to", to}, {"envelope", out}});
}

// Expects mu_ held. Sends every host that is connected and not silenced the full list of known
// hosts, each marked online when "host:<name>" is present in peers_.
void Portal::BroadcastHostList() {
  base::Json hosts = base::Json::array();
  for (const auto& name : known_hosts_) {
    hosts.push_back(base::Json{{"name", name}, {"online", peers_.count("host:" + name) > 0}});
  }
  std::string text = base::Marshal(base::Json{{"type", "host-list"}, {"payload", base::Json{{"hosts", hosts}}}});
  for (auto& [addr, entry] : peers_) {
    if (base::HasPrefix(addr, "host:") && !entry.silent) entry.peer->Send(text);
  }
}

// Arms one one-shot timer; Ping re-arms it after each round. An interval of zero or less, or a
// closing portal, stops the chain.
void Portal::SchedulePing() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ || opts_.ping_interval <= base::Duration::zero()) return;
  ping_timer_ = clock_.AfterFunc(opts_.ping_interval, [this] { Ping(); });
}

void Portal::Ping() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    for (auto& [addr, entry] : peers_) {
      if (base::HasPrefix(addr, "host:") && !entry.silent) entry.peer->Send("{\"type\":\"ping\"}");
    }
  }
  // Called after the lock is released, because SchedulePing takes mu_ itself.
  SchedulePing();
}

// Replaces the pending timer: the old one is stopped outside the lock, then a new one is armed
// with the new interval. A value of 0 stops the pings.
void Portal::SetPingInterval(base::Duration d) {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opts_.ping_interval = d;
    timer = ping_timer_;
    ping_timer_.reset();
  }
  if (timer) timer->Stop();
  SchedulePing();
}

std::vector<base::Json> Portal::Records(int64_t since) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<base::Json> out;
  for (const auto& r : records_) {
    if (r["seq"].get<int64_t>() > since) out.push_back(r);
  }
  return out;
}

// Returns the first record, oldest first, that satisfies pred, or nullopt after timeout. checked
// persists across wake-ups, so each record is tested only once; this works because records_ is
// only ever appended to.
std::optional<base::Json> Portal::WaitRecord(const std::function<bool(const base::Json&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  std::optional<base::Json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < records_.size(); ++checked) {
      if (pred(records_[checked])) {
        found = records_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Refuses a non-object or one without "to", which Route would otherwise drop without a trace.
// Otherwise logs it as injected, then routes it as though `from` had sent it.
bool Portal::Inject(const base::Json& envelope, const std::string& from) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!envelope.is_object() || base::GetString(envelope, "to").empty()) return false;
  Record(base::Json{{"kind", "injected"}, {"from", from}, {"envelope", envelope}});
  Route(envelope, from);
  return true;
}

// Ignores the silence flag and sends the text unparsed, so a test can push a malformed frame to a
// peer.
bool Portal::SendRaw(const std::string& addr, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(addr);
  if (it == peers_.end()) return false;
  it->second.peer->Send(text);
  return true;
}

// Waits up to wait for the client's inbox to fill, then takes all of it. operator[] creates an
// empty entry, which the erase below removes again, so an empty result leaves nothing behind.
std::vector<base::Json> Portal::TakeInbox(const std::string& client_id, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, wait, [&] { return !inbox_[client_id].empty(); });
  std::vector<base::Json> out = std::move(inbox_[client_id]);
  inbox_.erase(client_id);
  return out;
}

std::vector<std::string> Portal::OnlineHosts() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [addr, entry] : peers_) {
    if (base::HasPrefix(addr, "host:")) out.push_back(addr.substr(5));
  }
  return out;
}

// Only closes the connection; the entry and its disconnect record appear once Disconnected is
// called for that peer.
void Portal::DropPeer(const std::string& addr) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(addr);
    if (it != peers_.end()) peer = it->second.peer;
  }
  if (peer) peer->Close();
}

// Does nothing for an address that is not connected, and the flag lasts only until that address
// reconnects.
void Portal::Silence(const std::string& addr, bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = peers_.find(addr); it != peers_.end()) it->second.silent = silent;
}

void Portal::SetTurn(std::optional<TurnConfig> turn) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.turn = std::move(turn);
}

void Portal::SetModels(std::string document) {
  std::lock_guard<std::mutex> lock(mu_);
  models_ = std::move(document);
}

// A status of 0 clears the override for the path. A count above 0 answers that many requests, for
// example count 2 gives two overridden replies and then normal handling. A count of -1, or 0 with
// a non-zero status, never runs out.
void Portal::Override(const std::string& path, int status, std::string body, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status == 0) {
    overrides_.erase(path);
    return;
  }
  overrides_[path] = OverrideEntry{status, std::move(body), count};
}

void Portal::AddClaimCode(const std::string& code, const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  claim_codes_[code] = token;
}

// Marks a code from /api/pair/init as claimed so that its next poll returns the token. Claiming it
// again replaces the token, but the earlier token stays accepted.
bool Portal::ClaimInitCode(const std::string& code, const std::string& token, const std::string& encrypted_client_key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = init_codes_.find(code);
  if (it == init_codes_.end()) return false;
  it->second.claimed = true;
  it->second.token = token.empty() ? NewToken("dev-") : token;
  it->second.encrypted_client_key = encrypted_client_key;
  // Adds the token to the accepted host tokens, though CheckHost ignores it when no -token or
  // -token-file is set.
  issued_tokens_.push_back(it->second.token);
  Record(base::Json{{"kind", "claimed"}, {"code", code}});
  return true;
}

// Lists the codes in the order they were registered; /test/pair/claim counts on this order to find
// the newest one.
std::vector<base::Json> Portal::InitCodes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<base::Json> out;
  for (const auto& code : init_order_) {
    const auto& c = init_codes_[code];
    out.push_back(base::Json{{"code", code}, {"name", c.name}, {"pubkey", c.pubkey}, {"claimed", c.claimed}});
  }
  return out;
}

void Portal::AcceptToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  issued_tokens_.push_back(token);
}

// Splits off the query string, logs the request, and applies any override before the real
// handlers; /test/ paths skip both the log and the overrides.
HttpResponse Portal::Http(const HttpRequest& req) {
  std::string path = req.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  auto params = base::ParseQuery(query);
  if (base::HasPrefix(path, "/test/")) return TestApi(req, path, params);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record(base::Json{{"kind", "http"}, {"method", req.method}, {"path", path}, {"query", params},
                      {"body", base::ValidUTF8(req.body.substr(0, 65536))}, {"authorization", req.authorization}});
    // An override also takes precedence over /health and the pairing endpoints, and its reply is
    // always labelled application/json.
    auto it = overrides_.find(path);
    if (it != overrides_.end()) {
      HttpResponse r{it->second.status, "application/json", it->second.body, ""};
      if (it->second.count > 0 && --it->second.count == 0) overrides_.erase(it);
      return r;
    }
  }
  if (path == "/api/turn-credentials") {
    std::lock_guard<std::mutex> lock(mu_);
    if (!opts_.turn) return ErrorReply(404, "turn not configured");
    base::Json j{{"urls", opts_.turn->urls}, {"username", opts_.turn->username}, {"credential", opts_.turn->credential}};
    // The ttl field is included only when one was configured.
    if (opts_.turn->ttl) j["ttl"] = *opts_.turn->ttl;
    return JsonReply(200, j);
  }
  if (base::HasPrefix(path, "/api/pair/") || path == "/auth/github") return PairApi(req, path, params);
  if (path == "/health") return HttpResponse{200, "text/plain", "ok\n", ""};
  if (path == "/models.json" && req.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    if (models_.empty()) return ErrorReply(404, "no model overrides");
    return HttpResponse{200, "application/json", models_, ""};
  }
  return ErrorReply(404, "not found");
}

HttpResponse Portal::PairApi(const HttpRequest& req, const std::string& path, const std::map<std::string, std::string>& query) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path == "/auth/github") {
    auto port = query.find("host_port");
    if (port == query.end() || port->second.empty()) return ErrorReply(400, "missing host_port");
    // The GitHub token becomes a valid host token each time this endpoint is hit, so an OAuth
    // round trip lets the host connect.
    issued_tokens_.push_back(opts_.github_token);
    HttpResponse r{302, "text/plain", "", ""};
    r.location = "http://127.0.0.1:" + port->second + "/oauth/callback?token=" + base::QueryEscape(opts_.github_token);
    return r;
  }
  base::Json body = base::Json::object();
  // Any POST here, including to an unknown path, must carry a JSON object body, or it gets 400
  // before routing.
  if (req.method == "POST") {
    auto parsed = base::ParseJSON(req.body);
    if (!parsed.ok() || !parsed->is_object()) return ErrorReply(400, "invalid JSON body");
    body = *parsed;
  }
  if (path == "/api/pair/claim" && req.method == "POST") {
    std::string code = base::GetString(body, "code");
    if (code.empty()) return ErrorReply(400, "missing code");
    auto it = claim_codes_.find(code);
    if (it == claim_codes_.end()) return ErrorReply(404, "invalid or expired code");
    std::string token = it->second;
    // Removed before replying, so a second claim of the same code gets 404.
    claim_codes_.erase(it);
    issued_tokens_.push_back(token);
    base::Json reply{{"token", token}};
    if (!opts_.portal_url.empty()) reply["portalUrl"] = opts_.portal_url;
    return JsonReply(200, reply);
  }
  if (path == "/api/pair/init" && req.method == "POST") {
    std::string code = base::GetString(body, "code"), secret = base::GetString(body, "pollSecret");
    if (code.empty() || secret.empty()) return ErrorReply(400, "missing code or pollSecret");
    if (init_codes_.count(code)) return ErrorReply(409, "code already registered");
    InitCode entry;
    entry.name = base::GetString(body, "name");
    entry.poll_secret = secret;
    entry.pubkey = base::GetString(body, "pubkey");
    init_codes_[code] = entry;
    init_order_.push_back(code);
    // Wakes anyone waiting on changed_, such as WaitRecord, even though no record was added.
    changed_.notify_all();
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/api/pair/init/poll" && req.method == "GET") {
    auto code = query.count("code") ? query.at("code") : "";
    auto it = init_codes_.find(code);
    // An unknown code is reported before the secret is checked.
    if (it == init_codes_.end()) return ErrorReply(404, "unknown code");
    if (!query.count("secret") || query.at("secret") != it->second.poll_secret) return ErrorReply(403, "bad secret");
    if (!it->second.claimed) return JsonReply(200, base::Json{{"claimed", false}});
    // Built by hand so that encryptedClientKey, which is stored as JSON text, goes out as raw JSON
    // and not as a quoted string.
    std::string reply = "{\"claimed\":true,\"token\":" + base::Marshal(base::Json(it->second.token));
    if (!opts_.portal_url.empty()) reply += ",\"portalUrl\":" + base::Marshal(base::Json(opts_.portal_url));
    if (!it->second.encrypted_client_key.empty()) reply += ",\"encryptedClientKey\":" + it->second.encrypted_client_key;
    reply += "}";
    return HttpResponse{200, "application/json", reply, ""};
  }
  // Also the answer for any other path under /api/pair/, not only a wrong method.
  return ErrorReply(405, "method not allowed");
}

// The read-only endpoints answer any method. Everything after the POST check needs POST, and an
// empty POST body counts as {}.
HttpResponse Portal::TestApi(const HttpRequest& req, const std::string& path, const std::map<std::string, std::string>& query) {
  base::Json body = base::Json::object();
  if (req.method == "POST" && !req.body.empty()) {
    auto parsed = base::ParseJSON(req.body);
    if (!parsed.ok() || !parsed->is_object()) return ErrorReply(400, "invalid JSON body");
    body = *parsed;
  }
  auto q = [&](const char* k) { return query.count(k) ? query.at(k) : std::string(); };
  // A missing or unparsable value falls back to def, so wait=abc means no wait.
  auto ms = [&](const char* k, int64_t def) {
    auto v = base::ParseInt(q(k));
    return std::chrono::milliseconds(v.ok() ? *v : def);
  };
  if (path == "/test/records") {
    auto since = base::ParseInt(q("since"));
    base::Json out = base::Json::array();
    for (auto& r : Records(since.ok() ? *since : 0)) out.push_back(r);
    return JsonReply(200, out);
  }
  if (path == "/test/hosts") return JsonReply(200, base::Json(OnlineHosts()));
  if (path == "/test/inbox") {
    std::string id = q("client");
    if (id.empty()) return ErrorReply(400, "missing client");
    base::Json out = base::Json::array();
    for (auto& e : TakeInbox(id, ms("wait", 0))) out.push_back(e);
    return JsonReply(200, out);
  }
  if (path == "/test/pair/pending") return JsonReply(200, base::Json(InitCodes()));
  if (path == "/test/pushes") {
    auto since = base::ParseInt(q("since"));
    base::Json out = base::Json::array();
    for (auto& r : Pushes(since.ok() ? *since : 0, ms("wait", 0))) out.push_back(r);
    return JsonReply(200, out);
  }
  if (req.method != "POST") return ErrorReply(405, "use POST");
  if (path == "/test/send") {
    // Accepts either {from, envelope} or a bare envelope; `from` falls back to the envelope's own
    // "from".
    base::Json env = body.contains("envelope") ? body["envelope"] : body;
    std::string from = base::GetString(body, "from", base::GetString(env, "from"));
    if (!Inject(env, from)) return ErrorReply(400, "envelope needs \"to\"");
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/answer") {
    auto id = AnswerQuestion(base::GetString(body, "notifyId"), base::GetString(body, "answer"));
    if (!id) return ErrorReply(404, "no such question");
    return JsonReply(200, base::Json{{"ok", true}, {"notifyId", *id}});
  }
  if (path == "/test/raw") {
    if (!SendRaw(base::GetString(body, "to"), base::GetString(body, "text"))) return ErrorReply(404, "no such peer");
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/drop") {
    DropPeer(base::GetString(body, "peer"));
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/silence") {
    Silence(base::GetString(body, "peer"), base::GetBool(body, "silent", true));
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/ping-interval") {
    SetPingInterval(std::chrono::milliseconds(base::GetInt(body, "ms", 10000)));
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/turn") {
    // An empty or missing body switches TURN off, which makes /api/turn-credentials answer 404.
    if (body.empty()) {
      SetTurn(std::nullopt);
    } else {
      TurnConfig t;
      if (body.contains("urls") && body["urls"].is_array()) {
        for (auto& u : body["urls"]) {
          if (u.is_string()) t.urls.push_back(u.get<std::string>());
        }
      }
      t.username = base::GetString(body, "username");
      t.credential = base::GetString(body, "credential");
      if (body.contains("ttl") && body["ttl"].is_number_integer()) t.ttl = body["ttl"].get<int64_t>();
      SetTurn(t);
    }
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/models") {
    SetModels(body.contains("document") ? base::Marshal(body["document"]) : std::string());
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/override") {
    // A body that is not a string is sent as its JSON text, and a missing count means always.
    Override(base::GetString(body, "path"), static_cast<int>(base::GetInt(body, "status")),
             body.contains("body") && !body["body"].is_string() ? base::Marshal(body["body"]) : base::GetString(body, "body"),
             static_cast<int>(base::GetInt(body, "count", -1)));
    return JsonReply(200, base::Json{{"ok", true}});
  }
  if (path == "/test/pair/code") {
    std::string token = base::GetString(body, "token");
    if (token.empty()) token = NewToken("dev-");
    AddClaimCode(base::GetString(body, "code"), token);
    return JsonReply(200, base::Json{{"ok", true}, {"token", token}});
  }
  if (path == "/test/pair/claim") {
    std::string code = base::GetString(body, "code");
    // With no code given, picks the newest unclaimed one. If there is none, code stays empty and
    // ClaimInitCode fails with 404.
    if (code.empty()) {
      auto codes = InitCodes();
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        if (!(*it)["claimed"].get<bool>()) {
          code = (*it)["code"].get<std::string>();
          break;
        }
      }
    }
    std::string key;
    // Stored as raw JSON text so that the poll reply can embed it unchanged.
    if (body.contains("encryptedClientKey")) key = base::MarshalRaw(body["encryptedClientKey"]);
    std::string token = base::GetString(body, "token");
    if (token.empty()) token = NewToken("dev-");
    // The token is generated here and not left to ClaimInitCode, so the reply can report it.
    if (!ClaimInitCode(code, token, key)) return ErrorReply(404, "unknown code");
    return JsonReply(200, base::Json{{"ok", true}, {"code", code}, {"token", token}});
  }
  if (path == "/test/accept-token") {
    AcceptToken(base::GetString(body, "token"));
    return JsonReply(200, base::Json{{"ok", true}});
  }
  return ErrorReply(404, "not found");
}

}  // namespace devportal
