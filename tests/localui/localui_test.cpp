/*
 * Tests the local pairing page end to end: each test starts a localui server over a temporary data
 * folder, a fake portal and a fake clock, then talks to it with hand-built HTTP requests so Host
 * and Origin can be anything. The server's replies are checked together with what reached the
 * portal, the files written under the data folder, the log lines and the tokens handed to the
 * pairing callback. Background polling is driven by waiting for the server's timers on the fake
 * clock and then advancing it. QR images are checked by decoding them with the external zbarimg
 * program, and one test renders the page in headless Chromium when it is installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/keys.h"
#include "fake_portal.h"
#include "localui/qr.h"
#include "localui/server.h"
#include "raw_http.h"

namespace {

using pairtest::FakePortal;
using pairtest::ModeOf;
using pairtest::TempDir;
using uitest::RawReply;
using uitest::RawRequest;

// Collects every log line while it lives by installing itself as the global log sink; the lock is
// there because lines can come from server threads such as the background poller. Create it before
// the action whose line is checked, and keep only one alive at a time, since the destructor clears
// the sink for everyone.
class Logs {
 public:
  Logs() {
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    });
  }
  ~Logs() { base::SetLogSink(nullptr); }
  bool Has(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& l : lines_) {
      if (l.find(t) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keys in the object's own iteration order, so comparing the result with a fixed vector checks
// both which keys are present and their order.
std::vector<std::string> KeysOf(const base::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A started page with a fake portal behind it.
class PageTest : public ::testing::Test {
 protected:
  // Every test starts with a fresh host key and a portal that accepts a registration and answers
  // each poll with "not claimed"; tests that need a claim or a failure replace these replies.
  void SetUp() override {
    host_key_ = *e2e::PrivateKey::Generate();
    portal_.Reply("/api/pair/init", 200, "{}");
    portal_.Reply("/api/pair/init/poll", 200, R"({"claimed":false})");
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  // with_key=false passes no key, which the start route reports as an error. The callback can run
  // on the poller's thread, so it records tokens under mu_. The fake clock is set before Start so
  // that any timer the server arms runs on it. If Start fails, the ASSERT returns from this helper
  // only: port_ stays 0 and the calling test goes on.
  void StartServer(bool with_key = true, std::string data_dir = "") {
    if (data_dir.empty()) data_dir = tmp_ / "data";
    server_ = localui::New(with_key ? std::optional<e2e::PrivateKey>(host_key_) : std::nullopt, "studio <pc>",
                           portal_.base(), data_dir, [this](const std::string& token) {
                             std::lock_guard<std::mutex> g(mu_);
                             paired_.push_back(token);
                           });
    server_->SetClock(&clock_);
    auto port = server_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  // The default Host value; the host and origin test shows that this exact form is accepted.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A Host header is added unless the caller gave one, so a test can send a wrong or empty Host on
  // purpose.
  RawReply Call(const std::string& method, const std::string& target,
                std::map<std::string, std::string> headers = {}, const std::string& body = "") {
    if (!headers.count("Host")) headers["Host"] = Host();
    return RawRequest(port_, method, target, headers, body);
  }
  // Both success and error answers of the API routes arrive with status 200 and a JSON object that
  // ends in "}\n", so the error tests use this helper too. If the body doesn't parse, an empty
  // Json is returned so the caller's lookups don't throw.
  base::Json JSON(const RawReply& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_TRUE(base::HasSuffix(r.body, "}\n")) << r.body;
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : base::Json();
  }
  // Returns a copy taken under the lock, because the poller thread may append at the same time.
  std::vector<std::string> Paired() {
    std::lock_guard<std::mutex> g(mu_);
    return paired_;
  }

  TempDir tmp_;
  FakePortal portal_;
  base::FakeClock clock_;
  e2e::PrivateKey host_key_;
  std::unique_ptr<localui::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paired_;
};

TEST_F(PageTest, StartWritesPortFileAndLogs) {
  Logs logs;
  StartServer();
  // The port file holds the decimal port followed by a newline and is readable by everyone (mode
  // 0644).
  EXPECT_EQ(*base::ReadFile(tmp_ / "data/localui.port"), std::to_string(port_) + "\n");
  EXPECT_EQ(ModeOf(tmp_ / "data/localui.port"), 0644u);
  EXPECT_TRUE(logs.Has("localui: listening on http://127.0.0.1:" + std::to_string(port_)));
  server_->Close();
  // The file keeps naming the old port after the page stops.
  EXPECT_EQ(*base::ReadFile(tmp_ / "data/localui.port"), std::to_string(port_) + "\n");
}

TEST_F(PageTest, StartRouteMethodKeysAndQRCode) {
  StartServer();
  // A GET on the start route is refused with 405 before anything is registered with the portal.
  auto get = Call("GET", "/api/pair/start");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  EXPECT_TRUE(portal_.Requests("/api/pair/init").empty());

  // The content type and the body of the POST are ignored; the start works all the same.
  auto j = JSON(Call("POST", "/api/pair/start", {{"Content-Type", "text/plain"}}, "ignored body"));
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"code", "hostName", "pairString", "qr"}));
  const std::string code = j["code"], pair_string = j["pairString"], qr = j["qr"];
  // The pairing code is exactly ten upper-case hex digits.
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9A-F]{10}")) << code;
  EXPECT_EQ(j["hostName"], "studio <pc>");
  EXPECT_EQ(pair_string, code + ":" + e2e::PublicKeyBase64(host_key_));
  // 54 characters are the 10-character code, the colon and 43 characters of the base64 public key.
  EXPECT_EQ(pair_string.size(), 54u);

  // The registration carries the public key; keys in alphabetical order.
  auto init = portal_.Requests("/api/pair/init");
  ASSERT_EQ(init.size(), 1u);
  auto body = *base::ParseJSON(init[0].body);
  EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"code", "name", "pollSecret", "pubkey"}));
  EXPECT_EQ(body["code"], code);
  EXPECT_EQ(body["pubkey"], e2e::PublicKeyBase64(host_key_));
  // The poll secret is 32 lower-case hex digits; later polls send it back as the "secret" query
  // value.
  EXPECT_TRUE(RE2::FullMatch(body["pollSecret"].get<std::string>(), "[0-9a-f]{32}"));

  // The QR image decodes (with an independent reader) to exactly the pair string.
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(base::HasPrefix(qr, prefix));
  auto png = base::Base64Decode(qr.substr(prefix.size()));
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Reads a big-endian 32-bit value at a byte offset. Each byte goes through uint8_t so that a
  // byte of 0x80 or more is not sign-extended when shifted.
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>((*png)[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  // PNG's 8-byte signature, the 4-byte chunk length and the 4-byte "IHDR" type add up to 16, so
  // the width sits at offset 16 and the height at offset 20.
  EXPECT_EQ(be32(16), 256u);  // IHDR width
  EXPECT_EQ(be32(20), 256u);  // IHDR height
  // WriteFileAtomic returns an error value that tests false on success, so ASSERT_FALSE means the
  // write worked.
  ASSERT_FALSE(base::WriteFileAtomic(tmp_ / "qr.png", *png, 0644));
  base::SpawnOptions zbar;
  // --raw prints only the decoded text followed by a newline, and -q suppresses zbarimg's summary.
  zbar.argv = {"zbarimg", "--raw", "-q", tmp_ / "qr.png"};
  zbar.stdout_mode = base::StdioMode::kPipe;
  zbar.stderr_mode = base::StdioMode::kPipe;
  auto decoded = base::Run(zbar, std::chrono::seconds(30));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->exit_code, 0) << decoded->err;
  EXPECT_EQ(decoded->out, pair_string + "\n");
}

TEST_F(PageTest, StartRouteErrors) {
  {
    // A server without a key answers the start route with an error and no code.
    StartServer(/*with_key=*/false);
    auto j = JSON(Call("POST", "/api/pair/start"));
    EXPECT_EQ(j, base::Json::parse(R"({"error":"E2E key not available"})"));
    // The keyless server is closed here because StartServer below replaces server_.
    server_->Close();
  }
  StartServer();
  // A first pairing, then a start the portal refuses: the first stays active.
  auto first = JSON(Call("POST", "/api/pair/start"));
  const std::string first_secret = (*base::ParseJSON(portal_.Requests("/api/pair/init")[0].body))["pollSecret"];
  // From here on the portal refuses new registrations, so the next start fails and only the first
  // pairing exists.
  portal_.Reply("/api/pair/init", 503, "busy");
  EXPECT_EQ(JSON(Call("POST", "/api/pair/start"))["error"], "Portal error (HTTP 503)");
  JSON(Call("GET", "/api/pair/status?code=" + first["code"].get<std::string>()));
  auto polls = portal_.Requests("/api/pair/init/poll");
  ASSERT_FALSE(polls.empty());
  // The status poll still carries the first pairing's secret, which shows that the refused start
  // left the first pairing in place.
  EXPECT_EQ(polls.back().query["secret"], first_secret);

  // An unreachable portal.
  auto dead = localui::New(host_key_, "h", "http://127.0.0.1:1", tmp_ / "d2", nullptr);
  auto port = dead->Start();
  ASSERT_TRUE(port.ok());
  // This request passes a localhost Host header, which the server accepts just like 127.0.0.1.
  auto r = RawRequest(*port, "POST", "/api/pair/start", {{"Host", "localhost:" + std::to_string(*port)}});
  auto err = (*base::ParseJSON(r.body))["error"].get<std::string>();
  EXPECT_TRUE(base::HasPrefix(err, "Portal unreachable: ")) << err;
  dead->Close();
}

