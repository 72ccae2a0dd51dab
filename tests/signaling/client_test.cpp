#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "devportal/server.h"
#include "signaling/client.h"
#include "test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Registered through kEnv, so gtest runs SetUp once before any test in this binary and takes
// ownership of the object.
class SigEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SigEnv);

// A client on a fake clock against a plain stand-in portal that accepts "tok-1".
class ClientTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"sigclient"};
  // Only "tok-1" is accepted, so a token file holding anything else makes the portal refuse the
  // upgrade.
  void SetUp() override {
    dir_ = tmp_.path();
    token_file_ = (dir_ / "token").string();
    devportal::ServerOptions so;
    devportal::Options po;
    po.tokens = {"tok-1"};
    po.ping_interval = 0s;
    auto srv = devportal::Server::Start(so, po);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = std::move(*srv);
  }
  // The client is destroyed first, while the portal it talks to still exists.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }
  // WriteFileAtomic returns an error that is false on success. An ASSERT here returns only from
  // this helper, not from the test.
  void WriteToken(const std::string& t) { ASSERT_FALSE(base::WriteFileAtomic(token_file_, t, 0600)); }
  // Always points the client at the fixture's clock, overriding any clock in opts. The constructor
  // gets an empty token, so every dial takes its token from TokenFunc. "?name=desk" is what the
  // portal records as peer "host:desk".
  signaling::Client& MakeClient(signaling::ClientOptions opts = {}) {
    opts.clock = &clock_;
    client_ = std::make_unique<signaling::Client>(server_->ws_url() + "/?name=desk", "", opts);
    std::string path = token_file_;
    // The path is captured by value so the function does not refer back to the fixture. An
    // unreadable file yields an empty string, the same as an empty file.
    client_->TokenFunc = [path] {
      auto t = base::ReadFile(path);
      return t.ok() ? *t : std::string();
    };
    return *client_;
  }
  devportal::Portal& portal() { return server_->portal(); }
  // Ends the client with the test body's scope: declared after what the
  // client's callbacks use, it ends the client before those go (also when an
  // assertion returns early).
  struct CloseAtEnd {
    signaling::Client& c;
    ~CloseAtEnd() { c.Close(); }
  };
  // Each matching record adds the comparison's bool, which is 0 or 1.
  size_t CountRecords(const std::string& kind) {
    size_t n = 0;
    for (const auto& r : portal().Records()) n += base::GetString(r, "kind") == kind;
    return n;
  }
  // The mutable seen counter makes the predicate true only on the n-th matching record it is
  // shown. For n = 2, the first "connect" is passed over and the call waits for the redial.
  bool WaitRecords(const std::string& kind, size_t n) {
    return portal()
        .WaitRecord([&, seen = size_t{0}](const base::Json& r) mutable { return base::GetString(r, "kind") == kind && ++seen == n; })
        .has_value();
  }

  // Members are destroyed in reverse order, so clock_ outlives server_ and client_, and the client
  // holds a pointer to it.
  sigtest::LogCapture log_;
  std::filesystem::path dir_;
  std::string token_file_;
  base::FakeClock clock_;
  std::unique_ptr<devportal::Server> server_;
  std::unique_ptr<signaling::Client> client_;
};

