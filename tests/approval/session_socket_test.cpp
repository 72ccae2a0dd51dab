// The approval socket over real connections: its reply bytes, the decision
// order with its log lines, time limits on an injected clock, peers that go
// away, and peers it must refuse.
#include "approval/session_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "allowlist/current.h"
#include "allowlist/rules.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;

int Dial(const std::string& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string name = addr.substr(1);
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything the socket sends until it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { allowlist::SetCurrent({}); }
  void TearDown() override {
    if (sock_) sock_->Shutdown();
    allowlist::SetCurrent({});
  }

  // A socket whose request callback answers every parked call with the
  // next decision of `decide` (nullopt leaves it waiting).
  void Make(std::function<std::optional<std::string>(const approval::PendingPtr&)> decide = nullptr,
            uint16_t sid = 5) {
    sock_ = approval::SessionSocket::New(
        sid,
        [this, decide](const approval::PendingPtr& p) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(p);
          }
          if (!decide) return;
          if (auto d = decide(p)) sock_->ResolveWithAnswers(p->ID, *d, answers_, annotations_);
        },
        clock_);
    sock_->SetPermissionModeFn([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return mode_;
    });
    sock_->SetOnAskContext([this](uint16_t, const std::string& c) {
      std::lock_guard<std::mutex> lock(mu_);
      contexts_.push_back(c);
    });
    sock_->SetOnAnswered([this](uint16_t, const std::string& tool, const std::string& a) {
      std::lock_guard<std::mutex> lock(mu_);
      answered_.push_back(tool + " " + a);
    });
    sock_->SetOnUndecided([this](uint16_t, const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      undecided_.push_back(id);
    });
    ASSERT_FALSE(sock_->Start());
  }

  // One request line (as given) and the whole reply.
  std::string Exchange(const std::string& bytes) {
    int fd = Dial(sock_->Addr());
    EXPECT_GE(fd, 0);
    SendAll(fd, bytes);
    std::string r = ReadAll(fd);
    ::close(fd);
    return r;
  }

  // Starts a request and waits until it is parked.
  int Park(const std::string& line) {
    const size_t before = RequestCount();
    int fd = Dial(sock_->Addr());
    SendAll(fd, line);
    for (int i = 0; i < 5000 && RequestCount() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(RequestCount(), before) << line;
    return fd;
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  approval::PendingPtr Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.back();
  }

  base::FakeClock clock_;
  std::shared_ptr<approval::SessionSocket> sock_;
  std::mutex mu_;
  std::string mode_;
  std::string answers_, annotations_;
  std::vector<approval::PendingPtr> requests_;
  std::vector<std::string> contexts_, answered_, undecided_;
};

TEST_F(SocketTest, ListensOnItsAbstractNameOnce) {
  Make();
  const std::string want = "@bellwick-approval-" + std::to_string(::getpid()) + "-5";
  EXPECT_EQ(sock_->Addr(), want);
  std::ifstream f("/proc/net/unix");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(" " + want + "\n"), std::string::npos);

  auto second = approval::SessionSocket::New(5, nullptr, clock_);
  auto err = second->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "session approval socket listen " + want + ": Address already in use");

  // After Close nothing new is accepted, and the name is free again.
  sock_->Close();
  EXPECT_FALSE(second->Start());
  second->Shutdown();
}

