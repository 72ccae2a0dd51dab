/*
 * Exercises the pairing library in-process against FakePortal: URL conversion, code and secret
 * shapes, the claim flow, the new-code flow polled under a fake clock, the GitHub callback flow,
 * launching the browser, and asking a running page for a code. Each case uses its own temporary
 * data directory and checks both the error text and whether a token file with mode 0600 was
 * written. Registrations are sealed by a separate Python script, so decryption is checked against
 * an independent implementation.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/keys.h"
#include "fake_portal.h"
#include "pairing/http_client.h"
#include "pairing/pair.h"
#include "support/log_capture.h"

namespace {

using pairtest::FakePortal;
using pairtest::ModeOf;
using pairtest::TempDir;

using testsupport::LogCapture;

// Runs the Python peer under a 60 s limit; a failed run is recorded as a test failure and yields
// an empty string, otherwise stdout trimmed of surrounding whitespace.
std::string PythonPeer(std::vector<std::string> args) {
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e_crypto/e2e_peer.py"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(opts, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().message());
  return r.ok() ? std::string(base::TrimSpace(r->out)) : "";
}

TEST(PortalHTTPBase, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://portal.example.com:8443/ws/host", "https://portal.example.com:8443"},
      {"ws://127.0.0.1:9000/ws/host", "http://127.0.0.1:9000"},
      {"wss://example.com/api/v2", "https://example.com/api/v2"},
      {"https://already.example/ws/host?x=1", "https://already.example"},
      {"ws://h/a/ws/b/ws/c", "http://h/a"},
  };
  for (auto& c : cases) EXPECT_EQ(pairing::PortalHTTPBase(c.in), c.want) << c.in;
}

// Fifty draws each: codes are 10 upper-case hex digits, poll secrets 32 lower-case ones.
TEST(PairingValues, CodeAndSecretShapes) {
  for (int i = 0; i < 50; ++i) {
    auto code = pairing::MakePairCode();
    auto secret = pairing::MakePollSecret();
    ASSERT_TRUE(code.ok() && secret.ok());
    EXPECT_TRUE(RE2::FullMatch(*code, "[0-9A-F]{10}")) << *code;
    EXPECT_TRUE(RE2::FullMatch(*secret, "[0-9a-f]{32}")) << *secret;
  }
}

// Each case runs against a fresh portal and data directory and expects exactly one POST; the token
// is stored verbatim, trailing space and newline included, and an empty error field falls back to
// the status plus raw body.
TEST(ClaimFlow, RepliesTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_err;  // "" = success
    std::string want_token;
  } cases[] = {
      {"ok", 200, R"({"token":"tok-123 \n","portalUrl":"wss://elsewhere/ws/host"})", "", "tok-123 \n"},
      {"error text", 403, R"({"error":"invalid or expired code"})", "invalid or expired code", ""},
      {"empty error text", 404, R"({"error":""})", R"(HTTP 404: {"error":""})", ""},
      {"not json", 500, "boom\n", "HTTP 500: boom\n", ""},
      {"no token", 200, R"({"portalUrl":"x"})", "invalid response: empty token", ""},
      {"empty token", 200, R"({"token":""})", "invalid response: empty token", ""},
      {"bad json", 200, "<html>", "invalid response: *", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakePortal portal;
    portal.Reply("/api/pair/claim", c.status, c.body);
    pairing::PairConfig cfg{portal.ws_url(), "box <1>", tmp / "data", "AbC123"};
    auto err = pairing::DoPair(cfg);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(*base::ReadFile(tmp / "data/token"), c.want_token);
      EXPECT_EQ(ModeOf(tmp / "data/token"), 0600u);
    } else {
      ASSERT_TRUE(err);
      // A trailing "*" in want_err turns the check into a prefix match.
      if (c.want_err.back() == '*') {
        EXPECT_TRUE(base::HasPrefix(err.message(), c.want_err.substr(0, c.want_err.size() - 1))) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.want_err);
      }
      EXPECT_FALSE(base::FileExists(tmp / "data/token"));
    }
    auto reqs = portal.Requests("/api/pair/claim");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"code":"AbC123","name":"box \u003c1\u003e"})");
  }
}

// A token file that already exists with mode 0644 is replaced and ends at 0600; a portal on port 1
// of loopback fails with a message naming the converted claim URL.
TEST(ClaimFlow, ExistingTokenFileBecomes0600AndUnreachablePortalFails) {
  TempDir tmp;
  FakePortal portal;
  portal.Reply("/api/pair/claim", 200, R"({"token":"fresh"})");
  ASSERT_FALSE(base::WriteFileAtomic(tmp / "token", "old", 0644));
  ASSERT_FALSE(pairing::DoPair({portal.ws_url(), "h", tmp.path(), "code1"}));
  EXPECT_EQ(*base::ReadFile(tmp / "token"), "fresh");
  EXPECT_EQ(ModeOf(tmp / "token"), 0600u);

  auto err = pairing::DoPair({"ws://127.0.0.1:1/ws/host", "h", tmp / "other", "code1"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "request failed: Post \"http://127.0.0.1:1/api/pair/claim\": "))
      << err.message();
}

// Runs the new-code flow on a thread with a fake clock, advancing it one poll
// interval at a time until the flow ends.
struct NewCodeRun {
  base::FakeClock clock;
  std::ostringstream out;
  base::Error err;

  // Each pass waits up to 100 ms for the flow to arm a timer and only then advances 2 s, so time
  // never runs ahead of a sleep the flow has not started; max_polls bounds the passes, and err is
  // read only after join.
  void Run(const pairing::PairConfig& cfg, int max_polls = 1000) {
    std::atomic<bool> done{false};
    pairing::PairEnv env;
    env.clock = &clock;
    env.out = &out;
    std::thread flow([&] {
      err = pairing::DoPair(cfg, env);
      done = true;
    });
    for (int i = 0; i < max_polls && !done; ++i) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(100))) clock.Advance(std::chrono::seconds(2));
    }
    flow.join();
  }
};

// Poll replies go unclaimed, unparseable, claimed with an empty token, then claimed with a token
// under status 500; only the fourth ends the flow, so exactly 4 polls show the first three count
// as not done yet.
TEST(NewCodeFlow, PrintsBlockPollsAndRecordsSealedClientKey) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  auto host = e2e::LoadOrCreateKeypair(dir);
  ASSERT_TRUE(host.ok());
  const std::string host_pub = e2e::PublicKeyBase64(*host);
  const std::string client_key = "Q2xpZW50S2V5T2ZBUGhvbmVfXzEyMzQ1Njc4OTBhYmM";
  const std::string reg = PythonPeer({"seal-registration", "--host-key", host_pub, "--client-key", client_key});

  FakePortal portal;
  portal.Reply("/api/pair/init", 200, "{}");
  std::atomic<int> polls{0};
  portal.On("/api/pair/init/poll", [&](const pairing::HttpRequest&) {
    int n = ++polls;
    if (n == 1) return pairing::MakeReply(200, "application/json", R"({"claimed":false})");
    if (n == 2) return pairing::MakeReply(200, "application/json", "not json");
    if (n == 3) return pairing::MakeReply(500, "application/json", R"({"claimed":true,"token":""})");
    // A 500 with a claim and a token completes the pairing.
    return pairing::MakeReply(500, "application/json",
                              R"({"claimed":true,"token":"new-token","portalUrl":"x","encryptedClientKey":)" + reg + "}");
  });

  LogCapture logs;
  NewCodeRun run;
  // The upper-case "NEW" still selects the new-code flow.
  for (const char* word : {"NEW"}) run.Run({portal.ws_url(), "myhost", dir, word});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(polls.load(), 4);

  auto init = portal.Requests("/api/pair/init");
  ASSERT_EQ(init.size(), 1u);
  auto body = base::ParseJSON(init[0].body);
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  // Collects the init body's keys in the order the parsed object yields them, which must be
  // exactly code, name and pollSecret.
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "pollSecret"}));
  const std::string code = (*body)["code"], secret = (*body)["pollSecret"];
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9A-F]{10}")) << code;
  EXPECT_TRUE(RE2::FullMatch(secret, "[0-9a-f]{32}")) << secret;
  EXPECT_EQ((*body)["name"], "myhost");
  // Every poll identifies itself with the registered code and secret as query parameters.
  for (auto& p : portal.Requests("/api/pair/init/poll")) {
    EXPECT_EQ(p.query["code"], code);
    EXPECT_EQ(p.query["secret"], secret);
  }

  ASSERT_EQ(host_pub.size(), 43u);
  const std::string block = "\n=== Host Pairing ===\n\n  Code:   " + code + "\n  Key:    " + host_pub +
                            "\n\n  Scan or paste this into the web client:\n\n  " + code + ":" + host_pub +
                            "\n\n  Waiting for client to claim...\n\n  Paired successfully!\n";
  EXPECT_EQ(run.out.str(), block);
  EXPECT_EQ(*base::ReadFile(dir + "/token"), "new-token");
  EXPECT_EQ(ModeOf(dir + "/token"), 0600u);
  EXPECT_EQ(*base::ReadFile(dir + "/e2e_authorized_clients"), client_key + "\n");
  EXPECT_TRUE(logs.Has("e2e: authorized client key registered"));
  // The logged size is the length of the sealed registration's raw JSON text.
  EXPECT_TRUE(logs.Has("poll response: encryptedClientKey=" + std::to_string(reg.size()) + " bytes"));
}

// An empty code word also runs the new-code flow; an empty init reply is accepted, and a null
// encryptedClientKey, 4 bytes as the text "null", fails to decrypt but is only logged: the token
// is saved and no authorized-clients file appears.
TEST(NewCodeFlow, NullRegistrationIsLoggedAndPairingStillSucceeds) {
  TempDir tmp;
  FakePortal portal;
  portal.Reply("/api/pair/init", 200, "");
  portal.Reply("/api/pair/init/poll", 200, R"({"claimed":true,"token":"t","encryptedClientKey":null})");
  LogCapture logs;
  NewCodeRun run;
  run.Run({portal.ws_url(), "h", tmp.path(), ""});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_TRUE(logs.Has("poll response: encryptedClientKey=4 bytes"));
  EXPECT_TRUE(logs.Has("e2e: failed to decrypt client registration: unmarshal registration: "));
  EXPECT_FALSE(base::FileExists(tmp / "e2e_authorized_clients"));
  EXPECT_EQ(*base::ReadFile(tmp / "token"), "t");
}

// A refused registration fails before anything is printed; with polls that never claim, the flow
// gives up after 10 minutes.
TEST(NewCodeFlow, RegistrationRefusedAndTimeout) {
  TempDir tmp;
  {
    FakePortal portal;
    portal.Reply("/api/pair/init", 503, "down");
    NewCodeRun run;
    run.Run({portal.ws_url(), "h", tmp.path(), "new"});
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err.message(), "register pair code: HTTP 503");
    EXPECT_EQ(run.out.str(), "");  // nothing printed before the code is registered
  }
  {
    FakePortal portal;
    portal.Reply("/api/pair/init", 200, "");
    portal.Reply("/api/pair/init/poll", 200, R"({"claimed":false})");
    NewCodeRun run;
    run.Run({portal.ws_url(), "h", tmp.path(), "New"});
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err.message(), "pairing timed out (10 minutes)");
    // One poll per 2 s for 10 minutes.
    EXPECT_EQ(portal.Requests("/api/pair/init/poll").size(), 300u);
    EXPECT_FALSE(base::FileExists(tmp / "token"));
  }
}

// The open_browser hook takes the listener's port from the text after "host_port=" (10 characters)
// and sends three callbacks: no token, an empty token, and "gh%2Ftoken"; the first two get 400 and
// leave the flow waiting, the third is decoded to "gh/token", saved, and answered with the success
// page.
TEST(GitHubFlow, CallbackWithoutTokenKeepsWaitingThenTokenPairs) {
  TempDir tmp;
  LogCapture logs;
  std::string opened;
  std::vector<pairing::HttpResult> replies;
  std::thread browser;
  pairing::PairEnv env;
  env.open_browser = [&](const std::string& url) {
    opened = url;
    // The "browser": the portal sends it back to the host's callback.
    auto port = url.substr(url.find("host_port=") + 10);
    std::string cb = "http://127.0.0.1:" + port + "/oauth/callback";
    browser = std::thread([cb, &replies] {
      replies.push_back(*pairing::HttpGet(cb, std::chrono::seconds(10)));
      replies.push_back(*pairing::HttpGet(cb + "?token=", std::chrono::seconds(10)));
      replies.push_back(*pairing::HttpGet(cb + "?token=gh%2Ftoken", std::chrono::seconds(10)));
    });
  };
  auto err = pairing::DoPair({"wss://portal.example/ws/host", "h", tmp.path(), "GitHub"}, env);
  // DoPair returns once the third callback is handled, so joining here collects all three replies
  // before they are checked.
  browser.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(RE2::FullMatch(opened, R"(https://portal\.example/auth/github\?host=1&host_port=\d+)")) << opened;
  EXPECT_EQ(*base::ReadFile(tmp / "token"), "gh/token");
  EXPECT_EQ(ModeOf(tmp / "token"), 0600u);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 400);
  EXPECT_EQ(replies[0].body, "missing token\n");
  EXPECT_EQ(replies[1].status, 400);
  EXPECT_EQ(replies[2].status, 200);
  EXPECT_NE(replies[2].body.find("Paired!"), std::string::npos);
  EXPECT_NE(replies[2].body.find("You can close this tab."), std::string::npos);
  EXPECT_TRUE(logs.Has("Opening browser for GitHub sign-in..."));
  EXPECT_TRUE(logs.Has("If the browser didn't open, visit: " + opened));
}

// Waiting for one armed timer before advancing keeps the 5-minute jump from landing before the
// flow starts its wait.
TEST(GitHubFlow, FiveMinutesWithoutTokenTimesOut) {
  TempDir tmp;
  base::FakeClock clock;
  pairing::PairEnv env;
  env.clock = &clock;
  env.open_browser = [](const std::string&) {};
  base::Error err;
  std::thread flow([&] { err = pairing::DoPair({"ws://x/ws/host", "h", tmp.path(), "github"}, env); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(5));
  flow.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timeout waiting for GitHub sign-in (5 minutes)");
  EXPECT_FALSE(base::FileExists(tmp / "token"));
}

// The launcher gets the URL as it stands, and one that stays (as some do
// until the browser closes) is neither waited for nor left as our child.
TEST(OpenBrowser, RunsXdgOpenFromPathAndLeavesIt) {
  // The script writes its argument to a temporary file and renames it, so once xdg-open.called
  // exists it holds the whole URL; it then sleeps 3 s to stay running after OpenBrowser returns.
  TempDir tmp;
  const std::string bin = tmp / "bin";
  ASSERT_FALSE(base::MakeDirs(bin));
  ASSERT_FALSE(base::WriteFileAtomic(
      bin + "/xdg-open",
      "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.called.tmp\" && mv \"$0.called.tmp\" \"$0.called\"\nexec sleep 3\n", 0755));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  // Shell metacharacters in the URL must reach xdg-open as one literal argument; if a shell
  // expanded them, the ran file would appear.
  const std::string url = "https://example.com/x?a=1&b=2;$(touch " + bin + "/ran)'\"";
  // PATH is restored right after the call, before any assertion can return early, so later tests
  // see the original value.
  auto err = pairing::OpenBrowser(url);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(err) << err.message();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours, running or ended
  EXPECT_EQ(errno, ECHILD);
  // Polls up to 500 × 10 ms, about 5 s, for the script to finish writing.
  for (int i = 0; i < 500 && !base::FileExists(bin + "/xdg-open.called"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*base::ReadFile(bin + "/xdg-open.called"), url);
  EXPECT_FALSE(base::FileExists(bin + "/ran"));
}

// Each case writes its own localui.port text, with "PORT" replaced by the page's port, and checks
// either the printed code or the error; spaces and newlines around the port are tolerated, since
// the "page error" case reaches the page, and on every error nothing is printed.
TEST(PairStartOnce, RepliesTable) {
  struct Case {
    const char* name;
    std::string port_file;  // "PORT" is replaced by the page's port; "-" = no file
    int status;
    std::string body;
    std::string want;  // output when it starts with "out:", else the error (prefix with "*")
  } cases[] = {
      {"ok", "PORT\n", 200, R"({"code":"0A1B2C3D4E","hostName":"h"})", "out:0A1B2C3D4E\n"},
      {"page error", "  PORT  ", 200, R"({"error":"E2E key not available"})", "localui error: E2E key not available"},
      {"http error", "PORT", 500, "oops", "localui returned HTTP 500: oops"},
      {"not json", "PORT", 200, "nope", "decode response: *"},
      {"no code", "PORT", 200, "{}", "response missing code; body={}"},
      {"no file", "-", 200, "", "read localui.port (is quorvane-host running?): *"},
      {"empty file", " \n", 200, "", "localui.port is empty"},
      {"bad port", "12ab", 200, "", "parse \"http://127.0.0.1:12ab/api/pair/start\": invalid port \":12ab\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakePortal page;
    page.Reply("/api/pair/start", c.status, c.body);
    // The page's port is the text after the last colon of its base URL.
    std::string port = page.base().substr(page.base().rfind(':') + 1);
    if (c.port_file != "-") {
      std::string text = c.port_file;
      if (auto p = text.find("PORT"); p != std::string::npos) text.replace(p, 4, port);
      ASSERT_FALSE(base::WriteFileAtomic(tmp / "localui.port", text, 0644));
    }
    std::ostringstream out;
    auto err = pairing::RunPairStartOnce(out, tmp.path());
    if (base::HasPrefix(c.want, "out:")) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out.str(), c.want.substr(4));
      auto reqs = page.Requests("/api/pair/start");
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].body, "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(out.str(), "");
      if (c.want.back() == '*') {
        EXPECT_TRUE(base::HasPrefix(err.message(), c.want.substr(0, c.want.size() - 1))) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.want);
      }
    }
  }
}

}  // namespace