TEST_F(ClientTest, ConnectsWithTokenAnswersPingAndHandsOnEnvelopes) {
  WriteToken("tok-1");
  auto& c = MakeClient();
  std::mutex mu;
  std::vector<signaling::Envelope> got;
  std::thread::id connected_thread;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false}, other_thread{false};
  // Declared after mu, got and the atomics, so the client is closed before the state its callbacks
  // touch is destroyed.
  CloseAtEnd end{c};
  c.OnConnected = [&] {
    connected_thread = std::this_thread::get_id();
    // The portal's first ping is already on its way; its pong must still come
    // after what we send here.
    std::this_thread::sleep_for(100ms);
    c.Send({"host-caps", "", "", R"({"caps":null,"ethernet":true,"battery":false})"});
  };
  c.OnMessage = [&](const signaling::Envelope& env) {
    // fetch_add returns the previous count, so a nonzero value means another OnMessage call was
    // still running.
    if (inside.fetch_add(1) != 0) overlap = true;
    if (std::this_thread::get_id() != connected_thread) other_thread = true;
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(env);
    }
    inside.fetch_sub(1);
  };
  // Before Connect there is no connection, and Send fails at once instead of queueing.
  EXPECT_EQ(c.Send({"usage-data", "", "", "{}"}).message(), "not connected");
  c.Connect();

  auto conn = portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "connect"; });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["peer"], "host:desk");
  EXPECT_EQ((*conn)["path"], "/ws/host");
  EXPECT_EQ((*conn)["authorization"], "Bearer tok-1");
  ASSERT_FALSE(log_.Wait("signaling: connected to " + server_->ws_url() + "/?name=desk").empty());

  auto pong = portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "message" && base::GetString(r, "type") == "pong"; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(base::Marshal((*pong)["envelope"]), R"({"type":"pong"})");
  auto caps = portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "message" && base::GetString(r, "type") == "host-caps"; });
  ASSERT_TRUE(caps);
  // Comparing the portal's sequence numbers shows that the Send made inside OnConnected was
  // written before the reply to the first ping.
  EXPECT_LT((*caps)["seq"].get<int>(), (*pong)["seq"].get<int>()) << "host-caps before the first pong";

  // A frame that is not JSON is logged and the connection stays.
  ASSERT_TRUE(portal().SendRaw("host:desk", "this is not json"));
  ASSERT_FALSE(log_.Wait("signaling: invalid message: ").empty());
  // Envelopes arrive in order, one at a time, on the reading thread, "from" as the portal set it.
  for (int i = 0; i < 20; ++i) {
    // The portal delivers each injected envelope with "from" set to "client:c1", whatever the
    // envelope itself carries.
    ASSERT_TRUE(portal().Inject(base::Json{{"type", "offer"}, {"to", "host:desk"}, {"payload", {{"n", i}}}}, "client:c1"));
  }
  // Frames are read in order, so the second pong proves that the invalid frame and all 20 offers
  // were read before it.
  ASSERT_TRUE(portal().SendRaw("host:desk", R"({"type":"ping"})"));
  ASSERT_TRUE(portal().WaitRecord([seen = 0](const base::Json& r) mutable {
    return base::GetString(r, "kind") == "message" && base::GetString(r, "type") == "pong" && ++seen == 2;
  }));
  // Polls for at most 200 × 10 ms = 2 s of real time, because OnMessage may still be running after
  // the pong.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (got.size() >= 21) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(got.size(), 21u);  // the host-list at connection, then 20 offers; no ping
  EXPECT_EQ(got[0].type, "host-list");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i + 1].type, "offer");
    EXPECT_EQ(got[i + 1].from, "client:c1");
    EXPECT_EQ(got[i + 1].payload, "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(other_thread);
  // One connect and no disconnect show that the invalid frame did not drop the connection.
  EXPECT_EQ(CountRecords("connect"), 1u);
  EXPECT_EQ(CountRecords("disconnect"), 0u);
}

// With an empty token the client schedules a check each second instead of dialling.
// WaitForTimers(1) blocks until that check is armed, so each Advance lands on it.
TEST_F(ClientTest, EmptyTokenFileMeansNoDialUntilWritten) {
  WriteToken("");
  auto& c = MakeClient();
  c.Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(1s);
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(CountRecords("connect") + CountRecords("refused"), 0u) << "no attempt while the token file is empty";
  WriteToken("tok-1");
  // The token is written before this Advance, so the check it fires finds "tok-1" and dials.
  clock_.Advance(1s);  // the next check, one second later, dials
  ASSERT_TRUE(WaitRecords("connect", 1));
}

TEST_F(ClientTest, SilentPortalIsDroppedAfter15sAndRedialledAfter2s) {
  WriteToken("tok-1");
  auto& c = MakeClient();
  c.Connect();
  ASSERT_TRUE(WaitRecords("connect", 1));
  ASSERT_TRUE(portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "type") == "pong"; }));
  // Only the read deadline is left once the pong's write is done.
  for (int i = 0; i < 500 && clock_.Pending() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock_.Pending(), 1u);
  // At 14 s the read deadline has not yet passed; the 15th second below trips it.
  clock_.Advance(14s);
  EXPECT_EQ(CountRecords("disconnect"), 0u);
  clock_.Advance(1s);
  ASSERT_FALSE(log_.Wait("signaling: disconnected, reconnecting in 2s").empty());
  ASSERT_TRUE(WaitRecords("disconnect", 1));
  // The 2 s redial pause is armed, and no second dial happens until it passes.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(CountRecords("connect"), 1u);
  clock_.Advance(2s);
  ASSERT_TRUE(WaitRecords("connect", 2));
}