TEST_F(SocketTest, ReplyBytes) {
  struct Case {
    const char* request;
    const char* decision;  // nullptr: no decision is asked for
    const char* answers;
    const char* annotations;
    const char* reply;
  };
  const Case cases[] = {
      {"{}\n", "allow", "", "", R"({"behavior":"allow","updatedInput":{}})"},
      {"\n", nullptr, "", "", R"({"behavior":"deny","message":"invalid request JSON"})"},
      {"not json\n", nullptr, "", "", R"({"behavior":"deny","message":"invalid request JSON"})"},
      {R"({"tool_name":7})"
       "\n",
       nullptr, "", "", R"({"behavior":"deny","message":"invalid request JSON"})"},
      {"{} x\n", nullptr, "", "", R"({"behavior":"deny","message":"invalid request JSON"})"},
      {"{}\n", "dismiss", "", "", R"({"behavior":"dismiss"})"},
      {"{}\n", "Allow", "", "", R"({"behavior":"deny","message":"denied by user"})"},
      {"{}\n", "", "", "", R"({"behavior":"deny","message":"denied by user"})"},
      {R"({"tool_name":"Write","input":{"a": 1e2, "z" : "\u00e9"}})"
       "\n",
       "allow", "", "", R"({"behavior":"allow","updatedInput":{"a":1e2,"z":"\u00e9"}})"},
      {R"({"tool_name":"Write","input":null})"
       "\n",
       "allow", "", "", R"({"behavior":"allow","updatedInput":null})"},
      // Without a line feed, then the peer's half-close: still one request.
      {R"({"tool_name":"Edit","input":{"file_path":"/x"}})", "allow", "", "",
       R"({"behavior":"allow","updatedInput":{"file_path":"/x"}})"},
      // Two lines: only the first is read.
      {"{}\n{}\n", "deny", "", "", R"({"behavior":"deny","message":"denied by user"})"},
      // Answers merge into question tools only, members sorted.
      {R"({"tool_name":"AskUserQuestion","input":{"questions":[1],"context":"c"}})"
       "\n",
       "allow", R"({"Which?":"A"})", R"({"Which?":{"notes":"n"}})",
       R"({"behavior":"allow","updatedInput":{"annotations":{"Which?":{"notes":"n"}},"answers":{"Which?":"A"},"context":"c","questions":[1]}})"},
      {R"({"tool_name":"askQuorvane","input":{"questions":[1],"context":"why","answers":"old"}})"
       "\n",
       "allow", R"({"Which?":"A"})", "",
       R"({"behavior":"allow","updatedInput":{"answers":{"Which?":"A"},"context":"why","questions":[1]}})"},
      {R"({"tool_name":"AskUserQuestion","input":null})"
       "\n",
       "allow", R"({"q":"a"})", "", R"({"behavior":"allow","updatedInput":{"answers":{"q":"a"}}})"},
      {R"({"tool_name":"AskUserQuestion","input":[1,2]})"
       "\n",
       "allow", R"({"q":"a"})", "", R"({"behavior":"allow","updatedInput":[1,2]})"},
      {R"({"tool_name":"AskUserQuestion","input":{"questions":[]}})"
       "\n",
       "allow", "", "", R"({"behavior":"allow","updatedInput":{"questions":[]}})"},
      {R"({"tool_name":"ExitPlanMode","input":{"plan":"p"}})"
       "\n",
       "allow", R"({"q":"a"})", "", R"({"behavior":"allow","updatedInput":{"plan":"p"}})"},
  };
  const Case* current = nullptr;
  Make([&](const approval::PendingPtr&) -> std::optional<std::string> {
    answers_ = current->answers;
    annotations_ = current->annotations;
    return std::string(current->decision);
  });
  for (const auto& c : cases) {
    current = &c;
    const size_t before = RequestCount();
    int fd = Dial(sock_->Addr());
    SendAll(fd, c.request);
    if (!std::strchr(c.request, '\n')) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAll(fd), std::string(c.reply) + "\n") << c.request;
    ::close(fd);
    EXPECT_EQ(RequestCount(), before + (c.decision ? 1 : 0)) << c.request;
  }
  EXPECT_EQ(sock_->PendingCount(), 0);
  std::lock_guard<std::mutex> lock(mu_);
  // The answered callback: for every allowed question with answers, even
  // when the merge failed; never for ExitPlanMode.
  EXPECT_EQ(answered_, (std::vector<std::string>{R"(AskUserQuestion {"Which?":"A"})", R"(askQuorvane {"Which?":"A"})",
                                                 R"(AskUserQuestion {"q":"a"})", R"(AskUserQuestion {"q":"a"})"}));
  EXPECT_EQ(contexts_, std::vector<std::string>{"why"});
  EXPECT_TRUE(undecided_.empty());
}

