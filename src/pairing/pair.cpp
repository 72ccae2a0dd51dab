/*
 * Pairs this host with the portal in one of three ways, chosen by the pair code setting, and each
 * way ends by saving the portal's token in the data directory. The new-code flow creates a code
 * and a poll secret, registers them, prints the code with the host's public key, and polls until a
 * client claims the code, keeping any client key that comes with the claim. The GitHub flow opens
 * a browser and waits for the token on a loopback callback. Any other value is claimed directly as
 * a code. RunPairStartOnce instead asks a running local UI for a code and prints it.
 */
#include "pairing/pair.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/portal_url.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/crypto.h"
#include "pairing/http_client.h"
#include "pairing/http_server.h"

namespace pairing {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kClaimTimeout{60000};
constexpr milliseconds kInitTimeout{60000};
constexpr milliseconds kPollTimeout{30000};
constexpr milliseconds kStartOnceTimeout{15000};

std::ostream& Out(const PairEnv& env) { return env.out ? *env.out : std::cout; }

// Turns n random bytes from OpenSSL into 2n hex digits: 5 bytes give the 10 upper-case digits of a
// pair code, and 16 bytes the 32 lower-case digits of a poll secret.
base::Result<std::string> RandomHex(size_t n, bool upper) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return base::Error("system random source failed");
  }
  std::string hex = base::HexEncode(raw);
  if (upper) {
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

// The reply page of the sign-in callback.
constexpr const char* kPairedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title></head>"
    "<body style=\"background:#0a0a0a;color:#e8e8e8;font-family:system-ui,sans-serif;"
    "display:flex;align-items:center;justify-content:center;height:100vh;margin:0\">"
    "<div style=\"text-align:center\"><h1 style=\"color:#4caf50\">Paired!</h1>"
    "<p>You can close this tab.</p></div></body></html>";

// The exact text of a top-level member's value in a JSON object that has
// already been checked to parse ("" when absent).
std::string RawMember(std::string_view text, std::string_view name) {
  // Scans only the first object's top-level members and skips nested values by depth; keys are
  // compared as written, without decoding escapes.
  size_t i = text.find('{');
  if (i == std::string_view::npos) return "";
  ++i;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // A backslash skips the character after it, so an escaped quote does not end the string; i
      // ends just past the closing quote.
      if (text[i] == '\\') ++i;
    }
    ++i;
  };
  auto skip_value = [&] {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        skip_string();
        // A string at depth 0 is the whole value; inside a container the scan goes on.
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // At depth 0, a '}' or ',' belongs to the enclosing object and ends a scalar without being
        // consumed; closing the outermost container consumes its bracket.
        if (depth == 0) return;
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      if (c == ',' && depth == 0) return;
      ++i;
    }
  };
  std::string found;
  for (;;) {
    skip_ws();
    if (i >= text.size() || text[i] != '"') return found;
    size_t key_start = i + 1;
    skip_string();
    // i is one past the closing quote, hence the -1.
    std::string_view key = text.substr(key_start, i - 1 - key_start);
    skip_ws();
    if (i >= text.size() || text[i] != ':') return found;
    ++i;
    skip_ws();
    size_t value_start = i;
    skip_value();
    size_t end = i;
    // A scalar such as `12 ,` stops before the comma, so the white space before it is trimmed
    // here.
    while (end > value_start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                                 text[end - 1] == '\r')) {
      --end;
    }
    // For {"a": [1, {"b": 2}], "k" : "v"} and name "k", the array is skipped as one value and "k"
    // yields "v" with its quotes.
    if (key == name) found = std::string(text.substr(value_start, end - value_start));  // the last one wins
    skip_ws();
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

}  // namespace

std::string PortalHTTPBase(std::string_view portal_url) { return base::PortalHTTPBase(portal_url); }

base::Result<std::string> MakePairCode() { return RandomHex(5, true); }
base::Result<std::string> MakePollSecret() { return RandomHex(16, false); }

std::string TokenPath(const std::string& data_dir) { return base::JoinPath(data_dir, "token"); }

base::Error SaveToken(const std::string& data_dir, const std::string& token) {
  // The result of creating the directory is not checked, and only the write's error is returned;
  // the token file is open to its owner only.
  if (!data_dir.empty()) (void)base::MakeDirs(data_dir, 0700);
  return base::WriteFileAtomic(TokenPath(data_dir), token, 0600);
}