TEST_F(PageTest, StatusRoute) {
  StartServer();
  // A missing code and an empty code are both refused without asking the portal.
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status"))["error"], "missing code");
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status?code="))["error"], "missing code");

  // Before any start: polls with an empty secret.
  auto j = JSON(Call("GET", "/api/pair/status?code=ABC"));
  EXPECT_EQ(j, base::Json::parse(R"({"claimed":false})"));
  EXPECT_EQ(portal_.Requests("/api/pair/init/poll").back().query["secret"], "");

  JSON(Call("POST", "/api/pair/start"));
  // Claimed without a token: claimed, but nothing saved and no callback.
  portal_.Reply("/api/pair/init/poll", 200, R"({"claimed":true,"token":""})");
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status?code=X"))["claimed"], true);
  EXPECT_FALSE(base::FileExists(tmp_ / "data/token"));
  EXPECT_TRUE(Paired().empty());

  // A real claim completes the pairing: token saved (0600, exact), callback.
  portal_.Reply("/api/pair/init/poll", 500, R"({"claimed":true,"token":"page-token"})");
  Logs logs;
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status?code=X"))["claimed"], true);
  EXPECT_EQ(*base::ReadFile(tmp_ / "data/token"), "page-token");
  EXPECT_EQ(ModeOf(tmp_ / "data/token"), 0600u);
  EXPECT_EQ(Paired(), std::vector<std::string>{"page-token"});
  EXPECT_TRUE(logs.Has("localui: token saved to " + (tmp_ / "data/token").string()));

  // Done: any code reads as claimed without asking the portal.
  const size_t asked = portal_.Requests("/api/pair/init/poll").size();
  // Once a token is saved the pairing is done: status answers "claimed" for any code and the poll
  // count stays the same.
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status?code=anything"))["claimed"], true);
  EXPECT_EQ(portal_.Requests("/api/pair/init/poll").size(), asked);
}

