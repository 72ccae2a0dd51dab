#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "devportal/server.h"
#include "devportal/testca.h"
#include "signaling/client.h"
#include "signaling/websocket.h"
#include "test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Binds to port 0 so the system picks a free loopback port, reads it back, then closes the socket
// so tinyproxy can bind it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Returns whether a TCP connect to the loopback port succeeds, used to tell when tinyproxy is
// listening.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A TLS stand-in portal with a test CA; the proxy variables are cleared.
class WssTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"sigwss"};
  void SetUp() override {
    // Both upper- and lower-case spellings are cleared, since either could point the dialer at a
    // proxy.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    dir_ = tmp_.path();
    auto ca = devportal::MakeTestCA(dir_.string());
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    devportal::ServerOptions so;
    // Only the TLS listener gets an address; port 0 lets the system choose, and wss_url and
    // tls_port report it.
    so.listen = "";
    so.tls_listen = "127.0.0.1:0";
    so.tls_cert = ca_.server_cert;
    so.tls_key = ca_.server_key;
    devportal::Options po;
    po.tokens = {"tok-1"};
    po.ping_interval = 0s;
    auto srv = devportal::Server::Start(so, po);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    // The proxy was started in its own process group, so the signal reaches the whole group;
    // WaitExit then reaps it.
    if (proxy_pid_ > 0) {
      base::KillGroup(proxy_pid_, SIGTERM);
      base::WaitExit(proxy_pid_);
    }
    for (const char* v : {"HTTPS_PROXY", "NO_PROXY"}) unsetenv(v);
  }
  // The client and its WebSocketDialer share the fixture's clock. ca_file chooses which CA the TLS
  // handshake trusts, and an empty string leaves the test CA untrusted.
  signaling::Client& Start(const std::string& ca_file) {
    signaling::ClientOptions opts;
    opts.clock = &clock_;
    signaling::WebSocketOptions wo;
    wo.clock = &clock_;
    wo.ca_file = ca_file;
    opts.dialer = std::make_shared<signaling::WebSocketDialer>(wo);
    client_ = std::make_unique<signaling::Client>(server_->wss_url() + "?name=desk", "tok-1", opts);
    client_->Connect();
    return *client_;
  }
  // Starts tinyproxy on a free port; returns the port.
  int StartTinyproxy() {
    // Returns 0 when tinyproxy is not on PATH, fails to spawn, or is not accepting connections
    // within 500 × 10 ms.
    if (base::LookPath("tinyproxy").empty()) return 0;
    int port = FreePort();
    std::string conf = (dir_ / "tinyproxy.conf").string();
    log_file_ = (dir_ / "tinyproxy.log").string();
    // The config lets only loopback in and logs to a file, so the test can find the CONNECT line
    // afterwards.
    std::string text = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                       log_file_ + "\"\n";
    EXPECT_FALSE(base::WriteFileAtomic(conf, text, 0644));
    base::SpawnOptions so;
    // "-d" keeps tinyproxy in the foreground, so the spawned pid is the proxy itself.
    so.argv = {"tinyproxy", "-d", "-c", conf};
    so.new_process_group = true;
    so.stdout_mode = base::StdioMode::kNull;
    so.stderr_mode = base::StdioMode::kNull;
    auto child = base::Spawn(so);
    if (!child.ok()) return 0;
    proxy_pid_ = child->pid;
    for (int i = 0; i < 500 && !CanConnect(port); ++i) std::this_thread::sleep_for(10ms);
    return CanConnect(port) ? port : 0;
  }

  sigtest::LogCapture log_;
  std::filesystem::path dir_;
  devportal::TestCA ca_;
  base::FakeClock clock_;
  std::unique_ptr<devportal::Server> server_;
  std::unique_ptr<signaling::Client> client_;
  pid_t proxy_pid_ = -1;
  std::string log_file_;
};

TEST_F(WssTest, ChecksTheCertificate) {
  Start("");  // the test CA is not trusted
  auto line = log_.Wait("signaling: connect failed: dial: tls handshake: ");
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
  // The handshake fails before the WebSocket upgrade, so the portal has no record at all.
  EXPECT_EQ(server_->portal().Records().size(), 0u);
}

TEST_F(WssTest, ThroughAConnectProxy) {
  int port = StartTinyproxy();
  ASSERT_NE(port, 0) << "tinyproxy did not start";
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  auto& c = Start(ca_.ca_cert);
  auto conn = server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "connect"; });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["authorization"], "Bearer tok-1");
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "type") == "pong"; }));
  EXPECT_TRUE(c.Connected());
  // The proxy saw the tunnel to the portal's port.
  auto log = base::ReadFile(log_file_);
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("CONNECT"), std::string::npos) << *log;
  // The tunnel target must be the portal's TLS port, showing the proxy carried this very
  // connection.
  EXPECT_NE(log->find(std::to_string(server_->tls_port())), std::string::npos) << *log;
}

TEST_F(WssTest, ProxyFailuresAndExceptions) {
  // A proxy that is not there: the dial fails and is retried.
  setenv("HTTPS_PROXY", "127.0.0.1:1", 1);
  Start(ca_.ca_cert);
  auto line = log_.Wait("signaling: connect failed: dial: dial tcp 127.0.0.1:1: ");
  ASSERT_FALSE(line.empty());
  // The first client is destroyed before the second starts, so it stops retrying against the dead
  // proxy.
  client_.reset();
  // NO_PROXY names the portal: it is reached directly.
  setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  Start(ca_.ca_cert);
  ASSERT_TRUE(server_->portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "connect"; }));
}

}  // namespace