base::Result<long> RegisterCode(const std::string& base, const std::string& code, const std::string& name,
                                const std::string& poll_secret, const std::string& pubkey, milliseconds timeout) {
  base::Json body = base::Json::object();
  body["code"] = code;
  body["name"] = name;
  body["pollSecret"] = poll_secret;
  // The member is left out when no key is given.
  if (!pubkey.empty()) body["pubkey"] = pubkey;
  auto r = HttpPost(base + "/api/pair/init", base::Marshal(body), "application/json", timeout);
  if (!r) return r.error();
  // Any HTTP status comes back as a value; only a transport failure is an error.
  return r->status;
}

base::Result<PollReply> PollCode(const std::string& base, const std::string& code, const std::string& secret,
                                 milliseconds timeout) {
  auto r = HttpGet(base + "/api/pair/init/poll?code=" + base::QueryEscape(code) +
                       "&secret=" + base::QueryEscape(secret),
                   timeout);
  // Transport failures are tagged so that DoPairNew can log them; a reply that does not parse is
  // an untagged error, which the poll loop retries silently.
  if (!r) return base::Error(r.error().message(), "transport");
  auto j = base::ParseJSON(r->body);
  if (!j) return j.error();
  if (!j->is_object()) return base::Error("poll reply is not a JSON object");
  PollReply out;
  out.claimed = base::GetBool(*j, "claimed");
  out.token = base::GetString(*j, "token");
  out.portal_url = base::GetString(*j, "portalUrl");
  // Kept as the portal wrote it: the registration is parsed later.
  if (j->contains("encryptedClientKey")) out.encrypted_client_key = RawMember(r->body, "encryptedClientKey");
  return out;
}

base::Error DoPair(const PairConfig& cfg, const PairEnv& env) {
  const std::string base = PortalHTTPBase(cfg.PortalURL);
  // Case is ignored only for the choice: "New" or "GITHUB" selects a flow, and any other value
  // goes to the legacy claim in its original case.
  const std::string choice = base::ToLower(cfg.PairCode);
  if (choice.empty() || choice == "new") return DoPairNew(cfg, base, env);
  if (choice == "github") return DoPairGitHub(cfg, base, env);
  return DoPairLegacy(cfg, base, env);
}

base::Error DoPairLegacy(const PairConfig& cfg, const std::string& base, const PairEnv& env) {
  base::Json req = base::Json::object();
  req["code"] = cfg.PairCode;
  req["name"] = cfg.HostName;
  auto r = HttpPost(base + "/api/pair/claim", base::Marshal(req), "application/json", kClaimTimeout);
  if (!r) return r.error().Wrap("request failed");
  auto j = base::ParseJSON(r->body);
  // On a non-200 reply the portal's "error" member is preferred; without one, the status and raw
  // body are reported.
  if (r->status != 200) {
    std::string err = j && j->is_object() ? base::GetString(*j, "error") : "";
    if (!err.empty()) return base::Error(err);
    return base::Errorf("HTTP {}: {}", r->status, r->body);
  }
  if (!j) return j.error().Wrap("invalid response");
  if (!j->is_object()) return base::Error("invalid response: reply is not a JSON object");
  const std::string token = base::GetString(*j, "token");
  const std::string portal = base::GetString(*j, "portalUrl");
  // A reply without a token is not a pairing: writing an empty token would
  // leave the host unable to connect while reporting success.
  if (token.empty()) return base::Error("invalid response: empty token");
  if (auto err = SaveToken(cfg.DataDir, token)) return err.Wrap("save token");
  QV_LOG("paired successfully! Token saved to {}", TokenPath(cfg.DataDir));
  if (!portal.empty()) QV_LOG("portal: {}", base::SafeText(portal));
  return {};
}