TEST_F(PageTest, FailedTokenSaveIsAnErrorNotAPairing) {
  // The data folder is a regular file: nothing can be written under it.
  ASSERT_FALSE(base::WriteFileAtomic(tmp_ / "blocker", "x", 0644));
  StartServer(true, tmp_ / "blocker");
  JSON(Call("POST", "/api/pair/start"));
  portal_.Reply("/api/pair/init/poll", 200, R"({"claimed":true,"token":"lost?"})");
  Logs logs;
  auto j = JSON(Call("GET", "/api/pair/status?code=X"));
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"claimed", "error"}));
  // A failed save reports claimed=false plus an error, even though the portal said claimed, and
  // the callback is not called.
  EXPECT_EQ(j["claimed"], false);
  EXPECT_TRUE(base::HasPrefix(j["error"].get<std::string>(), "save token: ")) << j.dump();
  EXPECT_TRUE(logs.Has("localui: save token failed: "));
  EXPECT_TRUE(Paired().empty());
  // Not marked done: the next status asks the portal again.
  const size_t asked = portal_.Requests("/api/pair/init/poll").size();
  JSON(Call("GET", "/api/pair/status?code=X"));
  // Because the pairing wasn't marked done, the next status polls the portal again (one more
  // request).
  EXPECT_EQ(portal_.Requests("/api/pair/init/poll").size(), asked + 1);
}