// "wrong" is refused with HTTP 401. The retry timer must fire at exactly 5 s: 4999 ms gives no
// second attempt, and 1 ms more gives one.
TEST_F(ClientTest, RefusedUpgradeIsRetriedAfter5s) {
  WriteToken("wrong");
  auto& c = MakeClient();
  c.Connect();
  ASSERT_FALSE(log_.Wait("signaling: connect failed: dial: websocket: bad handshake (HTTP 401), retrying in 5s").empty());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(4999ms);
  EXPECT_EQ(CountRecords("refused"), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitRecords("refused", 2));
  // The token is re-read before every attempt.
  WriteToken("tok-1");
  // Waiting for the second failure log ensures the 5 s pause after it is the only timer left. The
  // third attempt then reads the new token.
  ASSERT_FALSE(log_.Wait("signaling: connect failed: ", 2).empty());
  for (int i = 0; i < 500 && clock_.Pending() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock_.Pending(), 1u);  // only the 5 s pause
  clock_.Advance(5s);
  auto conn = portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "connect"; });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["authorization"], "Bearer tok-1");
}

TEST_F(ClientTest, TokenEmptyAtDialTimeSendsNoAuthorization) {
  auto& c = MakeClient();
  std::atomic<int> calls{0};
  CloseAtEnd end{c};
  // The first call passes the pre-dial check. Every later call returns empty, so the dial itself
  // carries no Authorization header and the portal refuses it.
  c.TokenFunc = [&] { return calls++ == 0 ? std::string("tok-1") : std::string(); };  // the check, then the dial
  c.Connect();
  auto refused = portal().WaitRecord([](const base::Json& r) { return base::GetString(r, "kind") == "refused"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["authorization"], "");
  EXPECT_EQ((*refused)["error"], "missing bearer token");
}

TEST_F(ClientTest, OversizedMessageDropsTheConnection) {
  // The default limit is 16 MiB, which is 16777216 bytes.
  EXPECT_EQ(signaling::ClientOptions().max_message, size_t{16} << 20) << "the daemon's limit";
  WriteToken("tok-1");
  signaling::ClientOptions opts;
  opts.max_message = size_t{1} << 20;  // the same rule on a smaller scale keeps the test light
  auto& c = MakeClient(opts);
  std::atomic<int> messages{0};
  CloseAtEnd end{c};  // the reconnection's host-list still reaches OnMessage
  c.OnMessage = [&](const signaling::Envelope&) { ++messages; };
  c.Connect();
  ASSERT_TRUE(WaitRecords("connect", 1));
  // The limit itself is still read; one byte more is not.
  std::string head = R"({"type":"usage-data","payload":")", tail = "\"}";
  // The padding fills the frame to exactly max_message bytes, so the frame is valid JSON at the
  // limit.
  std::string fits = head + std::string(opts.max_message - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), opts.max_message);
  ASSERT_TRUE(portal().SendRaw("host:desk", fits));
  // One byte over the limit makes the client drop the connection before parsing it.
  ASSERT_TRUE(portal().SendRaw("host:desk", std::string(opts.max_message + 1, ' ')));
  ASSERT_FALSE(log_.Wait("signaling: incoming message larger than 1048576 bytes, reconnecting").empty());
  ASSERT_FALSE(log_.Wait("signaling: disconnected, reconnecting in 2s").empty());
  // Two messages: the host-list sent at connection and the frame that fits. The oversized one
  // never reaches OnMessage.
  EXPECT_EQ(messages.load(), 2);  // the host-list and the message that fits
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(WaitRecords("connect", 2));
}

TEST_F(ClientTest, CloseEndsEverything) {
  WriteToken("tok-1");
  auto& c = MakeClient();
  c.Connect();
  ASSERT_FALSE(log_.Wait("signaling: connected to ").empty());
  c.Close();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Send({"usage-data", "", "", "{}"}).message(), "not connected");
  ASSERT_TRUE(WaitRecords("disconnect", 1));
  // Close produces the same single disconnect log line, and no redial follows it.
  EXPECT_EQ(log_.Count("signaling: disconnected, reconnecting in 2s"), 1);
}