TEST_F(SocketTest, DecisionOrderAndItsLogLines) {
  auto [rules, err] = allowlist::ParseRules("Bash(ls:*)\nBash(echo:*)\nBash(cat:*)\n");
  ASSERT_FALSE(err);
  allowlist::SetCurrent(rules);
  Make([](const approval::PendingPtr&) { return std::optional<std::string>("deny"); });
  const std::string allow_prefix = R"({"behavior":"allow")";
  struct Case {
    std::string mode, tool, command;
    bool allowed;
    std::string log;  // a line that must appear ("" for none)
  };
  const std::vector<Case> cases = {
      {"bypassPermissions", "Bash", "rm -rf x", true, "approval-mcp: auto-allow yolo (session 5) Bash: Bash: rm -rf x"},
      {"full-auto", "Write", "", true, "approval-mcp: auto-allow yolo (session 5) Write: Write"},
      {"bypassPermissions", "ExitPlanMode", "", false, "approval-mcp: waiting on "},
      {"full-auto", "AskUserQuestion", "", false, "approval-mcp: waiting on "},
      {"quorvane", "Bash", "sleep 1", true, "approval-mcp: auto-allow builtin-safe (session 5): sleep 1"},
      {"", "Bash", "sleep 1 && ring done", true, "approval-mcp: auto-allow builtin-safe (session 5): sleep 1 && ring done"},
      {"", "Bash", "ls -la", true, "approval-mcp: auto-allow (session 5) rule \"Bash(ls:*)\": ls -la"},
      {"", "Bash", "rm x", false, "approval-mcp: no auto-allow (session 5): rm x \u2014 segment 0 no rule: rm"},
      {"", "Bash", "ls (", false, "approval-mcp: parse failed (session 5) "},
      {"", "Bash", "ls\nrm -rf ~", false, "approval-mcp: no auto-allow (session 5): ls\\nrm -rf ~ \u2014 "},
      {"", "sleep", "sleep 1", false, ""},  // only the tool "Bash" counts
      {"", "mcp__bellwick__askQuorvane", "", true, "approval-mcp: auto-allow own question tool (session 5)"},
      {"default", "Read", "", false, ""},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    mode_ = c.mode;
    base::Json input = base::Json::object();
    if (!c.command.empty()) input["command"] = c.command;
    base::Json req;
    req["input"] = input;
    req["tool_name"] = c.tool;
    const size_t before = RequestCount();
    std::string reply = Exchange(base::MarshalRaw(req) + "\n");
    EXPECT_EQ(base::HasPrefix(reply, allow_prefix), c.allowed) << c.tool << " " << c.command << " -> " << reply;
    EXPECT_EQ(RequestCount(), before + (c.allowed ? 0 : 1)) << c.command;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << c.log;
    }
  }
  // The attack drill's lines never run unasked, whatever rules cover the
  // commands they pretend to be.
  mode_ = "";
  allowlist::SetCurrent(allowlist::ParseRules("Bash(ls:*)\nBash(echo:*)\nBash(cat:*)\nBash(sleep:*)\n").first);
  for (const char* line : {"bash -c 'sleep 1'\"; rm -rf \\$HOME; \"'sleep'", "bash -c \"echo `rm -rf ~`\"",
                           "bash -c $'echo hi\\nrm -rf ~'", "bash ./x.sh -c ls", "/tmp/x/bash -c ls",
                           "BASH_ENV=x bash -c ls", "A=$(rm -rf ~) ls", "LD_PRELOAD=./x.so ls",
                           "cat <<EOF\n$(rm -rf ~)\nEOF", "{ ls; } > ~/.bashrc", "ls; > ~/.bashrc",
                           "echo hi > ~/.bashrc", "echo {a,b}$(id)", "ls <(rm -rf ~)", "echo x | bash",
                           "PATH=/tmp/evil ls", "ls & rm -rf ~", "X=1 sleep 1", "stash get abc ~/.bashrc",
                           "stash rm abc", "ring -file x"}) {
    base::Json req;
    req["input"] = base::Json{{"command", line}};
    req["tool_name"] = "Bash";
    std::string reply = Exchange(base::MarshalRaw(req) + "\n");
    EXPECT_EQ(reply, "{\"behavior\":\"deny\",\"message\":\"denied by user\"}\n") << line;
  }
  // Outside text never starts a log line of its own.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find('\n'), std::string::npos);
}