TEST_F(PageTest, BackgroundPollerPicksUpTheClaim) {
  StartServer();
  auto started = JSON(Call("POST", "/api/pair/start"));
  // Waiting until one timer is armed makes sure the poller is asleep on the fake clock before it
  // is advanced; advancing one second then wakes it for its first poll.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(1));  // first poll: not claimed
  // The poller arming its timer again shows that the first poll has finished and was recorded.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_EQ(portal_.Requests("/api/pair/init/poll").size(), 1u);
  EXPECT_EQ(portal_.Requests("/api/pair/init/poll")[0].query["code"], started["code"]);

  Logs logs;
  portal_.Reply("/api/pair/init/poll", 200, R"({"claimed":true,"token":"auto-token"})");
  clock_.Advance(std::chrono::seconds(1));
  // The save and the callback happen on the poller's thread, so the test polls Paired() for up to
  // 5 seconds (500 × 10 ms) of real time.
  for (int i = 0; i < 500 && Paired().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Paired(), std::vector<std::string>{"auto-token"});
  EXPECT_EQ(*base::ReadFile(tmp_ / "data/token"), "auto-token");
  EXPECT_TRUE(logs.Has("localui: autopoll token saved to "));
  // A claim found by the poller also marks the pairing done for the status route.
  EXPECT_EQ(JSON(Call("GET", "/api/pair/status?code=whatever"))["claimed"], true);
}

TEST_F(PageTest, BackgroundPollerStopsOnFailedSave) {
  ASSERT_FALSE(base::WriteFileAtomic(tmp_ / "blocker", "x", 0644));
  StartServer(true, tmp_ / "blocker");
  JSON(Call("POST", "/api/pair/start"));
  portal_.Reply("/api/pair/init/poll", 200, R"({"claimed":true,"token":"t"})");
  Logs logs;
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(1));
  // The failed save is visible only in the log, so the test waits for that line for up to 5
  // seconds of real time.
  for (int i = 0; i < 500 && !logs.Has("localui: autopoll save token failed: "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.Has("localui: autopoll save token failed: "));
  EXPECT_TRUE(Paired().empty());
}

TEST_F(PageTest, ReplacedPairingsPollerEnds) {
  StartServer();
  auto first = JSON(Call("POST", "/api/pair/start"));
  auto second = JSON(Call("POST", "/api/pair/start"));
  ASSERT_NE(first["code"], second["code"]);
  // Each start arms a poller timer, so two are pending before the clock moves.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(std::chrono::seconds(1));
  // Only the newest pairing's poller sleeps again; the replaced one ended
  // without asking the portal.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto polls = portal_.Requests("/api/pair/init/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].query["code"], second["code"]);
}

TEST_F(PageTest, ForeignHostOrOriginIsRefused) {
  StartServer();
  const std::string p = std::to_string(port_);
  struct Case {
    std::map<std::string, std::string> headers;
    int want;
  } cases[] = {
      {{{"Host", "127.0.0.1:" + p}}, 200},
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Host", "LOCALHOST:" + p}, {"Origin", "http://localhost:" + p}}, 200},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "127.0.0.1:1" + p}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", ""}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "http://localhost:" + p}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "https://127.0.0.1:" + p}}, 403},
  };
  // Each case is sent to both API routes and to the page, so the same check covers all three.
  for (const auto& c : cases) {
    for (auto [method, path] : {std::pair{"POST", "/api/pair/start"}, std::pair{"GET", "/api/pair/status?code=A"},
                                std::pair{"GET", "/"}}) {
      SCOPED_TRACE(std::string(method) + " " + path + " Host=" + c.headers.at("Host") +
                   (c.headers.count("Origin") ? " Origin=" + c.headers.at("Origin") : ""));
      auto r = RawRequest(port_, method, path, c.headers);
      EXPECT_EQ(r.status, c.want) << r.body;
      if (c.want == 403) {
        EXPECT_EQ(r.body, "forbidden\n");
      }
    }
  }
  // Refused starts never reached the portal.
  EXPECT_EQ(portal_.Requests("/api/pair/init").size(), 4u);
}