// A server that accepts the TCP connection and then says nothing.
class MuteServer {
 public:
  // Binding to port 0 on loopback lets the system pick a free port, which getsockname reads back.
  // Nothing ever calls accept, so a dialler's TCP connection sits in the backlog and its handshake
  // gets no reply.
  MuteServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~MuteServer() { close(fd_); }
  // True once a connection waits in the backlog.
  bool WaitPending() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClientDial, HandshakeTimesOutAfter15sAndCloseAbandonsADial) {
  sigtest::LogCapture log;
  MuteServer mute;
  base::FakeClock clock;
  signaling::ClientOptions opts;
  opts.clock = &clock;
  signaling::Client c(mute.url(), "tok", opts);
  c.Connect();
  ASSERT_TRUE(mute.WaitPending());
  // Once connected only the whole-dial limit is left (the connect limit is stopped).
  for (int i = 0; i < 500 && clock.Pending() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock.Pending(), 1u);
  // With the handshake unanswered, the 15 s whole-dial limit fails the attempt and arms the 5 s
  // retry pause.
  clock.Advance(15s);
  ASSERT_FALSE(log.Wait("signaling: connect failed: dial: websocket handshake: i/o timeout, retrying in 5s").empty());
  // The next attempt hangs the same way; Close does not wait for its limit.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The retry starts a second dial that hangs the same way. The wait below ensures its limit is
  // armed before Close.
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock is never advanced here, so Close returning shows it did not wait out the dial's
  // limit.
  c.Close();
  EXPECT_FALSE(c.Connected());
}

// --- the outbound queue, with a transport whose writer can be held up ---

struct GateState {
  // Shared by the test, the dialer and every GateConn. mu guards all fields, and cv is notified on
  // each change. open releases blocked writes, fail_writes makes writes fail at once, and the
  // counters let the test wait for a dial or a write to begin.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool fail_writes = false;
  int dials = 0;
  int writes_entered = 0;
  std::vector<std::string> written;
};

// Read blocks until ForceClose, so a connection ends only through a forced close. Write counts its
// entry before anything else, then fails, waits for the gate, or fails on close.
class GateConn : public signaling::Conn {
 public:
  explicit GateConn(std::shared_ptr<GateState> st) : st_(std::move(st)) {}
  base::Result<std::string> Read() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    // closed_ is per connection but guarded by the shared mutex, and is woken through the shared
    // condition variable.
    st_->cv.wait(lock, [&] { return closed_; });
    return base::Error("use of closed network connection");
  }
  base::Error Write(const std::string& data) override {
    std::unique_lock<std::mutex> lock(st_->mu);
    ++st_->writes_entered;
    st_->cv.notify_all();
    if (st_->fail_writes) return base::Error("broken pipe");
    st_->cv.wait(lock, [&] { return closed_ || st_->open; });
    if (closed_) return base::Error("use of closed network connection");
    st_->written.push_back(data);
    st_->cv.notify_all();
    return {};
  }
  void ForceClose() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    closed_ = true;
    st_->cv.notify_all();
  }

 private:
  std::shared_ptr<GateState> st_;
  bool closed_ = false;
};

// Each Dial counts itself and returns a fresh GateConn on the shared state; it never fails.
class GateDialer : public signaling::Dialer {
 public:
  explicit GateDialer(std::shared_ptr<GateState> st) : st_(std::move(st)) {}
  base::Result<std::unique_ptr<signaling::Conn>> Dial(const signaling::DialRequest&, signaling::DialControl*) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    ++st_->dials;
    st_->cv.notify_all();
    return std::unique_ptr<signaling::Conn>(new GateConn(st_));
  }

 private:
  std::shared_ptr<GateState> st_;
};

// Waits up to 10 s of real time, since the gate is not on the fake clock.
template <typename Pred>
bool WaitGate(GateState& st, Pred pred) {
  std::unique_lock<std::mutex> lock(st.mu);
  return st.cv.wait_for(lock, 10s, [&] { return pred(); });
}