base::Error DoPairNew(const PairConfig& cfg, const std::string& base, const PairEnv& env) {
  // The keypair is loaded or made first because its public key is printed with the code.
  auto key = e2e::LoadOrCreateKeypair(cfg.DataDir);
  if (!key) return key.error().Wrap("e2e keypair");
  const std::string pub = e2e::PublicKeyBase64(*key);
  auto code = MakePairCode();
  if (!code) return code.error().Wrap("generate code");
  auto secret = MakePollSecret();
  if (!secret) return secret.error().Wrap("generate poll secret");

  auto status = RegisterCode(base, *code, cfg.HostName, *secret, "", kInitTimeout);
  if (!status) return status.error().Wrap("register pair code");
  if (*status != 200) return base::Errorf("register pair code: HTTP {}", *status);

  std::ostream& out = Out(env);
  out << "\n=== Host Pairing ===\n\n"
      << "  Code:   " << *code << "\n"
      << "  Key:    " << pub << "\n\n"
      << "  Scan or paste this into the web client:\n\n"
      << "  " << *code << ":" << pub << "\n\n"
      << "  Waiting for client to claim...\n\n";
  out.flush();

  base::Clock& clock = *env.clock;
  const auto deadline = clock.Now() + env.new_code_deadline;
  while (clock.Now() < deadline) {
    // The sleep comes before each poll, the first one included, and the deadline is checked only
    // between rounds, so the last poll may end after the deadline.
    clock.SleepFor(env.poll_interval);
    auto poll = PollCode(base, *code, *secret, kPollTimeout);
    if (!poll) {
      // A failed poll of any kind is retried until the deadline; only transport failures are
      // logged.
      if (poll.error().Is("transport")) QV_LOG("poll error: {}", poll.error().message());
      continue;
    }
    // A claim without a token counts as not yet claimed.
    if (!poll->claimed || poll->token.empty()) continue;

    if (auto err = SaveToken(cfg.DataDir, poll->token)) return err.Wrap("save token");
    QV_LOG("poll response: encryptedClientKey={} bytes", poll->encrypted_client_key.size());
    // The token is already saved, so a client key that fails to decrypt or store is only logged,
    // and pairing still succeeds.
    if (!poll->encrypted_client_key.empty()) {
      auto client = e2e::DecryptRegistration(poll->encrypted_client_key, *key);
      if (!client) {
        QV_LOG("e2e: failed to decrypt client registration: {}", client.error().message());
      } else if (auto err = e2e::AddAuthorizedClient(cfg.DataDir, *client)) {
        QV_LOG("e2e: failed to store authorized client: {}", err.message());
      } else {
        QV_LOG("e2e: authorized client key registered");
      }
    }
    out << "  Paired successfully!\n";
    out.flush();
    QV_LOG("token saved to {}", TokenPath(cfg.DataDir));
    return {};
  }
  return base::Error("pairing timed out (10 minutes)");
}

base::Error DoPairGitHub(const PairConfig& cfg, const std::string& base, const PairEnv& env) {
  // Shared by the handler, which runs on a connection thread, and the waiting flow; the condition
  // variable serves the real-clock wait and the cancel token the injected-clock sleep.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> token;
    base::CancelToken arrived;
  };
  auto slot = std::make_shared<Slot>();
  LoopbackServer server([slot](const HttpRequest& req) -> HttpReply {
    if (req.path != "/oauth/callback") return MakeReply(404, "text/plain; charset=utf-8", "404 page not found\n");
    auto it = req.query.find("token");
    // Any other path gets 404, and a callback without a token gets 400; neither one ends the wait.
    if (it == req.query.end() || it->second.empty()) return MakeReply(400, "text/plain; charset=utf-8", "missing token\n");
    HttpReply reply = MakeReply(200, "text/html", kPairedPage);
    std::string token = it->second;
    // The reply goes out first; then the token reaches the waiting flow.
    reply.after_write = [slot, token] {
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        if (slot->token) return;  // only the first token counts
        slot->token = token;
      }
      slot->cv.notify_all();
      slot->arrived.Cancel();
    };
    return reply;
  });
  auto port = server.Listen(0);
  if (!port) return port.error().Wrap("listen");

  const std::string url = fmt::format("{}/auth/github?host=1&host_port={}", base, *port);
  QV_LOG("Opening browser for GitHub sign-in...");
  QV_LOG("If the browser didn't open, visit: {}", url);
  if (env.open_browser) {
    env.open_browser(url);
  } else {
    (void)OpenBrowser(url);
  }

  if (env.clock == &base::Clock::Real()) {
    // A plain wait on the real clock; injected clocks (tests) get the
    // cancellable sleep.
    std::unique_lock<std::mutex> lock(slot->mu);
    // The predicate covers spurious wake-ups and a token that arrived before the wait began.
    slot->cv.wait_for(lock, env.github_deadline, [&] { return slot->token.has_value(); });
  } else {
    env.clock->SleepFor(env.github_deadline, &slot->arrived);
  }
  // Closed before the token is read; a callback still being handled may set the slot later, but
  // only the value present now is used.
  server.Close();
  std::optional<std::string> token;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    token = slot->token;
  }
  if (!token) return base::Error("timeout waiting for GitHub sign-in (5 minutes)");
  if (auto err = SaveToken(cfg.DataDir, *token)) return err.Wrap("save token");
  QV_LOG("Paired successfully! Token saved to {}", TokenPath(cfg.DataDir));
  return {};
}