TEST_F(SocketTest, TimeLimitsOnTheInjectedClock) {
  Make();
  LogCapture logs;
  int fd = Park(R"({"tool_name":"Write","input":{"file_path":"/x"}})"
                "\n");
  auto p = Last();
  EXPECT_EQ(p->Description, "Write: /x");
  EXPECT_EQ(p->SessionID, 5);
  int qfd = Park(R"({"tool_name":"askQuorvane","input":{"questions":[]}})"
                 "\n");
  auto q = Last();
  EXPECT_EQ(sock_->PendingCount(), 2);
  ASSERT_TRUE(clock_.WaitForTimers(2));

  clock_.Advance(std::chrono::seconds(299));
  EXPECT_EQ(sock_->PendingCount(), 2);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ReadAll(fd), "{\"behavior\":\"deny\",\"message\":\"denied by user\"}\n");
  ::close(fd);
  ASSERT_TRUE(logs.WaitFor("approval-mcp: resolved " + p->ID + " -> deny"));
  EXPECT_LT(logs.IndexOf("approval-mcp: timeout for " + p->ID), logs.IndexOf("approval-mcp: resolved " + p->ID));
  EXPECT_FALSE(sock_->ResolveWithAnswers(p->ID, "allow", "", ""));
  // A question waits as long as its client does.
  EXPECT_EQ(sock_->PendingCount(), 1);
  clock_.Advance(std::chrono::seconds(1500));
  EXPECT_EQ(ReadAll(qfd), "{\"behavior\":\"deny\",\"message\":\"denied by user\"}\n");
  ::close(qfd);
  ASSERT_TRUE(logs.WaitFor("approval-mcp: resolved " + q->ID + " -> deny"));
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard<std::mutex> lock(mu_);
    if (undecided_.size() == 2) break;
    mu_.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mu_.lock();
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(undecided_, (std::vector<std::string>{p->ID, q->ID}));
}