TEST(ClientQueue, BlockedWriterDisplacementAndPong) {
  base::FakeClock clock;
  auto st = std::make_shared<GateState>();
  signaling::ClientOptions opts;
  opts.clock = &clock;
  opts.dialer = std::make_shared<GateDialer>(st);
  signaling::Client c("ws://portal.test", "tok", opts);
  EXPECT_EQ(c.Send({"x", "", "", ""}).message(), "not connected");
  c.Connect();
  ASSERT_TRUE(WaitGate(*st, [&] { return st->dials == 1; }));
  for (int i = 0; i < 2000 && !c.Connected(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c.Connected());

  auto msg = [](int i) { return signaling::Envelope{"usage-data", "", "", std::to_string(i)}; };
  // The payload is the number's text, so it is written as a JSON number, as the checks below show.
  ASSERT_FALSE(c.Send(msg(0)));
  // While the writer is blocked inside message 0, the queue itself is empty.
  ASSERT_TRUE(WaitGate(*st, [&] { return st->writes_entered == 1; }));  // the writer holds message 0
  // Messages 1 to 256 fill the queue. Message 257 displaces message 1, leaving 2 to 257 queued.
  for (int i = 1; i <= 256; ++i) ASSERT_FALSE(c.Send(msg(i))) << i;
  EXPECT_FALSE(c.Send(msg(257))) << "the 257th queued message displaces the oldest without an error";

  // A pong waits for room at most 2 s.
  auto pong = std::async(std::launch::async, [&] { return c.Send({"pong", "", "", ""}); });
  ASSERT_TRUE(clock.WaitForTimers(3));  // read deadline, write deadline, pong wait
  clock.Advance(2s);
  EXPECT_EQ(pong.get().message(), "signaling: write queue saturated (critical)");

  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->open = true;
    st->cv.notify_all();
  }
  // The result is 257 writes: message 0, then 2 to 257. The refused pong is not among them.
  ASSERT_TRUE(WaitGate(*st, [&] { return st->written.size() == 257; }));
  std::lock_guard<std::mutex> lock(st->mu);
  EXPECT_EQ(st->written.front(), R"({"type":"usage-data","payload":0})");
  EXPECT_EQ(st->written[1], R"({"type":"usage-data","payload":2})") << "message 1 was displaced";
  EXPECT_EQ(st->written.back(), R"({"type":"usage-data","payload":257})");
}

TEST(ClientQueue, WriteErrorForceClosesAndRedials) {
  sigtest::LogCapture log;
  base::FakeClock clock;
  auto st = std::make_shared<GateState>();
  st->fail_writes = true;
  signaling::ClientOptions opts;
  opts.clock = &clock;
  opts.dialer = std::make_shared<GateDialer>(st);
  signaling::Client c("ws://portal.test", "tok", opts);
  // The first write is host-caps from OnConnected. fail_writes makes it fail at once, which forces
  // the connection closed so the blocked Read returns.
  c.OnConnected = [&] { c.Send({"host-caps", "", "", "{}"}); };
  c.Connect();
  ASSERT_FALSE(log.Wait("signaling: write error: broken pipe — force-closing conn to wake reader").empty());
  ASSERT_FALSE(log.Wait("signaling: disconnected, reconnecting in 2s").empty());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  ASSERT_TRUE(WaitGate(*st, [&] { return st->dials == 2; }));
}

TEST(ClientQueue, SlowWriteTimesOutAfter3s) {
  sigtest::LogCapture log;
  base::FakeClock clock;
  auto st = std::make_shared<GateState>();
  signaling::ClientOptions opts;
  opts.clock = &clock;
  opts.dialer = std::make_shared<GateDialer>(st);
  signaling::Client c("ws://portal.test", "tok", opts);
  // The gate stays shut, so this write blocks until its 3 s deadline on the fake clock expires.
  c.OnConnected = [&] { c.Send({"host-caps", "", "", "{}"}); };
  c.Connect();
  ASSERT_TRUE(WaitGate(*st, [&] { return st->writes_entered == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(2));  // read and write deadlines
  clock.Advance(3s);
  ASSERT_FALSE(log.Wait("signaling: write error: i/o timeout — force-closing conn to wake reader").empty());
  ASSERT_FALSE(log.Wait("signaling: disconnected, reconnecting in 2s").empty());
}

}  // namespace
