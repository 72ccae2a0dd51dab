/*
 * Exercises status::Server, which listens on a Unix socket at $HOME/.quorvane/status.sock and
 * answers JSON requests with one JSON line each, both through raw sockets and through status::Dial
 * and its client. The fixture points HOME at a fresh temporary folder before each test, so the
 * server and the client find the same socket path as sock_. The raw helpers send bytes and read
 * replies, which lets tests control framing, partial writes and hang-ups. Tests install callbacks,
 * the log sink or a FakeClock before or after Listen and then watch the replies, the stored status
 * and the log lines. TearDown clears the log sink, because several tests install sinks that
 * capture their locals by reference.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "status/client.h"
#include "status/server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Only cmd is set; every other request field keeps its default.
status::Request Cmd(const char* cmd) {
  status::Request r;
  r.cmd = cmd;
  return r;
}

// Registered as a global environment, so its SetUp runs once before any test. Its setting then
// covers the tests where a peer hangs up before a reply is written.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
// Exists only to run the registration during static initialisation; googletest takes ownership of
// the Env object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Every test gets its own HOME with a ~/.quorvane folder.
class StatusServer : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    // setenv overwrites HOME because both the server and status::Dial derive the socket path from
    // it.
    home_ = tmp_.path();
    ::setenv("HOME", home_.c_str(), 1);
    // Listen needs this folder to exist already; ListenFailsWithoutDataFolder removes it to show
    // the failure.
    std::filesystem::create_directory(home_ + "/.quorvane");
    // Must match the path the server derives from HOME, since tests stat it and search the log for
    // it.
    sock_ = home_ + "/.quorvane/status.sock";
  }
  void TearDown() override {
    // Sinks installed by tests capture stack locals, so leaving one in place would dangle once the
    // test returns.
    base::SetLogSink(nullptr);
  }

  // Returns the connected descriptor, or -1 after closing the socket when connect fails, for
  // example when nothing listens or the file is gone.
  static int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size-1 bytes leaves the zeroed last byte of addr in place, so sun_path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Stops silently on the first error or zero-byte send, so a server that has closed shows up in
  // the following reads and not here. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads until `lines` newlines arrived or the server closed.
  static std::string ReadLines(int fd, int lines) {
    std::string out;
    char c;
    // Reads one byte at a time so nothing past the last wanted newline is taken, leaving later
    // replies on the socket. On end of stream or error it returns what it has, which may be fewer
    // lines.
    while (lines > 0 && ::read(fd, &c, 1) == 1) {
      out.push_back(c);
      if (c == '\n') --lines;
    }
    return out;
  }

  // Blocks until the server ends the stream. Tests use it where the server must close, and an
  // empty result means no reply at all.
  static std::string ReadToEnd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // One connection: send `in`, read `lines` reply lines.
  std::string Exchange(const std::string& in, int lines) {
    // The expectation is non-fatal, so a failed connect continues with -1 and the writes and reads
    // then fail at once instead of hanging.
    int fd = Connect(sock_);
    EXPECT_GE(fd, 0);
    WriteAll(fd, in);
    std::string out = ReadLines(fd, lines);
    ::close(fd);
    return out;
  }

  std::string home_;
  std::string sock_;
};

TEST_F(StatusServer, ListensWithPrivateModeAndKeepsFileAfterClose) {
  // The arguments show up in replies as version, hostName and portal, and the last one as paired.
  status::Server srv("v0.9.12", "box", "wss://p/ws/host", false);
  std::vector<std::string> logs;
  std::mutex mu;
  // Installed before Listen so the listening line is captured. The mutex guards the vector because
  // the sink may run on server threads.
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(l);
  });
  // Listen returns a base::Error that converts to false on success.
  ASSERT_FALSE(srv.Listen());
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("status: listening on " + sock_), std::string::npos);
  }

  // Close leaves the socket file behind, so Dial finds the path but gets connection refused
  // because nothing is listening on it.
  srv.Close();
  EXPECT_TRUE(std::filesystem::exists(sock_));
  auto c = status::Dial();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("connection refused"), std::string::npos) << c.error().message();

  // The next start removes the stale file and listens again.
  status::Server again("v0.9.12", "box", "wss://p/ws/host", false);
  ASSERT_FALSE(again.Listen());
  auto c2 = status::Dial();
  ASSERT_TRUE(c2.ok());
  auto r = c2->Send(Cmd("status"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok);
}

TEST_F(StatusServer, ListenFailsWithoutDataFolder) {
  std::filesystem::remove_all(home_ + "/.quorvane");
  status::Server srv("v", "h", "p", false);
  // The message carries the system error text for the missing folder.
  base::Error err = srv.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos) << err.message();
  srv.Close();  // harmless without a listener
}

TEST_F(StatusServer, StatusReplyIsExactAndFollowsSetters) {
  status::Server srv("v0.9.12", "box", "wss://p/ws/host", false);
  ASSERT_FALSE(srv.Listen());
  // Field order is fixed: state, clients, version, portal, hostName, paired. uiPort is absent
  // until SetUIPort is called and is then appended last.
  EXPECT_EQ(Exchange("{\"cmd\":\"status\"}\n", 1),
            "{\"ok\":true,\"status\":{\"state\":\"starting\",\"clients\":0,\"version\":\"v0.9.12\","
            "\"portal\":\"wss://p/ws/host\",\"hostName\":\"box\",\"paired\":false}}\n");
  // With kConnected and 3 clients the reported state is "streaming", not "connected". The request
  // below has no trailing newline and is still answered.
  srv.SetState(status::kConnected);
  srv.SetClients(3);
  srv.SetUIPort(5000);
  srv.SetPaired(true);
  EXPECT_EQ(Exchange("{\"cmd\":\"status\"}", 1),
            "{\"ok\":true,\"status\":{\"state\":\"streaming\",\"clients\":3,\"version\":\"v0.9.12\","
            "\"portal\":\"wss://p/ws/host\",\"hostName\":\"box\",\"paired\":true,\"uiPort\":5000}}\n");
}

// The reported state follows the client count. From connecting with 0 clients, 2 clients give
// streaming, and dropping back to 0 gives connected, not the earlier connecting. The count is
// stored as given, so -1 is reported as -1 while the state stays connected. Even an explicit
// "starting" shows streaming while 1 client is set, and shows starting again at 0.
TEST_F(StatusServer, ClientCountDrivesStreamingState) {
  status::Server srv("v", "h", "p", false);
  struct Step {
    const char* set_state;  // nullptr: keep
    int64_t clients;
    const char* want;
  } steps[] = {
      {"connecting", 0, "connecting"}, {nullptr, 2, "streaming"}, {nullptr, 0, "connected"},
      {nullptr, -1, "connected"},      {"starting", 1, "streaming"}, {"starting", 0, "starting"},
  };
  for (const auto& s : steps) {
    // SetState runs before SetClients in each step, so the count decides the state shown
    // afterwards.
    if (s.set_state) srv.SetState(s.set_state);
    srv.SetClients(s.clients);
    EXPECT_EQ(srv.GetStatus().state, s.want) << s.clients;
    EXPECT_EQ(srv.GetStatus().clients, s.clients);
  }
}

TEST_F(StatusServer, BackToBackRequestsWithoutNewlineGetTwoReplies) {
  status::Server srv("v", "h", "p", false);
  ASSERT_FALSE(srv.Listen());
  // Requests are framed by matching braces, not newlines: two objects with nothing between them,
  // then one after a space, give three replies in order. The unknown command is echoed verbatim.
  std::string out = Exchange(R"({"cmd":"nope"}{"cmd":"status"} {"cmd":"x"})", 3);
  EXPECT_EQ(out,
            "{\"ok\":false,\"error\":\"unknown command: nope\"}\n"
            "{\"ok\":true,\"status\":{\"state\":\"starting\",\"clients\":0,\"version\":\"v\",\"portal\":\"p\","
            "\"hostName\":\"h\",\"paired\":false}}\n"
            "{\"ok\":false,\"error\":\"unknown command: x\"}\n");
  // A request split over several writes is put together again.
  int fd = Connect(sock_);
  // The yield only makes a split across reads likely. The test passes whether the two writes
  // arrive together or apart.
  WriteAll(fd, "{\"cmd\":");
  std::this_thread::yield();
  // A brace inside a string and an escaped quote inside another string must not end the object, so
  // the framer tracks strings and escapes.
  WriteAll(fd, "\"a}b\", \"body\":\"{\\\"\"}");
  EXPECT_EQ(ReadLines(fd, 1), "{\"ok\":false,\"error\":\"unknown command: a}b\"}\n");
  ::close(fd);
}

// Without callbacks, each of pair, set-token, notify and speak is refused before its arguments are
// checked, so a request with or without its argument gets the same error. A missing cmd gives an
// empty name, and matching is case-sensitive.
TEST_F(StatusServer, CommandRepliesWithoutCallbacks) {
  status::Server srv("v", "h", "p", false);
  ASSERT_FALSE(srv.Listen());
  struct Case {
    const char* req;
    const char* reply;
  } cases[] = {
      {R"({})", R"({"ok":false,"error":"unknown command: "})"},
      {R"({"cmd":"pair","code":"ABC"})", R"({"ok":false,"error":"pairing not supported"})"},
      {R"({"cmd":"set-token"})", R"({"ok":false,"error":"set-token not supported"})"},
      {R"({"cmd":"set-token","token":"t"})", R"({"ok":false,"error":"set-token not supported"})"},
      {R"({"cmd":"notify","body":"b"})", R"({"ok":false,"error":"notify not supported"})"},
      {R"({"cmd":"notify"})", R"({"ok":false,"error":"notify not supported"})"},
      {R"({"cmd":"speak"})", R"({"ok":false,"error":"speak not supported — host has no Piper synth wired"})"},
      {R"({"cmd":"speak","speakText":"hi"})",
       R"({"ok":false,"error":"speak not supported — host has no Piper synth wired"})"},
      {R"({"cmd":"STATUS"})", R"({"ok":false,"error":"unknown command: STATUS"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.req, 1), std::string(c.reply) + "\n") << c.req;
  // A refused pair request must not mark the server paired.
  EXPECT_FALSE(srv.GetStatus().paired);
}

// With callbacks, missing required arguments are rejected without calling them (calls holds no
// entry for those cases), and any error a callback returns becomes the reply's error text
// verbatim. Absent optional members reach the callbacks as empty strings, which is why calls shows
// "notify |fail||-" and "speak fail|".
TEST_F(StatusServer, CommandRepliesWithCallbacks) {
  status::Server srv("v", "h", "p", false);
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  };
  srv.SetPairFunc([&](const std::string& code) -> base::Error {
    record("pair " + code);
    if (code == "BAD") return base::Error("invalid pairing code");
    return {};
  });
  srv.SetTokenFunc([&](const std::string& token) -> base::Error {
    record("token " + token);
    if (token == "bad") return base::Error("write token: disk full");
    return {};
  });
  ASSERT_FALSE(srv.Listen());
  // Installed after the socket already accepts connections.
  srv.SetNotifyFunc([&](const std::string& title, const std::string& body, const std::string& uuid,
                        bool ask, const std::shared_ptr<base::CancelToken>&) -> base::Result<std::string> {
    record("notify " + title + "|" + body + "|" + uuid + "|" + (ask ? "ask" : "-"));
    if (body == "fail") return base::Error("not connected");
    // An empty result gives a bare {"ok":true}, and a non-empty one adds notifyResult.
    // ClientHangingUpBeforeReplyHurtsNothing shows that notifyResult does not depend on ask.
    return std::string(ask ? "yes" : "");
  });
  srv.SetSpeakFunc([&](const std::string& text, const std::string& voice) -> base::Error {
    record("speak " + text + "|" + voice);
    if (text == "fail") return base::Error("tts busy");
    return {};
  });

  struct Case {
    const char* req;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"set-token"})", R"({"ok":false,"error":"token required"})"},
      {R"({"cmd":"set-token","token":"bad"})", R"({"ok":false,"error":"write token: disk full"})"},
      {R"({"cmd":"notify","title":"t"})", R"({"ok":false,"error":"body required"})"},
      {R"({"cmd":"notify","body":"fail"})", R"({"ok":false,"error":"not connected"})"},
      {R"({"cmd":"notify","title":"T","body":"B","sessionUuid":"k1"})", R"({"ok":true})"},
      {R"({"cmd":"notify","body":"Q","ask":true})", R"({"ok":true,"notifyResult":"yes"})"},
      {R"({"cmd":"speak","speakVoice":"af"})", R"({"ok":false,"error":"text required"})"},
      {R"({"cmd":"speak","speakText":"fail"})", R"({"ok":false,"error":"tts busy"})"},
      {R"({"cmd":"speak","speakText":"hello","speakVoice":"af"})", R"({"ok":true})"},
      {R"({"cmd":"pair","code":"BAD"})", R"({"ok":false,"error":"invalid pairing code"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.req, 1), std::string(c.reply) + "\n") << c.req;
  EXPECT_FALSE(srv.GetStatus().paired);
  // A pair request with no code still reaches the callback, with an empty code, and its success
  // sets paired.
  EXPECT_EQ(Exchange(R"({"cmd":"pair"})", 1), "{\"ok\":true}\n");  // even an empty code goes to the callback
  EXPECT_TRUE(srv.GetStatus().paired);

  status::Server srv2("v", "h", "p", false);
  srv2.SetTokenFunc([](const std::string&) { return base::Error(); });
  // srv is closed first so srv2 can take over the same socket path; the Exchange below talks to
  // srv2.
  srv.Close();
  ASSERT_FALSE(srv2.Listen());
  EXPECT_EQ(Exchange(R"({"cmd":"set-token","token":"abc"})", 1), "{\"ok\":true}\n");
  // A successful set-token also marks the server paired.
  EXPECT_TRUE(srv2.GetStatus().paired);

  std::lock_guard<std::mutex> lock(mu);
  // Since Exchange is sequential, the recorded calls follow the order of the cases.
  EXPECT_EQ(calls, (std::vector<std::string>{"token bad", "notify |fail||-", "notify T|B|k1|-", "notify |Q||ask",
                                             "speak fail|", "speak hello|af", "pair BAD", "pair "}));
}

TEST_F(StatusServer, StopRepliesBeforeTheCallbackAndReadsNoMore) {
  status::Server srv("v", "h", "p", false);
  std::promise<void> reply_seen;
  auto reply_seen_f = reply_seen.get_future();
  std::atomic<bool> callback_done{false};
  std::atomic<int> status_calls{0};
  // The callback blocks until the test has read the reply, at most 30 seconds, which proves the
  // reply was written before the callback started.
  srv.SetStopFunc([&] {
    // The client must already hold the reply while the callback runs.
    EXPECT_EQ(reply_seen_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    callback_done = true;
  });
  ASSERT_FALSE(srv.Listen());
  int fd = Connect(sock_);
  // Both requests arrive in one write, but only the first is served.
  WriteAll(fd, R"({"cmd":"stop"}{"cmd":"status"})");
  EXPECT_EQ(ReadLines(fd, 1), "{\"ok\":true}\n");
  // Still false here because the callback is waiting on reply_seen.
  EXPECT_FALSE(callback_done);
  reply_seen.set_value();
  // The connection ends after the callback; the status request is never answered.
  EXPECT_EQ(ReadToEnd(fd), "");
  EXPECT_TRUE(callback_done);
  ::close(fd);
  (void)status_calls;
}

TEST_F(StatusServer, BadInputClosesWithoutReply) {
  status::Server srv("v", "h", "p", false);
  ASSERT_FALSE(srv.Listen());
  // None of these is a single complete JSON object. The shutdown below signals end of input, so
  // the unterminated object ends the connection instead of waiting.
  const char* inputs[] = {
      "[1,2]", "\"cmd\"", "{\"cmd\":\"status\",}", "{\"cmd\":\"status\"", "null",
  };
  for (const char* in : inputs) {
    int fd = Connect(sock_);
    WriteAll(fd, in);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), "") << in;
    ::close(fd);
  }
  // Nesting is bounded before any parser sees it: a moderately nested
  // ignored member is fine, a hostile one gets an error and the connection ends.
  {
    // 60 brackets inside the outer object make 61 levels, under the 64 limit, so the ignored
    // member passes and cmd is still read.
    std::string ok = "{\"x\":" + std::string(60, '[') + std::string(60, ']') + ",\"cmd\":\"deep\"}";
    EXPECT_EQ(Exchange(ok, 1), "{\"ok\":false,\"error\":\"unknown command: deep\"}\n");
    int fd = Connect(sock_);
    std::string deep = "{\"x\":" + std::string(400000, '[') + std::string(400000, ']') + ",\"cmd\":\"deep\"}";
    // The send runs on its own thread because the server stops reading after the error, so the
    // test cannot wait for the send to finish before reading the reply. The shutdown before join
    // stops any further sending.
    std::thread w([&] { WriteAll(fd, deep); });
    EXPECT_EQ(ReadToEnd(fd), "{\"ok\":false,\"error\":\"request nested too deeply (limit 64 levels)\"}\n");
    ::shutdown(fd, SHUT_RDWR);
    w.join();
    ::close(fd);
  }
  // A good request before the bad one is still answered.
  int fd = Connect(sock_);
  // The newline-separated first request is answered, and the malformed second one, with its
  // unquoted key, then ends the connection with no reply.
  WriteAll(fd, "{\"cmd\":\"y\"}\n{oops}");
  EXPECT_EQ(ReadToEnd(fd), "{\"ok\":false,\"error\":\"unknown command: y\"}\n");
  ::close(fd);
}

// An object whose members have the wrong types gets the error reply, then the
// connection ends; nothing of it is acted on.
TEST_F(StatusServer, WrongMemberTypesGetAnErrorReply) {
  // Unlike malformed JSON, a well-formed object with a wrongly typed member gets an error reply
  // before the close. The stop that follows on the same connection must never run.
  status::Server srv("v", "h", "p", false);
  std::atomic<int> stopped{0};
  srv.SetStopFunc([&] { ++stopped; });
  ASSERT_FALSE(srv.Listen());
  struct Case {
    const char* in;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":5}",
       "{\"ok\":false,\"error\":\"invalid request: json: cannot unmarshal number into field cmd of type string\"}\n"},
      {"{\"cmd\":[\"stop\"]}",
       "{\"ok\":false,\"error\":\"invalid request: json: cannot unmarshal array into field cmd of type string\"}\n"},
      {"{\"cmd\":\"notify\",\"body\":\"b\",\"ask\":\"yes\"}",
       "{\"ok\":false,\"error\":\"invalid request: json: cannot unmarshal string into field ask of type bool\"}\n"},
      {"{\"cmd\":\"pair\",\"code\":{}}",
       "{\"ok\":false,\"error\":\"invalid request: json: cannot unmarshal object into field code of type string\"}\n"},
  };
  for (const auto& c : cases) {
    int fd = Connect(sock_);
    // Each case sends a stop right after the bad request, so a server that kept reading would
    // increment stopped.
    WriteAll(fd, std::string(c.in) + "\n{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(ReadToEnd(fd), c.reply) << c.in;
    ::close(fd);
  }
  EXPECT_EQ(stopped, 0) << "a request after the bad one was served";
}

// True when the server has ended fd (end of stream), waiting at most `wait`
// for it; data sent before the end is skipped.
bool EndedWithin(int fd, std::chrono::milliseconds wait) {
  // The remaining time is clamped at zero, so a wait of 0ms makes a single non-blocking check.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error counts as not ended.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[256];
    // A zero read (end of stream) or a read error counts as ended. Data that arrives is discarded
    // and the loop polls again.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

// A connection that sends no complete request within the idle time-out is
// closed; one whose request is being handled is not.
TEST_F(StatusServer, SilentConnectionsEndAfterTheIdleTimeOut) {
  // The fake clock is set before Listen so every idle timer runs on it. Only Advance moves time,
  // so real delays cannot end connections.
  base::FakeClock clock;
  status::Server srv("v", "h", "p", false);
  srv.SetClock(&clock);
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  srv.SetNotifyFunc([&](const std::string&, const std::string&, const std::string&, bool,
                        const std::shared_ptr<base::CancelToken>&) -> base::Result<std::string> {
    entered.set_value();
    released.wait();
    return std::string("answer");
  });
  ASSERT_FALSE(srv.Listen());
  int silent = Connect(sock_);
  int partial = Connect(sock_);
  // Half a request does not count as complete, so partial stays on its idle timer.
  WriteAll(partial, "{\"cmd\":\"sta");
  int served = Connect(sock_);
  WriteAll(served, "{\"cmd\":\"y\"}");
  // served has been answered and is waiting for its next request, so it counts as idle again.
  EXPECT_EQ(ReadLines(served, 1), "{\"ok\":false,\"error\":\"unknown command: y\"}\n");
  int busy = Connect(sock_);
  WriteAll(busy, "{\"cmd\":\"notify\",\"body\":\"b\",\"ask\":true}");
  // silent, partial and served wait for a request; busy is being handled.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);  // busy's request is being handled
  // Three timers are expected, one each for silent, partial and served; busy, whose request is
  // being handled, has none.
  ASSERT_TRUE(clock.WaitForTimers(3));
  EXPECT_EQ(clock.Pending(), 3u);
  // One second short of the time-out ends nothing, which is checked with a zero wait.
  clock.Advance(status::kIdleTimeout - 1s);
  for (int fd : {silent, partial, served, busy}) EXPECT_FALSE(EndedWithin(fd, 0ms)) << fd;
  clock.Advance(1s);
  // Reaching exactly kIdleTimeout ends the three idle connections. The closes happen on server
  // threads, hence the real 10s wait.
  for (int fd : {silent, partial, served}) EXPECT_TRUE(EndedWithin(fd, 10s)) << fd;
  // Ten times the time-out still leaves busy open, because no timer runs while a request is
  // handled.
  clock.Advance(status::kIdleTimeout * 10);
  EXPECT_FALSE(EndedWithin(busy, 0ms));
  release.set_value();
  EXPECT_EQ(ReadLines(busy, 1), "{\"ok\":true,\"notifyResult\":\"answer\"}\n");
  for (int fd : {silent, partial, served, busy}) ::close(fd);
  // A new connection still gets its answer.
  EXPECT_NE(Exchange("{\"cmd\":\"status\"}", 1).find("\"ok\":true"), std::string::npos);
}

// Past the connection limit, each new connection takes the place of the
// oldest idle one, so a normal request still gets its answer while hundreds
// of silent connections are opened.
TEST_F(StatusServer, ManyIdleConnectionsNeverLockOutARequest) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  status::Server srv("v", "h", "p", false);
  ASSERT_FALSE(srv.Listen());
  const size_t extra = 100;
  std::vector<int> idle;
  // kMaxConnections + 100 connections are opened, and the Exchange below adds one more. Since each
  // connection past the limit replaces the oldest idle one, the first 101 (indices 0 to 100) end
  // and the rest stay open.
  for (size_t i = 0; i < status::kMaxConnections + extra; ++i) {
    int fd = Connect(sock_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_NE(Exchange("{\"cmd\":\"status\"}", 1).find("\"ok\":true"), std::string::npos);
  // Connections are taken in order: the oldest ones were ended.
  size_t ended = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    // Those expected to have ended get up to 10s of real time. The rest are checked at once and
    // must still be open.
    bool e = EndedWithin(idle[i], i <= extra ? 10000ms : 0ms);
    if (e) ++ended;
    EXPECT_EQ(e, i <= extra) << i;
  }
  EXPECT_EQ(ended, extra + 1);
  for (int fd : idle) ::close(fd);
  base::SetLogSink(nullptr);
  size_t logged = 0;
  for (const auto& l : lines) {
    // The limit message must be logged once, not once per replaced connection.
    if (l.find("status: 64 connections held (the limit)") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1u);
}

TEST_F(StatusServer, OversizedRequestGetsErrorAndClose) {
  status::Server srv("v", "h", "p", false);
  std::atomic<int> notified{0};
  srv.SetNotifyFunc([&](const std::string&, const std::string&, const std::string&, bool, const std::shared_ptr<base::CancelToken>&) -> base::Result<std::string> {
    ++notified;
    return std::string();
  });
  ASSERT_FALSE(srv.Listen());
  // Just under the limit is fine.
  std::string body(status::kMaxRequestBytes - 64, 'x');
  EXPECT_EQ(Exchange("{\"cmd\":\"notify\",\"body\":\"" + body + "\"}", 1), "{\"ok\":true}\n");
  // Past it: one error reply, then the connection ends.
  int fd = Connect(sock_);
  // A 3 MiB body, 3 << 20 bytes, is sent from a thread because the server stops reading once the
  // limit is passed.
  std::thread writer([&] { WriteAll(fd, "{\"cmd\":\"notify\",\"body\":\"" + std::string(3 << 20, 'y') + "\"}"); });
  EXPECT_EQ(ReadToEnd(fd), "{\"ok\":false,\"error\":\"request too large (limit 1048576 bytes)\"}\n");
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  // Only the request within the limit reached the callback.
  EXPECT_EQ(notified, 1);
  // Long runs of white space between requests never count against the limit.
  fd = Connect(sock_);
  // 3 MiB of spaces before a request are dropped between requests instead of being counted toward
  // the limit.
  std::string spaced(3 << 20, ' ');
  spaced += "{\"cmd\":\"q\"}";
  std::thread ws([&] { WriteAll(fd, spaced); });
  EXPECT_EQ(ReadLines(fd, 1), "{\"ok\":false,\"error\":\"unknown command: q\"}\n");
  ws.join();
  ::close(fd);
}

TEST_F(StatusServer, ClientHangingUpBeforeReplyHurtsNothing) {
  status::Server srv("v", "h", "p", false);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> first{true};
  srv.SetNotifyFunc([&](const std::string&, const std::string&, const std::string&, bool, const std::shared_ptr<base::CancelToken>&) -> base::Result<std::string> {
    // Only the first call blocks. Later calls return at once with the same answer.
    if (first.exchange(false)) {
      entered.set_value();
      release_f.wait();
    }
    return std::string("late answer");
  });
  ASSERT_FALSE(srv.Listen());
  int fd = Connect(sock_);
  WriteAll(fd, R"({"cmd":"notify","body":"b","ask":true})");
  entered.get_future().wait();
  ::close(fd);  // gone before the answer
  // Others are served while that callback still waits.
  EXPECT_EQ(Exchange(R"({"cmd":"speak"})", 1),
            "{\"ok\":false,\"error\":\"speak not supported — host has no Piper synth wired\"}\n");
  release.set_value();
  // The daemon keeps answering after the failed write.
  EXPECT_EQ(Exchange(R"({"cmd":"notify","body":"b"})", 1), "{\"ok\":true,\"notifyResult\":\"late answer\"}\n");
  // Clients that vanish mid-request are shrugged off too.
  for (int i = 0; i < 20; ++i) {
    int c = Connect(sock_);
    WriteAll(c, "{\"cmd\":\"sta");
    ::close(c);
  }
  EXPECT_EQ(Exchange(R"({"cmd":"status"})", 1).substr(0, 11), "{\"ok\":true,");
}

// A notify that waits (a question) learns at once that its asker hung up: the
// function waits on the token alone, with no time-out anywhere.
TEST_F(StatusServer, AskerHangingUpCancelsTheWaitingNotify) {
  status::Server srv("v", "h", "p", false);
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::string> ended;
  std::atomic<bool> released{false};
  // Holds the token of the call that entered last. It is read and written under mu.
  std::shared_ptr<base::CancelToken> waiting;  // the token of the call that waits
  srv.SetNotifyFunc([&](const std::string&, const std::string& body, const std::string&, bool,
                        const std::shared_ptr<base::CancelToken>& hung_up) -> base::Result<std::string> {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++entered;
      waiting = hung_up;
    }
    cv.notify_all();
    std::string how = "answered";
    if (body != "quick") {
      // Waits for the hang-up, or for the test to release the staying asker.
      how = hung_up->WaitUntil([&] { return released.load(); }) ? "hung up" : "released";
    }
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(body + ": " + how);
    cv.notify_all();
    return std::string("yes");
  });
  ASSERT_FALSE(srv.Listen());
  // Waits up to 30s under mu for pred; the callback notifies cv both on entry and when it ends.
  auto wait_for = [&](auto pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  };
  struct Case {
    const char* body;
    bool close;  // close the socket, else shut down only the sending side
  } cases[] = {{"closed", true}, {"half-closed", false}};
  for (const auto& c : cases) {
    int before = entered;
    int fd = Connect(sock_);
    WriteAll(fd, std::string(R"({"cmd":"notify","ask":true,"body":")") + c.body + "\"}");
    ASSERT_TRUE(wait_for([&] { return entered > before; }));
    if (c.close) {
      ::close(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    // Both a full close and a half-close (SHUT_WR) must cancel the waiting call.
    ASSERT_TRUE(wait_for([&] { return !ended.empty() && ended.back() == std::string(c.body) + ": hung up"; }))
        << c.body;
    if (!c.close) ::close(fd);
  }
  // An asker that stays is not cancelled, and a quick answer on the same
  // connection leaves the next request unaffected.
  int fd = Connect(sock_);
  // The quick notify returns without waiting, so the same connection moves on to the second,
  // waiting request. Four calls have entered in total once it does.
  WriteAll(fd, R"({"cmd":"notify","body":"quick"}{"cmd":"notify","ask":true,"body":"stays"})");
  ASSERT_TRUE(wait_for([&] { return entered == 4; }));
  // released is set before the token is notified, so the woken WaitUntil sees the predicate true
  // and reports a release, not a hang-up.
  released = true;
  {
    std::lock_guard<std::mutex> lock(mu);
    waiting->Notify();
  }
  EXPECT_EQ(ReadLines(fd, 2), "{\"ok\":true,\"notifyResult\":\"yes\"}\n{\"ok\":true,\"notifyResult\":\"yes\"}\n");
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ended, (std::vector<std::string>{"closed: hung up", "half-closed: hung up", "quick: answered",
                                             "stays: released"}));
}

TEST_F(StatusServer, ConnectionsFromAnotherUidAreRefused) {
  // Switching the child to another uid needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch uid";
  status::Server srv("v", "h", "p", false);
  std::vector<std::string> logs;
  std::mutex mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(l);
  });
  ASSERT_FALSE(srv.Listen());
  ::chmod(home_.c_str(), 0755);
  ::chmod((home_ + "/.quorvane").c_str(), 0755);

  // Runs a child as uid 65534 that connects, asks for the status and reports:
  // 0 = connection closed without reply, 1 = got a reply, 2 = connect refused
  // by permissions, 3 = other failure.
  auto probe = [&]() -> int {
    pid_t pid = ::fork();
    if (pid == 0) {
      // setgid comes before setuid because once the uid is dropped the group can no longer be
      // changed. _exit is used so the forked child runs no test-framework or exit handlers.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(errno == EACCES ? 2 : 3);
      const char req[] = "{\"cmd\":\"status\"}\n";
      (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
      char c;
      ssize_t n = ::read(fd, &c, 1);
      _exit(n > 0 ? 1 : 0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // 4 means the child did not exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
  };
  // The socket's own mode keeps the other user out.
  EXPECT_EQ(probe(), 2);
  // Even when the mode is opened up, the peer check closes the connection.
  ASSERT_EQ(::chmod(sock_.c_str(), 0666), 0);
  // Now connect succeeds, but the server closes the connection without a reply and logs the
  // refused uid.
  EXPECT_EQ(probe(), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    bool found = false;
    for (const auto& l : logs) found = found || l.find("status: refused connection from uid 65534") != std::string::npos;
    EXPECT_TRUE(found);
  }
  // Our own uid is still served.
  EXPECT_EQ(Exchange(R"({"cmd":"status"})", 1).substr(0, 11), "{\"ok\":true,");
}

TEST_F(StatusServer, ClientSendsAndReadsReplies) {
  auto none = status::Dial();
  ASSERT_FALSE(none.ok());
  // Without a server, Dial fails and its message names the socket path.
  EXPECT_NE(none.error().message().find(sock_), std::string::npos);

  // The last constructor argument true makes the status report paired.
  status::Server srv("v0.9.12", "box", "wss://p/ws/host", true);
  srv.SetNotifyFunc([](const std::string& t, const std::string& b, const std::string& u, bool ask,
                        const std::shared_ptr<base::CancelToken>&)
                        -> base::Result<std::string> { return t + "/" + b + "/" + u + (ask ? "/ask" : ""); });
  ASSERT_FALSE(srv.Listen());
  auto c = status::Dial();
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = c->Send(Cmd("status"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->ok);
  ASSERT_TRUE(r->status.has_value());
  EXPECT_EQ(r->status->version, "v0.9.12");
  EXPECT_EQ(r->status->host_name, "box");
  EXPECT_TRUE(r->status->paired);
  status::Request n;
  n.cmd = "notify";
  n.title = "T";
  n.body = "B";
  n.ask = true;
  n.session_uuid = "k";
  // The client keeps one connection open across Send calls.
  r = c->Send(n);  // same connection, second request
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->notify_result, "T/B/k/ask");
  // No stop callback is installed, and stop is still answered with ok.
  r = c->Send(Cmd("stop"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok);
  r = c->Send(Cmd("status"));  // the server has closed this connection
  // After stop the server closes this connection, so a further Send on the client fails.
  EXPECT_FALSE(r.ok());
  c->Close();
}

}  // namespace
