#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "base/process.h"
#include "base/strings.h"
#include "devportal/server.h"
#include "devportal/testca.h"
#include "rtc/ice_servers.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class IceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    base::IgnoreSigpipe();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IceEnv);

// A TLS stand-in portal and the ICE settings pointing at it, on a fake clock.
class IceServersTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
    auto ca = devportal::MakeTestCA(dir_.string());
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    devportal::ServerOptions so;
    so.listen = "";
    so.tls_listen = "127.0.0.1:0";
    so.tls_cert = ca_.server_cert;
    so.tls_key = ca_.server_key;
    devportal::Options po;
    po.ping_interval = 0s;
    auto srv = devportal::Server::Start(so, po);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = std::move(*srv);
    Configure(server_->wss_url() + "/ws/host?name=x");
  }
  void TearDown() override {
    rtc::SetICESettings({});
    server_.reset();
  }
  void Configure(const std::string& portal_url) {
    rtc::ICESettings s;
    s.stun_url = "stun:stun.test:19302";
    s.portal_url = portal_url;
    s.ca_file = ca_.ca_cert;
    s.clock = &clock_;
    rtc::SetICESettings(s);
  }
  size_t Requests() {
    size_t n = 0;
    for (const auto& r : server_->portal().Records()) {
      if (base::GetString(r, "kind") == "http" && base::GetString(r, "path") == "/api/turn-credentials") ++n;
    }
    return n;
  }
  void SetTurn(std::optional<int64_t> ttl) {
    devportal::TurnConfig t;
    t.urls = {"turn:198.51.100.7:3478?transport=udp"};
    t.username = "user";
    t.credential = "secret";
    t.ttl = ttl;
    server_->portal().SetTurn(t);
  }

  std::filesystem::path dir_;
  devportal::TestCA ca_;
  std::unique_ptr<devportal::Server> server_;
  base::FakeClock clock_;
};

TEST(IceServersURL, CredentialsURLFromPortalURL) {
  struct Case {
    std::string configured, env, want;
  } cases[] = {
      {"", "", "https://portal.quorvane.dev/api/turn-credentials"},
      {"wss://p.example:8443/ws/host?name=a", "", "https://p.example:8443/api/turn-credentials"},
      {"ws://p.example:8080/ws/host", "", "https://p.example:8080/api/turn-credentials"},
      {"https://p.example", "", "https://p.example/api/turn-credentials"},
      {"wss://", "", "https://portal.quorvane.dev/api/turn-credentials"},
      // Without a configured URL the environment variable is read at each call.
      {"", "wss://env.example:9/ws/host", "https://env.example:9/api/turn-credentials"},
      // The configured URL wins over the environment.
      {"wss://cfg.example/ws/host", "wss://env.example/ws/host", "https://cfg.example/api/turn-credentials"},
  };
  for (const auto& c : cases) {
    if (c.env.empty()) {
      unsetenv("QUORVANE_PORTAL");
    } else {
      setenv("QUORVANE_PORTAL", c.env.c_str(), 1);
    }
    rtc::ICESettings s;
    s.portal_url = c.configured;
    rtc::SetICESettings(s);
    EXPECT_EQ(rtc::TurnCredentialsURL(), c.want) << c.configured << " / " << c.env;
  }
  unsetenv("QUORVANE_PORTAL");
  rtc::ICESettings s;
  s.default_portal = "other.example:444";
  rtc::SetICESettings(s);
  EXPECT_EQ(rtc::TurnCredentialsURL(), "https://other.example:444/api/turn-credentials");
  rtc::SetICESettings({});
}

TEST(IceServersURL, PctEncodeUserinfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"aZ09-._~", "aZ09-._~"},
      {"a:b@c d", "a%3Ab%40c%20d"},
      {"1700000000:host/x+y=", "1700000000%3Ahost%2Fx%2By%3D"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::PctEncodeUserinfo(c.in), c.want) << c.in;
}

TEST_F(IceServersTest, TurnEntriesInPortalOrderWithEncodedCredentials) {
  devportal::TurnConfig t;
  t.urls = {"turn:198.51.100.7:3478?transport=udp", "stun:drop.me:3478", "turns:turn.example:5349?transport=tcp",
            "http://nonsense"};
  t.username = "1700000000:a b@c";
  t.credential = "p:w@ rd";
  t.ttl = 86400;
  server_->portal().SetTurn(t);
  auto list = rtc::ICEServers();
  std::vector<std::string> want = {
      "stun:stun.test:19302",
      "turn:1700000000%3Aa%20b%40c:p%3Aw%40%20rd@198.51.100.7:3478?transport=udp",
      "turns:1700000000%3Aa%20b%40c:p%3Aw%40%20rd@turn.example:5349?transport=tcp",
  };
  EXPECT_EQ(list, want);
  // The request carried no credential of the host.
  auto recs = server_->portal().Records();
  ASSERT_EQ(Requests(), 1u);
  for (const auto& r : recs) {
    if (base::GetString(r, "kind") == "http") {
      EXPECT_EQ(base::GetString(r, "authorization"), "");
    }
  }
}

