/*
 * Serves the loopback pairing page and its JSON API. Start builds a LoopbackServer whose handler
 * holds only a weak_ptr to the shared State, then Route checks Host and Origin and dispatches. A
 * pair start registers a fresh code with the portal, renders its QR, makes it the active pairing
 * under mu, and launches one AutoPollPair thread that polls the portal every second for up to ten
 * minutes, while the status route polls on request. Whichever sees the claim first saves the token
 * and calls onPaired; activeDone then stops the rest. Close stops the listener, wakes the pollers
 * and waits until none remain.
 */
#include "localui/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "localui/page.h"
#include "localui/qr.h"
#include "localui/threaddump.h"
#include "pairing/http_server.h"
#include "pairing/pair.h"

namespace localui {

using std::chrono::milliseconds;
using pairing::HttpReply;
using pairing::HttpRequest;

namespace {
// Portal timeout for registering a code.
constexpr milliseconds kInitTimeout{15000};
// Portal timeout for one poll made by the status route.
constexpr milliseconds kStatusPollTimeout{15000};
// Portal timeout for one poll made by a background poller.
constexpr milliseconds kAutoPollTimeout{10000};
constexpr auto kAutoPollEvery = std::chrono::seconds(1);
constexpr auto kAutoPollFor = std::chrono::minutes(10);
}  // namespace

// Shared by the Server, the HTTP handler (weakly) and each poller thread (strongly), so a running
// poller keeps the state alive.
struct Server::State {
  std::optional<e2e::PrivateKey> e2eKey;
  std::string hostName;
  std::string portalBase;
  std::string dataDir;
  OnPairedFunc onPaired;
  base::Clock* clock = &base::Clock::Real();

  // activeCode, activeSecret and activeDone describe the latest started pairing; a new start
  // overwrites them.
  std::mutex mu;  // guards the active pairing only
  std::string activeCode;
  std::string activeSecret;
  bool activeDone = false;

  std::unique_ptr<pairing::LoopbackServer> http;
  // Route compares the Host header against this value.
  std::atomic<int> port{0};  // set once Listen has returned, read by the connections' threads