base::Error OpenBrowser(const std::string& url) {
  std::vector<std::string> argv;
  if (auto p = base::LookPath("xdg-open"); !p.empty()) {
    argv = {p, url};
  } else if (auto o = base::LookPath("open"); !o.empty()) {
    argv = {o, url};
  } else {
    argv = {"rundll32", "url.dll,FileProtocolHandler", url};
  }
  // A launcher may stay until the browser it started is closed, so it is
  // started in the background of a shell that ends at once: the launcher
  // belongs to init from then on and nothing here waits for it. The URL and
  // program reach it as arguments, never as shell text.
  std::vector<std::string> sh = {"/bin/sh", "-c", "\"$@\" &", "sh"};
  // With "sh" as $0, "$@" expands to the launcher and the URL as separate words.
  sh.insert(sh.end(), argv.begin(), argv.end());
  base::SpawnOptions opts;
  opts.argv = sh;
  opts.new_process_group = true;
  opts.env = base::EnvironWithout(base::SecretEnvNames());
  auto child = base::Spawn(opts);
  if (!child) return child.error();
  // Only the shell is waited for, and it exits right after putting the launcher in the background.
  base::WaitExit(child->pid);
  return {};
}

base::Error RunPairStartOnce(std::ostream& out, const std::string& data_dir_arg) {
  std::string data_dir = data_dir_arg;
  // Without an argument, the data directory comes from the data environment variable when that is
  // non-empty, and otherwise from the dot directory under $HOME.
  if (data_dir.empty()) {
    const char* env = std::getenv("QUORVANE_DATA");
    if (env && *env) {
      data_dir = env;
    } else {
      std::string home = base::HomeDir();
      if (home.empty()) return base::Error("home dir: $HOME is not defined");
      data_dir = base::JoinPath(home, ".quorvane");
    }
  }
  auto text = base::ReadFile(base::JoinPath(data_dir, "localui.port"));
  if (!text) return text.error().Wrap("read localui.port (is quorvane-host running?)");
  const std::string port(base::TrimSpace(*text));
  if (port.empty()) return base::Error("localui.port is empty");
  // The URL is built before the check so that the error message can show it.
  const std::string url = "http://127.0.0.1:" + port + "/api/pair/start";
  auto num = base::ParseInt(port, 32);
  // Digits only and at most 65535: "8080" passes, while "+80", "80a" and "70000" fail.
  if (port.find_first_not_of("0123456789") != std::string::npos || !num || *num > 65535) {
    return base::Errorf("parse \"{}\": invalid port \":{}\" after host", url, port);
  }
  // An empty content type makes the request carry no Content-Type header.
  auto r = HttpPost(url, "", "", kStartOnceTimeout);
  if (!r) return r.error().Wrap("POST " + url);
  if (r->status != 200) return base::Errorf("localui returned HTTP {}: {}", r->status, r->body);
  auto j = base::ParseJSON(r->body);
  // A body that does not parse and one that is not an object are both reported along with the raw
  // body.
  if (!j || !j->is_object()) {
    std::string why = j ? "reply is not a JSON object" : j.error().message();
    return base::Errorf("decode response: {}; body={}", why, r->body);
  }
  const std::string err = base::GetString(*j, "error");
  if (!err.empty()) return base::Errorf("localui error: {}", err);
  const std::string code = base::GetString(*j, "code");
  if (code.empty()) return base::Errorf("response missing code; body={}", r->body);
  // Only the code is printed, on a line of its own, so a caller can read it straight from the
  // output.
  out << code << "\n";
  out.flush();
  return {};
}

}  // namespace pairing