TEST_F(PageTest, PageAndThreadDump) {
  StartServer();
  // Any GET path outside the API is answered with the page, including favicon.ico and a path with
  // a query.
  for (const char* path : {"/", "/favicon.ico", "/some/where?x=1"}) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    for (const char* text : {"<title>Quorvane</title>", "Generating pairing code&hellip;", "Pair New Client",
                             "Scan this code from the <strong>Quorvane</strong> app on your phone,<br>or paste the "
                             "string below.",
                             "Waiting for client&hellip;", "Generate new code", "Try again", "Paired successfully!",
                             "Copied!", "#0a0a0a", "#141414", "#4c8bf5", "#4caf50", "#f55", "max-width: 420px",
                             "image-rendering: pixelated"}) {
      EXPECT_NE(r.body.find(text), std::string::npos) << text;
    }
    // Texts from the server are set as text, never as markup.
    EXPECT_EQ(r.body.find("innerHTML"), std::string::npos);
  }

  // A thread that is asleep somewhere recognisable.
  std::atomic<bool> stop{false};
  // A helper thread that stays in sleep_for, so the dump shows a stack in nanosleep and a symbol
  // from this test.
  std::thread sleeper([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto dump = Call("GET", "/debug/threads");
  stop = true;
  sleeper.join();
  EXPECT_EQ(dump.status, 200);
  EXPECT_EQ(dump.headers["content-type"], "text/plain; charset=utf-8");
  // The dump starts with a line giving the process id and its thread count.
  EXPECT_TRUE(RE2::PartialMatch(dump.body, R"(process \d+: (\d+) threads)")) << dump.body;
  int threads = 0;
  // Counts the lines that start a thread's section; incrementing at after each match makes the
  // next search begin past it.
  for (size_t at = 0; (at = dump.body.find("\nthread ", at)) != std::string::npos; ++at) ++threads;
  EXPECT_GE(threads, 3);
  EXPECT_NE(dump.body.find("(this dump)"), std::string::npos);
  EXPECT_NE(dump.body.find("nanosleep"), std::string::npos) << dump.body;  // the sleeper's stack
  // Our own functions are named from the executable's symbol table.
  EXPECT_NE(dump.body.find("PageTest_PageAndThreadDump_Test::TestBody()::{lambda()#1}"), std::string::npos)
      << dump.body;
}

TEST_F(PageTest, ChromiumShowsCodeAndQR) {
  // The test is skipped, not failed, when Chromium isn't installed at this path.
  if (!base::FileExists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  StartServer();
  const std::string shot = tmp_ / "page.png";
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + (tmp_ / "chrome").string(), "--hide-scrollbars", "--window-size=520,780",
               "--virtual-time-budget=4000", "--screenshot=" + shot,
               "http://127.0.0.1:" + std::to_string(port_) + "/"};
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  opts.new_process_group = true;
  auto r = base::Run(opts, std::chrono::seconds(90));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(base::FileExists(shot)) << r->err;
  // The page script registered a code and polled its status.
  EXPECT_EQ(portal_.Requests("/api/pair/init").size(), 1u);
  EXPECT_FALSE(portal_.Requests("/api/pair/init/poll").empty());
  // Kept for a person to look at.
  const char* keep = std::getenv("QV_LOCALUI_SCREENSHOT");
  if (keep && *keep) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

TEST(QRCode, ImageDecodesForSeveralLengths) {
  TempDir tmp;
  // Lengths 1, 54 (the length of a pair string) and 211 each have to decode back to the exact
  // text.
  for (std::string text : {std::string("A"), std::string(54, 'x'), std::string("0123456789:") + std::string(200, 'Z')}) {
    auto png = localui::QRCodePNG(text, 256);
    ASSERT_TRUE(png.ok()) << png.error().message();
    ASSERT_FALSE(base::WriteFileAtomic(tmp / "q.png", *png, 0644));
    base::SpawnOptions zbar;
    zbar.argv = {"zbarimg", "--raw", "-q", tmp / "q.png"};
    zbar.stdout_mode = base::StdioMode::kPipe;
    auto r = base::Run(zbar, std::chrono::seconds(30));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, text + "\n");
  }
  // More text than a QR code holds is an error, not a broken image.
  EXPECT_FALSE(localui::QRCodePNG(std::string(3000, 'q'), 256).ok());
}

}  // namespace