  // Pollers: counted so Close can wait for them; stop ends their sleeps.
  base::CancelToken stop;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopped = false;
  std::mutex pollers_mu;
  std::condition_variable pollers_cv;
  // Raised before a poller is launched and lowered as its last step; Close waits for zero.
  int pollers = 0;
  base::TaskGroup poll_threads{"pair-poll"};
};

namespace {

using State = Server::State;

// API answers, errors included, use HTTP 200 with a JSON body; failures go in the "error" field.
HttpReply JSONReply(const base::Json& value) {
  return pairing::MakeReply(200, "application/json", base::Marshal(value) + "\n");
}

HttpReply ErrorReply(const std::string& text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return JSONReply(j);
}

HttpReply PlainError(int status, const std::string& text) {
  return pairing::MakeReply(status, "text/plain; charset=utf-8", text + "\n");
}

// Host must name the loopback address we serve; a present Origin must be
// that same origin.
bool Addressed(const HttpRequest& req, int port) {
  const std::string p = ":" + std::to_string(port);
  const std::string host = base::ToLower(req.host);
  if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
  if (req.has_origin && base::ToLower(req.origin) != "http://" + host) return false;
  return true;
}

// Sleeps one poll interval; false once the server is closing. The real
// clock gets a plain wait; injected clocks (tests) the cancellable sleep.
bool PollTick(State& st) {
  // stop_cv is notified by Close after setting stopped, so the wait returns true early on closing
  // and the negation yields false.
  if (st.clock == &base::Clock::Real()) {
    std::unique_lock<std::mutex> lock(st.stop_mu);
    return !st.stop_cv.wait_for(lock, kAutoPollEvery, [&] { return st.stopped; });
  }
  return st.clock->SleepFor(kAutoPollEvery, &st.stop) && !st.stop.Cancelled();
}

// Runs on a poll_threads task; each started pairing gets its own poller with its own code and
// secret.
void AutoPollPair(std::shared_ptr<State> st, std::string code, std::string secret) {
  try {
    const auto deadline = st->clock->Now() + kAutoPollFor;
    while (st->clock->Now() < deadline) {
      if (!PollTick(*st)) break;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        // Ends once the pairing was completed elsewhere or a newer start replaced it (activeCode
        // changed).
        if (st->activeDone || st->activeCode != code) break;
      }
      auto poll = pairing::PollCode(st->portalBase, code, secret, kAutoPollTimeout);
      // Portal errors and unclaimed replies just wait for the next tick.
      if (!poll || !poll->claimed || poll->token.empty()) continue;
      // Without a data directory the token is not saved, only handed to onPaired.
      if (!st->dataDir.empty()) {
        if (auto err = pairing::SaveToken(st->dataDir, poll->token)) {
          QV_LOG("localui: autopoll save token failed: {}", err.message());
          break;
        }
        QV_LOG("localui: autopoll token saved to {}", pairing::TokenPath(st->dataDir));
      }
      // Called without mu held; the status route may deliver the same token too.
      if (st->onPaired) st->onPaired(poll->token);
      std::lock_guard<std::mutex> lock(st->mu);
      st->activeDone = true;
      break;
    }
  } catch (const std::exception& e) {
    // The exception is logged and the counter below is still lowered, so Close does not wait
    // forever.
    QV_LOG("PANIC in localui autopoll: {}", e.what());
  }
  std::lock_guard<std::mutex> lock(st->pollers_mu);
  --st->pollers;
  st->pollers_cv.notify_all();
}

HttpReply HandlePairStart(const std::shared_ptr<State>& st, const HttpRequest& req) {
  if (req.method != "POST") return PlainError(405, "method not allowed");
  if (!st->e2eKey) return ErrorReply("E2E key not available");
  auto code = pairing::MakePairCode();
  if (!code) return ErrorReply("Failed to generate code");
  const std::string pub = e2e::PublicKeyBase64(*st->e2eKey);
  const std::string pair_string = *code + ":" + pub;
  auto secret = pairing::MakePollSecret();
  if (!secret) return ErrorReply("Failed to generate secret");

  // The code is registered with the portal before it is shown; any non-200 answer fails the start.
  auto status = pairing::RegisterCode(st->portalBase, *code, st->hostName, *secret, pub, kInitTimeout);
  if (!status) return ErrorReply("Portal unreachable: " + status.error().message());
  if (*status != 200) return ErrorReply(fmt::format("Portal error (HTTP {})", *status));

  auto png = QRCodePNG(pair_string, 256);
  if (!png) return ErrorReply("QR generation failed");

  {
    // Replacing the active pairing makes an older poller exit at its next tick.
    std::lock_guard<std::mutex> lock(st->mu);
    st->activeCode = *code;
    st->activeSecret = *secret;
    st->activeDone = false;
  }
  {
    // Counted before Go, so a Close running meanwhile cannot miss a poller being launched.
    std::lock_guard<std::mutex> lock(st->pollers_mu);
    ++st->pollers;
  }
  // Go returns false once the group is closing; the count is taken back.
  if (!st->poll_threads.Go([st, code = *code, secret = *secret] { AutoPollPair(st, code, secret); })) {
    std::lock_guard<std::mutex> lock(st->pollers_mu);  // closing: no poller
    --st->pollers;
    st->pollers_cv.notify_all();
  }

  base::Json j = base::Json::object();
  j["code"] = *code;
  j["hostName"] = st->hostName;
  j["pairString"] = pair_string;
  // The QR image travels inline as a base64 data URL.
  j["qr"] = "data:image/png;base64," + base::Base64Encode(*png);
  return JSONReply(j);
}

HttpReply HandlePairStatus(const std::shared_ptr<State>& st, const HttpRequest& req) {
  auto it = req.query.find("code");
  if (it == req.query.end() || it->second.empty()) return ErrorReply("missing code");
  std::string secret;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->activeDone) {
      base::Json j = base::Json::object();
      j["claimed"] = true;
      return JSONReply(j);
    }
    // The secret is the active pairing's, used with whatever code the query names.
    secret = st->activeSecret;
  }
  base::Json reply = base::Json::object();
  auto poll = pairing::PollCode(st->portalBase, it->second, secret, kStatusPollTimeout);
  // A failed portal poll is answered as unclaimed, not as an error.
  if (!poll) {
    reply["claimed"] = false;
    return JSONReply(reply);
  }
  if (poll->claimed && !poll->token.empty()) {
    if (auto err = pairing::SaveToken(st->dataDir, poll->token)) {
      // Not paired until the token is on disk: the daemon would otherwise
      // lose it at its next start.
      QV_LOG("localui: save token failed: {}", err.message());
      reply["claimed"] = false;
      reply["error"] = "save token: " + err.message();
      return JSONReply(reply);
    }
    QV_LOG("localui: token saved to {}", pairing::TokenPath(st->dataDir));
    if (st->onPaired) st->onPaired(poll->token);
    std::lock_guard<std::mutex> lock(st->mu);
    st->activeDone = true;
  }
  reply["claimed"] = poll->claimed;
  return JSONReply(reply);
}

