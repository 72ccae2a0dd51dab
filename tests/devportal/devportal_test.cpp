/*
 * Tests a development portal server and its executable: WebSocket routing between host and client
 * peers, host token checks, pings on a fake clock, TURN credentials and endpoint overrides over
 * TLS, pairing endpoints, and the command line. Http makes one libcurl request per call, and Peer
 * wraps a signaling WebSocket with at most one read in flight so a test can wait with a time
 * limit. Each PortalTest test calls Start with its options, then talks to the server over both
 * HTTP and WebSocket. The global environment runs once before all tests: it ignores SIGPIPE,
 * initializes libcurl and clears proxy variables.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "devportal/server.h"
#include "devportal/testca.h"
#include "signaling/websocket.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class DevEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    base::IgnoreSigpipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With these unset, no loopback request from the tests is sent through a proxy taken from the
    // runner's environment.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
};
// Registered during static initialization; gtest owns the environment object from here on.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DevEnv);

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
};

// libcurl write callback: appends the s*n received bytes to the string given as WRITEDATA.
// Returning anything other than s*n would make libcurl abort the transfer.
size_t Append(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// A new easy handle per call. Only "POST" sends a body; any other method goes out as a GET. A
// non-empty ca replaces the default CA bundle. If the transfer fails (refused, 20 s time-out),
// status stays 0 and location stays empty.
Reply Http(const std::string& method, const std::string& url, const std::string& body = "", const std::string& ca = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, since the tests run other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Sent on every request, GET included.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  // Status and redirect target are read only from a completed transfer.
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* loc = nullptr;
    // FOLLOWLOCATION is never set, so a 302 is returned as is and this gives the Location it
    // names.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    if (loc) r.location = loc;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// A parse failure gives a default Json, so an expectation on it fails instead of throwing.
base::Json J(const std::string& text) {
  auto j = base::ParseJSON(text);
  return j.ok() ? *j : base::Json();
}

// A WebSocket peer of the stand-in: reads with a time limit.
class Peer {
 public:
  // A non-empty token goes out as "Authorization: Bearer <token>". On failure it returns null and,
  // when error is given, fills it with the dial error's message.
  static std::unique_ptr<Peer> Dial(const std::string& url, const std::string& token = "", const std::string& ca = "",
                                    std::string* error = nullptr) {
    signaling::DialRequest req{url, {}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    signaling::WebSocketOptions o;
    o.ca_file = ca;
    o.use_env_proxy = false;
    auto c = signaling::DialWebSocket(req, o);
    if (!c.ok()) {
      if (error) *error = c.error().message();
      return nullptr;
    }
    auto p = std::make_unique<Peer>();
    p->conn_ = std::move(*c);
    return p;
  }
  // ForceClose first so that a Read still blocked on the async thread returns; then waiting keeps
  // that thread from outliving conn_.
  ~Peer() {
    conn_->ForceClose();
    if (pending_.valid()) pending_.wait();
  }
  // The next message, or "" after 10 s / on error.
  std::string Next() {
    // A read left pending by an earlier time-out is reused, so a message arriving late is returned
    // by the next call instead of being lost.
    if (!pending_.valid()) pending_ = std::async(std::launch::async, [this] { return conn_->Read(); });
    if (pending_.wait_for(10s) != std::future_status::ready) return "";
    // get() leaves the future invalid, so the next call starts a new read.
    auto r = pending_.get();
    return r.ok() ? *r : "";
  }
  // The next message of the given type, skipping pings.
  base::Json NextOf(const std::string& type) {
    // Looks at up to 20 messages; any of another type, pings included, is dropped. An empty text
    // (time-out or error) ends the search with a null Json.
    for (int i = 0; i < 20; ++i) {
      std::string text = Next();
      if (text.empty()) return {};
      auto j = J(text);
      if (j.is_object() && j["type"] == type) return j;
    }
    return {};
  }
  // Write returns a falsy value on success. A failed ASSERT here returns only from Send, not from
  // the test.
  void Send(const std::string& text) { ASSERT_FALSE(conn_->Write(text)); }

 private:
  std::unique_ptr<signaling::Conn> conn_;
  std::future<base::Result<std::string>> pending_;
};

class PortalTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
  }
  // Stops the server at a fixed point, before the fixture's clock and temporary folder are
  // destroyed.
  void TearDown() override {
    server_.reset();
  }
  // base_ is the plain HTTP address on the server's port. The TLS port, when configured, is read
  // separately through tls_port().
  void Start(devportal::Options po, devportal::ServerOptions so = {}) {
    auto s = devportal::Server::Start(so, std::move(po));
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  std::string HostURL(const std::string& name) { return server_->ws_url() + "/ws/host?name=" + name + "&version=v0.9.12"; }

  std::filesystem::path dir_;
  base::FakeClock clock_;  // outlives the server that may run on it
  std::unique_ptr<devportal::Server> server_;
  std::string base_;
};

// Builds the expected host-list payload {"hosts":[{"name":…,"online":…},…]} in the order given.
base::Json HostList(std::vector<std::pair<std::string, bool>> hosts) {
  base::Json list = base::Json::array();
  for (auto& [n, on] : hosts) list.push_back(base::Json{{"name", n}, {"online", on}});
  return base::Json{{"hosts", list}};
}

// Each peer first gets a host list; the test expects one ping right after alpha's first list.
TEST_F(PortalTest, RoutesByAddressAndAnnouncesHosts) {
  devportal::Options po;
  po.ping_interval = 0s;
  Start(po);
  auto a = Peer::Dial(HostURL("alpha"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NextOf("host-list")["payload"], HostList({{"alpha", true}}));
  EXPECT_EQ(a->Next(), R"({"type":"ping"})");
  auto b = Peer::Dial(HostURL("beta"));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->NextOf("host-list")["payload"], HostList({{"alpha", true}, {"beta", true}}));
  EXPECT_EQ(b->NextOf("host-list")["payload"], HostList({{"alpha", true}, {"beta", true}}));
  auto c = Peer::Dial(server_->ws_url() + "/ws/client?id=c1");
  ASSERT_TRUE(c);
  // Waits for the client's connect record so that c1 is registered before anything is addressed to
  // it.
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "peer") == "client:c1"; }));

  // client -> host: "from" is set by the portal, whatever the sender wrote.
  c->Send(R"({"type":"offer","from":"host:forged","to":"host:alpha","payload":{"sdp":"v=0","type":"offer"}})");
  // Comparing the marshalled text checks the field order too, and that the forged "from" was
  // replaced.
  EXPECT_EQ(base::Marshal(a->NextOf("offer")),
            R"({"type":"offer","from":"client:c1","to":"host:alpha","payload":{"sdp":"v=0","type":"offer"}})");
  // host -> client, host -> host.
  a->Send(R"({"type":"answer","to":"client:c1","payload":{"sdp":"v=1","type":"answer"}})");
  EXPECT_EQ(c->NextOf("answer")["from"], "host:alpha");
  a->Send(R"({"type":"host-offer","to":"host:beta","payload":{"type":"offer","sdp":"x"}})");
  EXPECT_EQ(b->NextOf("host-offer")["from"], "host:alpha");
  // Addressed to nobody: recorded; for the portal itself: recorded only.
  a->Send(R"({"type":"host-relay","to":"host:gamma","payload":{}})");
  a->Send(R"({"type":"host-caps","payload":{"caps":null,"ethernet":true,"battery":false}})");
  a->Send("garbage");
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "undeliverable" && base::GetString(r, "to") == "host:gamma"; }));
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "type") == "host-caps" && base::GetString(r, "peer") == "host:alpha"; }));
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "invalid" && base::GetString(r, "text") == "garbage"; }));

  // A host leaving: the others hear it.
  b.reset();
  // Dropping b closes its connection via Peer's destructor; beta stays in the list, marked
  // offline.
  EXPECT_EQ(a->NextOf("host-list")["payload"], HostList({{"alpha", true}, {"beta", false}}));
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "disconnect" && base::GetString(r, "peer") == "host:beta"; }));

  // Messages for a client that is not connected wait in its inbox (HTTP test API too).
  a->Send(R"({"type":"answer","to":"client:later","payload":{"n":1}})");
  // wait=5000 lets the request wait for the message; the reply is an array holding the one queued
  // envelope.
  auto inbox = J(Http("GET", base_ + "/test/inbox?client=later&wait=5000").body);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["from"], "host:alpha");
  // The test API delivers as any sender.
  auto sent = Http("POST", base_ + "/test/send",
                   R"({"from":"client:phone","envelope":{"type":"approval-response","to":"host:alpha","payload":{"approvalId":"1"}}})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(a->NextOf("approval-response")["from"], "client:phone");
  EXPECT_EQ(J(Http("GET", base_ + "/test/hosts").body), base::Json::array({"alpha"}));
}

// Only the flag token passes at first. "file-token" fails because the token file does not exist
// yet.
TEST_F(PortalTest, HostTokensAreChecked) {
  devportal::Options po;
  po.tokens = {"flag-token"};
  po.token_file = (dir_ / "token").string();
  po.ping_interval = 0s;
  Start(po);
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {{"flag-token", true}, {"", false}, {"wrong", false}, {"file-token", false}};
  for (const auto& c : cases) {
    std::string err;
    auto p = Peer::Dial(HostURL("h"), c.token, "", &err);
    EXPECT_EQ(p != nullptr, c.ok) << c.token;
    if (!c.ok) {
      // Any refused token shows up to the dialer as an HTTP 401 on the upgrade.
      EXPECT_EQ(err, "websocket: bad handshake (HTTP 401)");
    }
  }
  // The token file is read at every upgrade.
  ASSERT_FALSE(base::WriteFileAtomic((dir_ / "token").string(), "file-token\n", 0600));
  EXPECT_TRUE(Peer::Dial(HostURL("h"), "file-token"));
  // Test clients need no token.
  EXPECT_TRUE(Peer::Dial(server_->ws_url() + "/ws/client?id=x"));
  // The refused record keeps the Authorization header exactly as sent.
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "refused" && base::GetString(r, "authorization") == "Bearer wrong"; }));
}

// With ping_on_connect off, the host list is the only message before the clock moves. Each 10 s
// Advance reaches the next ping time.
TEST_F(PortalTest, PingsHostsOnItsClock) {
  auto& clock = clock_;
  devportal::Options po;
  po.clock = &clock;
  po.ping_on_connect = false;
  po.ping_interval = 10s;
  Start(po);
  auto a = Peer::Dial(HostURL("alpha"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NextOf("host-list")["type"], "host-list");
  clock.Advance(10s);
  EXPECT_EQ(a->Next(), R"({"type":"ping"})");
  // The silence covers the ping due at 20 s; the one at 30 s comes after it is lifted.
  server_->portal().Silence("host:alpha", true);
  clock.Advance(10s);
  server_->portal().Silence("host:alpha", false);
  clock.Advance(10s);
  EXPECT_EQ(a->Next(), R"({"type":"ping"})");
}

TEST_F(PortalTest, TurnCredentialsAndOverridesOverTls) {
  // Writes a CA and a server certificate and key into the test folder; the client trusts ca_cert.
  auto ca = devportal::MakeTestCA(dir_.string());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  devportal::ServerOptions so;
  so.tls_listen = "127.0.0.1:0";
  so.tls_cert = ca->server_cert;
  so.tls_key = ca->server_key;
  devportal::Options po;
  // URLs, username, credential and a TTL of 600, echoed as the JSON body below.
  po.turn = devportal::TurnConfig{{"turn:1.2.3.4:3478"}, "u", "c", 600};
  Start(po, so);
  std::string https = "https://127.0.0.1:" + std::to_string(server_->tls_port());
  auto r = Http("GET", https + "/api/turn-credentials", "", ca->ca_cert);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"urls":["turn:1.2.3.4:3478"],"username":"u","credential":"c","ttl":600})");
  // Plain HTTP serves the same state.
  EXPECT_EQ(Http("POST", base_ + "/test/override", R"({"path":"/api/turn-credentials","status":500,"body":"boom","count":1})").status, 200);
  r = Http("GET", https + "/api/turn-credentials", "", ca->ca_cert);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom");
  // count 1 means the override answers once; the next request gets the real response again.
  EXPECT_EQ(Http("GET", https + "/api/turn-credentials", "", ca->ca_cert).status, 200) << "count 1: used up";
  server_->portal().SetTurn(std::nullopt);
  // With no TURN configuration the endpoint answers 404.
  EXPECT_EQ(Http("GET", https + "/api/turn-credentials", "", ca->ca_cert).status, 404);
  // wss with the same certificate.
  EXPECT_TRUE(Peer::Dial(server_->wss_url() + "/ws/host?name=t", "", ca->ca_cert));
}

TEST_F(PortalTest, PairingEndpoints) {
  devportal::Options po;
  po.ping_interval = 0s;
  po.tokens = {"unused"};
  po.portal_url = "ws://127.0.0.1/ws/host";
  Start(po);
  auto& portal = server_->portal();
  // Claim flow.
  portal.AddClaimCode("AbC123", "tok-claimed");
  auto r = Http("POST", base_ + "/api/pair/claim", R"({"code":"AbC123","name":"desk"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(J(r.body), J(R"({"token":"tok-claimed","portalUrl":"ws://127.0.0.1/ws/host"})"));
  // A claim code works once: claiming it again gives 404.
  r = Http("POST", base_ + "/api/pair/claim", R"({"code":"AbC123","name":"desk"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(J(r.body)["error"], "invalid or expired code");
  EXPECT_EQ(Http("POST", base_ + "/api/pair/claim", "not json").status, 400);
  // The issued token opens /ws/host.
  EXPECT_TRUE(Peer::Dial(HostURL("desk"), "tok-claimed"));
  // Registered over HTTP too.
  EXPECT_EQ(J(Http("POST", base_ + "/test/pair/code", R"({"code":"X1","token":"t-x1"})").body)["token"], "t-x1");
  EXPECT_EQ(J(Http("POST", base_ + "/api/pair/claim", R"({"code":"X1","name":"n"})").body)["token"], "t-x1");

  // New-code flow: register, poll, claim with a sealed registration, poll again.
  r = Http("POST", base_ + "/api/pair/init", R"({"code":"0A1B2C3D4E","name":"desk","pollSecret":"s3cret","pubkey":"PK"})");
  EXPECT_EQ(r.status, 200);
  // An empty code is refused with 400.
  EXPECT_EQ(Http("POST", base_ + "/api/pair/init", R"({"code":"","name":"desk","pollSecret":"x"})").status, 400);
  std::string poll = base_ + "/api/pair/init/poll?code=0A1B2C3D4E&secret=s3cret";
  EXPECT_EQ(J(Http("GET", poll).body), J(R"({"claimed":false})"));
  // A wrong secret gives 403; an unknown code gives 404.
  EXPECT_EQ(Http("GET", base_ + "/api/pair/init/poll?code=0A1B2C3D4E&secret=nope").status, 403);
  EXPECT_EQ(Http("GET", base_ + "/api/pair/init/poll?code=ZZ&secret=s3cret").status, 404);
  auto pending = J(Http("GET", base_ + "/test/pair/pending").body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["pubkey"], "PK");
  // No code is named here, so this relies on the one pending registration; the reply tells which
  // code was claimed.
  auto claimed = J(Http("POST", base_ + "/test/pair/claim", R"({"token":"t-new","encryptedClientKey":{"sealed":"abc"}})").body);
  EXPECT_EQ(claimed["code"], "0A1B2C3D4E");
  EXPECT_EQ(Http("GET", poll).body,
            R"({"claimed":true,"token":"t-new","portalUrl":"ws://127.0.0.1/ws/host","encryptedClientKey":{"sealed":"abc"}})");
  EXPECT_TRUE(Peer::Dial(HostURL("desk2"), "t-new"));

  // Endpoints made to fail.
  portal.Override("/api/pair/init", 403, R"({"error":"forbidden"})");
  EXPECT_EQ(Http("POST", base_ + "/api/pair/init", R"({"code":"C2","name":"d","pollSecret":"s"})").status, 403);
  // Status 0 clears the override for the path.
  portal.Override("/api/pair/init", 0, "");
  // One 500 reply whose body still claims success, to test how a poller treats an error status
  // with a body.
  portal.Override("/api/pair/init/poll", 500, R"({"claimed":true,"token":"from-500"})", 1);
  r = Http("GET", poll);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(J(r.body)["token"], "from-500");

  // GitHub sign-in stand-in: a redirect to the host's listener with a token.
  r = Http("GET", base_ + "/auth/github?host=1&host_port=45678");
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(base::HasPrefix(r.location, "http://127.0.0.1:45678/oauth/callback?token=gh-")) << r.location;

  // Every request was recorded with its body.
  auto rec = portal.WaitRecord([](const base::Json& x) {
    return base::GetString(x, "kind") == "http" && base::GetString(x, "path") == "/api/pair/claim" && base::GetString(x, "body") == R"({"code":"AbC123","name":"desk"})";
  });
  EXPECT_TRUE(rec);
}

TEST(DevportalExecutable, PrintsItsAddressesAndServes) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  base::SpawnOptions so;
  so.argv = {std::string(QV_BIN_DIR) + "/quorvane-devportal", "-listen", "127.0.0.1:0", "-tls-listen=127.0.0.1:0",
             "-tls-selfsigned", (dir / "tls").string(), "-token", "tok", "--log", (dir / "log.jsonl").string()};
  so.stdout_mode = base::StdioMode::kPipe;
  // A process group of its own, so KillGroup below reaches every process the portal starts.
  so.new_process_group = true;
  auto child = base::Spawn(so);
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out;
  char buf[512];
  // Reads until "ready\n" or end of output/error; the address and CA lines come before it.
  while (out.find("ready\n") == std::string::npos) {
    ssize_t n = read(child->stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  std::string ws, wss, ca;
  for (const auto& line : base::Split(out, "\n")) {
    if (base::HasPrefix(line, "listening ws://")) ws = line.substr(10);
    if (base::HasPrefix(line, "listening wss://")) wss = line.substr(10);
    // The CA path printed by -tls-selfsigned, which the wss dial below trusts.
    if (base::HasPrefix(line, "ca ")) ca = line.substr(3);
  }
  ASSERT_FALSE(ws.empty()) << out;
  ASSERT_FALSE(wss.empty()) << out;
  std::string http = "http://" + ws.substr(5);
  EXPECT_EQ(Http("GET", http + "/health").body, "ok\n");
  EXPECT_TRUE(Peer::Dial(wss + "/ws/host?name=exe", "tok", ca));
  auto records = J(Http("GET", http + "/test/records").body);
  ASSERT_TRUE(records.is_array());
  bool seen = false;
  for (auto& r : records) seen |= base::GetString(r, "kind") == "connect" && base::GetString(r, "peer") == "host:exe";
  EXPECT_TRUE(seen);
  // SIGTERM is expected to end the process with status 0 and leave the JSON log with the host's
  // record.
  base::KillGroup(child->pid, SIGTERM);
  EXPECT_EQ(base::WaitExit(child->pid), 0);
  auto log = base::ReadFile((dir / "log.jsonl").string());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("\"peer\":\"host:exe\""), std::string::npos);
  // Bad flags are refused.
  base::SpawnOptions bad;
  bad.argv = {std::string(QV_BIN_DIR) + "/quorvane-devportal", "-nope", "1"};
  bad.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(bad, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok());
  // An unknown flag exits with 2, and usage goes to standard error.
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(r->err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(r->err.find("  -token-file FILE"), std::string::npos) << r->err;
  // -help lists every flag on standard output.
  for (const char* help : {"-help", "--help", "-h"}) {
    base::SpawnOptions ask;
    ask.argv = {std::string(QV_BIN_DIR) + "/quorvane-devportal", help};
    ask.stdout_mode = base::StdioMode::kPipe;
    ask.stderr_mode = base::StdioMode::kPipe;
    auto h = base::Run(ask, std::chrono::seconds(20));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->exit_code, 0) << help;
    EXPECT_EQ(h->err, "");
    for (const char* flag : {"-listen ADDR", "-tls-selfsigned DIR", "-claim-code CODE=TOK", "-log FILE"}) {
      EXPECT_NE(h->out.find(flag), std::string::npos) << help << ": " << flag << "\n" << h->out;
    }
  }
}

}  // namespace