// The lifetime rule: missing or <= 0 counts as an hour; otherwise the list is
// reused for max(ttl/2, ttl-300) seconds and never past the credentials' life.
TEST_F(IceServersTest, LifetimeTable) {
  struct Case {
    std::optional<int64_t> ttl;
    int64_t reuse;
  } cases[] = {{std::nullopt, 3300}, {0, 3300}, {-5, 3300}, {600, 300},
               {601, 301},          {86400, 86100}, {100, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl ? std::to_string(*c.ttl) : "absent");
    Configure(server_->wss_url() + "/ws/host");
    SetTurn(c.ttl);
    size_t before = Requests();
    ASSERT_EQ(rtc::ICEServers().size(), 2u);
    EXPECT_EQ(Requests(), before + 1);
    clock_.Advance(std::chrono::seconds(c.reuse) - 1ms);
    EXPECT_EQ(rtc::ICEServers().size(), 2u);
    EXPECT_EQ(Requests(), before + 1) << "reused within its life";
    clock_.Advance(1ms);
    EXPECT_EQ(rtc::ICEServers().size(), 2u);
    EXPECT_EQ(Requests(), before + 2) << "fetched again once expired";
  }
}

TEST_F(IceServersTest, FailuresFallBackToStunForAMinute) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"401", 401, R"({"error":"no"})"},
      {"500", 500, "oops"},
      {"not JSON", 200, "<html>"},
      {"empty credential", 200, R"({"urls":["turn:h:3478"],"username":"u","credential":"","ttl":600})"},
      {"empty username", 200, R"({"urls":["turn:h:3478"],"username":"","credential":"c","ttl":600})"},
      {"ttl not an integer", 200, R"({"urls":["turn:h:3478"],"username":"u","credential":"c","ttl":1.5})"},
      {"ttl a string", 200, R"({"urls":["turn:h:3478"],"username":"u","credential":"c","ttl":"600"})"},
      {"urls not a list", 200, R"({"urls":"turn:h:3478","username":"u","credential":"c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(server_->wss_url());
    server_->portal().Override("/api/turn-credentials", c.status, c.body);
    size_t before = Requests();
    EXPECT_EQ(rtc::ICEServers(), std::vector<std::string>{"stun:stun.test:19302"});
    clock_.Advance(59s);
    EXPECT_EQ(rtc::ICEServers(), std::vector<std::string>{"stun:stun.test:19302"});
    EXPECT_EQ(Requests(), before + 1) << "no new request within 60 s";
    clock_.Advance(1s);
    rtc::ICEServers();
    EXPECT_EQ(Requests(), before + 2);
    server_->portal().Override("/api/turn-credentials", 0, "");
  }
}

TEST_F(IceServersTest, UnreachableOrUntrustedPortalGivesStunOnly) {
  // Nothing listens there.
  Configure("wss://127.0.0.1:1/ws/host");
  EXPECT_EQ(rtc::ICEServers(), std::vector<std::string>{"stun:stun.test:19302"});
  // A certificate we do not trust.
  SetTurn(600);
  rtc::ICESettings s;
  s.stun_url = "stun:stun.test:19302";
  s.portal_url = server_->wss_url();
  s.ca_file = "/nonexistent-ca.pem";
  s.clock = &clock_;
  rtc::SetICESettings(s);
  EXPECT_EQ(rtc::ICEServers(), std::vector<std::string>{"stun:stun.test:19302"});
}

TEST_F(IceServersTest, LongListsAreCut) {
  devportal::TurnConfig t;
  for (int i = 0; i < 100; ++i) t.urls.push_back("turn:h" + std::to_string(i) + ":3478");
  t.username = "u";
  t.credential = "c";
  t.ttl = 3600;
  server_->portal().SetTurn(t);
  auto list = rtc::ICEServers();
  ASSERT_EQ(list.size(), rtc::kMaxICEServers);
  EXPECT_EQ(list.back(), "turn:u:c@h62:3478");
}

}  // namespace