// The Host/Origin check comes first for every path, the page included; unknown paths get the page.
HttpReply Route(const std::shared_ptr<State>& st, const HttpRequest& req) {
  if (!Addressed(req, st->port)) return PlainError(403, "forbidden");
  if (req.path == "/api/pair/start") return HandlePairStart(st, req);
  if (req.path == "/api/pair/status") return HandlePairStatus(st, req);
  if (req.path == "/debug/threads") return pairing::MakeReply(200, "text/plain; charset=utf-8", DumpAllThreads());
  return pairing::MakeReply(200, "text/html; charset=utf-8", std::string(PairingPageHTML()));
}

}  // namespace

Server::Server(std::optional<e2e::PrivateKey> e2e_key, std::string host_name, std::string portal_base,
               std::string data_dir, OnPairedFunc on_paired)
    : state_(std::make_shared<State>()) {
  state_->e2eKey = std::move(e2e_key);
  state_->hostName = std::move(host_name);
  state_->portalBase = std::move(portal_base);
  state_->dataDir = std::move(data_dir);
  state_->onPaired = std::move(on_paired);
}

Server::~Server() { Close(); }

void Server::SetClock(base::Clock* clock) { state_->clock = clock; }

int Server::port() const { return state_->port; }

base::Result<int> Server::Start() {
  // Weak, so the listener's handler answers 503 instead of keeping the state alive.
  std::weak_ptr<State> weak = state_;
  state_->http = std::make_unique<pairing::LoopbackServer>([weak](const HttpRequest& req) {
    auto st = weak.lock();
    if (!st) return PlainError(503, "shutting down");
    return Route(st, req);
  });
  // Port 0 asks for any free port.
  auto port = state_->http->Listen(0);
  if (!port) {
    state_->http.reset();
    return port.error();
  }
  state_->port = *port;
  QV_LOG("localui: listening on http://127.0.0.1:{}", *port);
  // Failures creating the directory or the port file are ignored; Start still succeeds.
  if (!state_->dataDir.empty()) {
    (void)base::MakeDirs(state_->dataDir, 0700);
    (void)base::WriteFileAtomic(base::JoinPath(state_->dataDir, "localui.port"), fmt::format("{}\n", *port), 0644);
  }
  return *port;
}

// Order matters: the listener stops first so no new start launches a poller, then both wake paths
// are tripped (stop_cv for the real clock, the token for injected ones), then Close waits for
// every poller before closing the task group.
void Server::Close() {
  if (state_->http) state_->http->Close();
  {
    std::lock_guard<std::mutex> lock(state_->stop_mu);
    state_->stopped = true;
  }
  state_->stop_cv.notify_all();
  state_->stop.Cancel();
  {
    std::unique_lock<std::mutex> lock(state_->pollers_mu);
    state_->pollers_cv.wait(lock, [&] { return state_->pollers == 0; });
  }
  state_->poll_threads.Close();
}

std::unique_ptr<Server> New(std::optional<e2e::PrivateKey> e2e_key, std::string host_name, std::string portal_base,
                            std::string data_dir, OnPairedFunc on_paired) {
  // Only constructs the Server; Start is still needed to listen.
  return std::make_unique<Server>(std::move(e2e_key), std::move(host_name), std::move(portal_base),
                                  std::move(data_dir), std::move(on_paired));
}

}  // namespace localui