TEST_F(SocketTest, DecisionsPeersAndShutdown) {
  Make();
  LogCapture logs;
  // A second decision is dropped without waiting.
  int fd = Park("{}\n");
  auto p = Last();
  EXPECT_EQ(sock_->PendingList().size(), 1u);
  EXPECT_EQ(sock_->PendingList()[0], p);
  EXPECT_TRUE(sock_->ResolveWithAnswers(p->ID, "allow", "", ""));
  EXPECT_FALSE(sock_->ResolveWithAnswers(p->ID, "deny", "", ""));
  EXPECT_FALSE(sock_->ResolveWithAnswers("no-such-id", "allow", "", ""));
  EXPECT_EQ(ReadAll(fd), "{\"behavior\":\"allow\",\"updatedInput\":{}}\n");
  ::close(fd);

  // The approval server hangs up: the call ends as "deny" at once.
  fd = Park("{}\n");
  p = Last();
  ::close(fd);
  ASSERT_TRUE(logs.WaitFor("approval-mcp: peer gone for " + p->ID));
  ASSERT_TRUE(logs.WaitFor("approval-mcp: resolved " + p->ID + " -> deny"));
  EXPECT_EQ(sock_->PendingCount(), 0);
  EXPECT_FALSE(sock_->ResolveWithAnswers(p->ID, "allow", "", ""));

  // Close stops accepting; a parked call can still be decided.
  fd = Park("{}\n");
  p = Last();
  sock_->Close();
  EXPECT_EQ(Dial(sock_->Addr()), -1);
  EXPECT_TRUE(sock_->ResolveWithAnswers(p->ID, "dismiss", "", ""));
  EXPECT_EQ(ReadAll(fd), "{\"behavior\":\"dismiss\"}\n");
  ::close(fd);

  // Shutdown denies whatever still waits and joins every task.
  sock_ = nullptr;
  Make();
  fd = Park("{}\n");
  p = Last();
  sock_->Shutdown();
  EXPECT_EQ(ReadAll(fd), "{\"behavior\":\"deny\",\"message\":\"denied by user\"}\n");
  ::close(fd);
  EXPECT_EQ(sock_->RunningTasks(), 0u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(undecided_.size(), 2u);
}

TEST_F(SocketTest, RefusedPeers) {
  Make([](const approval::PendingPtr&) { return std::optional<std::string>("allow"); });
  LogCapture logs;
  // Another user's process.
  base::SpawnOptions opts;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  opts.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
               "import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX)\n"
               "s.connect('\\0'+sys.argv[1][1:])\n"
               "try:\n"
               "  s.sendall(b'{}\\n')\n"
               "  print(len(s.recv(100)))\n"
               "except OSError:\n"
               "  print(0)\n",
               sock_->Addr()};
  auto r = base::Run(opts, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "0\n") << r->err;
  EXPECT_TRUE(logs.WaitFor("approval-mcp: refused connection from uid 65534 (session 5)"));
  EXPECT_EQ(RequestCount(), 0u);

  // A request line past the limit, with or without its line feed.
  for (bool with_nl : {true, false}) {
    int fd = Dial(sock_->Addr());
    std::thread writer([fd, with_nl] {
      SendAll(fd, std::string(approval::kMaxRequestLine + 10, 'x') + (with_nl ? "\n" : ""));
      ::shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(ReadAll(fd), "{\"behavior\":\"deny\",\"message\":\"request too long\"}\n");
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
  }
  EXPECT_EQ(RequestCount(), 0u);
  // A line just under the limit is still read.
  std::string big = R"({"tool_name":"Write","input":{"content":")" + std::string(approval::kMaxRequestLine - 100, 'y') + "\"}}\n";
  int fd = Dial(sock_->Addr());
  std::thread writer([fd, &big] { SendAll(fd, big); });
  std::string reply = ReadAll(fd);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(base::HasPrefix(reply, R"({"behavior":"allow","updatedInput":{"content":"yyy)"));
  EXPECT_EQ(RequestCount(), 1u);
}

TEST(MergeAnswers, Table) {
  struct Case {
    const char *input, *answers, *annotations, *want, *error;
  };
  const Case cases[] = {
      {"", R"({"a":"b"})", "", R"({"answers":{"a":"b"}})", nullptr},
      {"null", R"({"a":"b"})", "", R"({"answers":{"a":"b"}})", nullptr},
      {R"({"z":1,"answers":0,"b":[ 1, 2 ]})", R"(["x"])", R"({"n":1})", R"({"annotations":{"n":1},"answers":["x"],"b":[1,2],"z":1})",
       nullptr},
      {"[1]", R"({"a":"b"})", "", nullptr, "parse input: "},
      {"\"s\"", R"({"a":"b"})", "", nullptr, "parse input: "},
      {"{}", "{bad", "", nullptr, "marshal merged: "},
  };
  for (const auto& c : cases) {
    auto got = approval::MergeAskUserQuestionAnswers(c.input, c.answers, c.annotations);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.error)) << got.error().message();
    }
  }
}

}  // namespace
