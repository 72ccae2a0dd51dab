// quorvane-devportal: a small stand-in for the portal, for tests and local runs.
//
// Usage: quorvane-devportal [flags]; -help lists the flags (kFlags below).
//
// Standard output, one line each, then it serves until SIGINT/SIGTERM:
//   listening ws://HOST:PORT      (when -listen is on)
//   listening wss://HOST:PORT     (when -tls-listen is on)
//   ca FILE                       (with -tls-selfsigned)
//   ready
//
// Endpoints:
//   /ws/host?name=N&...     host WebSocket (Authorization: Bearer <token>); address "host:N".
//                           Gets {"type":"ping"} every -ping-ms and host-list
//                           {"hosts":[{"name","online"}...]} whenever a host comes or goes.
//   /ws/client?id=ID        test-client WebSocket; address "client:ID".
//   Envelopes are routed by "to" ("client:ID" / "host:N") with "from" set to the sender's
//   address; messages for a client that is not connected wait in its inbox.
//   GET  /api/turn-credentials         {urls, username, credential, ttl}
//   POST /api/pair/claim {code,name}   -> {token, portalUrl?}  (codes from -claim-code or /test/pair/code)
//   POST /api/pair/init {code,name,pollSecret,pubkey?} -> 200
//   GET  /api/pair/init/poll?code=&secret= -> {claimed:false} | {claimed:true, token, portalUrl?, encryptedClientKey?}
//   GET  /auth/github?host=1&host_port=P -> 302 to http://127.0.0.1:P/oauth/callback?token=...
//   GET  /health
// Test API (JSON bodies):
//   GET  /test/records?since=SEQ       everything recorded (kinds: connect, disconnect, refused,
//                                       message, invalid, undeliverable, injected, claimed, http)
//   GET  /test/hosts                   names of connected hosts
//   GET  /test/inbox?client=ID&wait=MS messages for client:ID (waits up to MS for the first)
//   POST /test/send {from, envelope:{type,to,payload}}  deliver as if `from` sent it
//   POST /test/raw {to, text}          send raw text to a peer
//   POST /test/drop {peer}             close a peer's connection
//   POST /test/silence {peer, silent}  send nothing (no pings) to a peer
//   POST /test/ping-interval {ms}
//   POST /test/turn {urls,username,credential,ttl}  ({} switches TURN off)
//   POST /test/override {path, status, body, count} answer `path` so (status 0 clears; count -1 = always)
//   GET  /models.json                  the model overrides set by POST /test/models {document} (404 until then)
//   POST /test/pair/code {code, token}  register a claim code
//   GET  /test/pair/pending             codes registered through /api/pair/init
//   POST /test/pair/claim {code?, token?, encryptedClientKey?}  claim an init code (default: newest unclaimed)
//   POST /test/accept-token {token}
//   GET  /test/pushes?since=SEQ&wait=MS pushes the hosts sent (kind "push": host, payload, line)
//   POST /test/answer {notifyId?, answer} answer a question ("notify-response" to the host that
//                                       asked; without notifyId the newest unanswered one)
//
// Every push a host sends is also printed on standard output as one readable line:
//   push from HOST: title="..." body="..." id=n-... ask yesKey="y" ...
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "devportal/server.h"
#include "devportal/testca.h"

namespace {

const char kFlags[] =
    "Usage: quorvane-devportal [flags]   (flags as -name value, -name=value or --name value)\n"
    "  -listen ADDR          plain ws/http listener (default 127.0.0.1:0; \"\" for none; port 0 picks one)\n"
    "  -tls-listen ADDR      wss/https listener (needs -tls-cert/-tls-key or -tls-selfsigned)\n"
    "  -tls-cert FILE        PEM certificate chain      -tls-key FILE   PEM private key\n"
    "  -tls-selfsigned DIR   make a throw-away CA and a certificate for 127.0.0.1/::1/localhost in DIR\n"
    "                        (clients trust DIR/ca.pem, e.g. SSL_CERT_FILE=DIR/ca.pem)\n"
    "  -token TOKEN          host token accepted on /ws/host (repeatable)\n"
    "  -token-file FILE      file holding an accepted host token (re-read at every upgrade)\n"
    "                        with neither -token nor -token-file every host is let in\n"
    "  -ping-ms N            ping every host every N ms (default 10000; 0: never)\n"
    "  -turn-url URL         TURN URL for /api/turn-credentials (repeatable; without one the endpoint answers 404)\n"
    "  -turn-username S  -turn-credential S  -turn-ttl N\n"
    "  -portal-url URL       portalUrl given in pairing replies\n"
    "  -claim-code CODE=TOK  a code that /api/pair/claim exchanges for TOK (repeatable)\n"
    "  -github-token TOKEN   token handed out by the /auth/github stand-in\n"
    "  -log FILE             append every record as one JSON line\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "quorvane-devportal: %s\n%s", why.c_str(), kFlags);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  const std::vector<std::string> multi = {"token", "turn-url", "claim-code"};
  const std::vector<std::string> known = {"listen",   "tls-listen",      "tls-cert",  "tls-key",    "tls-selfsigned",
                                          "token",    "token-file",      "ping-ms",   "turn-url",   "turn-username",
                                          "turn-credential", "turn-ttl", "portal-url", "claim-code", "github-token", "log"};
  std::map<std::string, std::vector<std::string>> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kFlags, stdout);
      return 0;
    }
    if (a.size() < 2 || a[0] != '-') return Usage("unexpected argument " + base::Quote(a));
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else {
      if (i + 1 >= argc) return Usage("flag needs an argument: -" + a);
      value = argv[++i];
    }
    if (std::find(known.begin(), known.end(), a) == known.end()) return Usage("flag provided but not defined: -" + a);
    if (std::find(multi.begin(), multi.end(), a) == multi.end()) flags[a].clear();
    flags[a].push_back(value);
  }
  auto get = [&](const std::string& k, const std::string& def = "") { return flags.count(k) ? flags[k].back() : def; };

  devportal::ServerOptions so;
  so.listen = get("listen", "127.0.0.1:0");
  so.tls_listen = get("tls-listen");
  so.tls_cert = get("tls-cert");
  so.tls_key = get("tls-key");
  std::string ca_line;
  if (flags.count("tls-selfsigned")) {
    std::string dir = get("tls-selfsigned");
    if (auto err = base::MakeDirs(dir, 0700)) return Usage(err.message());
    auto ca = devportal::MakeTestCA(dir);
    if (!ca.ok()) return Usage(ca.error().message());
    so.tls_cert = ca->server_cert;
    so.tls_key = ca->server_key;
    ca_line = ca->ca_cert;
  }

  devportal::Options po;
  if (flags.count("token")) po.tokens = flags["token"];
  po.token_file = get("token-file");
  auto ping = base::ParseInt(get("ping-ms", "10000"));
  if (!ping.ok() || *ping < 0) return Usage("-ping-ms needs a number of milliseconds");
  po.ping_interval = std::chrono::milliseconds(*ping);
  if (flags.count("turn-url")) {
    devportal::TurnConfig t;
    t.urls = flags["turn-url"];
    t.username = get("turn-username");
    t.credential = get("turn-credential");
    if (flags.count("turn-ttl")) {
      auto ttl = base::ParseInt(get("turn-ttl"));
      if (!ttl.ok()) return Usage("-turn-ttl needs a number");
      t.ttl = *ttl;
    }
    po.turn = t;
  }
  po.portal_url = get("portal-url");
  po.github_token = get("github-token");
  po.log_file = get("log");
  po.on_push_line = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  auto server = devportal::Server::Start(so, std::move(po));
  if (!server.ok()) return Usage(server.error().message());
  for (const auto& cc : flags["claim-code"]) {
    auto eq = cc.find('=');
    if (eq == std::string::npos) return Usage("-claim-code needs CODE=TOKEN");
    (*server)->portal().AddClaimCode(cc.substr(0, eq), cc.substr(eq + 1));
  }
  if (!(*server)->ws_url().empty()) std::printf("listening %s\n", (*server)->ws_url().c_str());
  if (!(*server)->wss_url().empty()) std::printf("listening %s\n", (*server)->wss_url().c_str());
  if (!ca_line.empty()) std::printf("ca %s\n", ca_line.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
