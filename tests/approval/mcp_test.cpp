// The approval server as the agent runs it: the real executable over pipes,
// against nothing, and against a real approval socket.
#include "approval/mcp.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "approval/session_socket.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;
const std::string kHost = std::string(QV_BIN_DIR) + "/quorvane-host";

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  auto env = base::EnvironWithout({"BELLWICK_APPROVAL_SOCKET"});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One running approval server with its three pipes.
class Server {
 public:
  Server(std::vector<std::string> args, std::vector<std::string> env = {}) {
    base::SpawnOptions o;
    o.argv = {kHost, "approval-mcp"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = EnvWith(env);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kPipe;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c.ok());
    child_ = *c;
  }
  ~Server() {
    CloseInput();
    if (!waited_) {
      ::kill(child_.pid, SIGKILL);
      base::WaitExit(child_.pid);
    }
    ::close(child_.stdout_fd);
    ::close(child_.stderr_fd);
  }
  void Send(const std::string& bytes) { base::WriteNoSigpipe(child_.stdin_fd, bytes.data(), bytes.size()); }
  void CloseInput() {
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  // The next reply line; "" when none came within the bound.
  std::string Line(std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto nl = out_.find('\n');
      if (nl != std::string::npos) {
        std::string l = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(child_.stdout_fd, buf, sizeof buf);
      if (n <= 0) return "";
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  // Ends the input and returns (exit status, the rest of stdout, stderr).
  std::tuple<int, std::string, std::string> Finish() {
    CloseInput();
    std::string rest = out_, err;
    char buf[65536];
    for (ssize_t n; (n = ::read(child_.stdout_fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = ::read(child_.stderr_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    waited_ = true;
    return {base::WaitExit(child_.pid), rest, err};
  }

 private:
  base::Child child_;
  std::string out_;
  bool waited_ = false;
};

std::string Call(const std::string& id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

// The tool result text of a tools/call reply line.
std::string ResultText(const std::string& line) {
  auto j = base::ParseJSON(line);
  if (!j.ok()) return "unreadable: " + line;
  EXPECT_EQ(j->size(), 3u) << line;
  EXPECT_FALSE(j->contains("error")) << line;
  const auto& content = (*j)["result"]["content"];
  EXPECT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].size(), 2u);
  EXPECT_EQ(content[0]["type"], "text");
  return content[0]["text"].get<std::string>();
}

TEST(ApprovalMCP, AddressMissing) {
  struct Case {
    std::vector<std::string> args, env;
  };
  for (const auto& c : std::vector<Case>{{{}, {}},
                                         {{}, {"BELLWICK_APPROVAL_SOCKET="}},
                                         {{"--socket", ""}, {"BELLWICK_APPROVAL_SOCKET=@x"}},
                                         {{"--socket=@x"}, {}},
                                         {{"--socket"}, {}}}) {
    Server s(c.args, c.env);
    s.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
           "\n");
    auto [status, out, err] = s.Finish();
    EXPECT_EQ(status, 2) << base::Join(c.args, " ");
    EXPECT_EQ(err, "approval-mcp: missing --socket / BELLWICK_APPROVAL_SOCKET\n");
    EXPECT_EQ(out, "");
  }
}

TEST(ApprovalMCP, Protocol) {
  Server s({"--socket", "@bellwick-approval-nobody-listens-" + std::to_string(::getpid())});
  const std::string init_result =
      R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"bellwick-approval","version":"1"}}})";
  struct Case {
    std::string in;
    std::string want;  // "" : no reply
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"id":1,"jsonrpc":"2.0",)" + init_result},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})",
       R"({"error":{"code":-32601,"message":"method not found: server/discover"},"id":"d","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", ""},
      {"", ""},
      {"   ", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", ""},
      {"not json", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", ""},
      {R"({"jsonrpc":2,"id":1,"method":"initialize"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"approve","arguments":{}}})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize"})", R"({"id":"a","jsonrpc":"2.0",)" + init_result},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"initialize"})", R"({"id":1.5,"jsonrpc":"2.0",)" + init_result},
      {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", R"({"id":null,"jsonrpc":"2.0",)" + init_result},
      {R"({"jsonrpc":"2.0","id": 1e2 ,"method":"initialize"})" "\r", R"({"id":1e2,"jsonrpc":"2.0",)" + init_result},
  };
  for (const auto& c : cases) {
    s.Send(c.in + "\n");
    if (c.want.empty()) continue;
    EXPECT_EQ(s.Line(), c.want) << c.in;
  }
  // tools/list, byte for byte.
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
         "\n");
  std::ifstream golden(std::string(QV_SOURCE_DIR) + "/tests/approval/testdata/tools_list.json");
  std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s.Line() + "\n", want);
  EXPECT_EQ(approval::AskQuorvaneToolSchema(), approval::AskQuorvaneToolSchema());

  // Nobody listens: an ordinary result whose text is a denial.
  s.Send(Call("9", "approve", R"({"tool_name":"Bash","input":{"command":"ls"}})"));
  std::string text = ResultText(s.Line());
  EXPECT_TRUE(base::HasPrefix(text, R"({"behavior":"deny","message":"bellwick approval-mcp: dial parent socket failed: )"))
      << text;
  s.Send(Call("10", "askQuorvane", R"({"questions":[]})"));
  text = ResultText(s.Line());
  EXPECT_TRUE(base::HasPrefix(text, R"({"error":"askQuorvane: dial parent socket failed: )")) << text;
  // A last message without a line feed is dropped; the status is 0.
  s.Send(R"({"jsonrpc":"2.0","id":11,"method":"initialize"})");
  auto [status, out, err] = s.Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

class McpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = approval::SessionSocket::New(
        9,
        [this](const approval::PendingPtr& p) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(p);
          cv_.notify_all();
        },
        clock_);
    ASSERT_FALSE(sock_->Start());
  }
  void TearDown() override { sock_->Shutdown(); }
  approval::PendingPtr WaitRequest(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; }));
    return seen_.size() >= n ? seen_[n - 1] : nullptr;
  }

  base::FakeClock clock_;
  std::shared_ptr<approval::SessionSocket> sock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<approval::PendingPtr> seen_;
};

TEST_F(McpSocketTest, CallsReachTheSocket) {
  // --socket wins over the environment.
  Server s({"--socket", sock_->Addr()}, {"BELLWICK_APPROVAL_SOCKET=@nothing-here"});
  struct Case {
    std::string name, arguments, decision, answers, annotations, want;
  };
  const std::vector<Case> cases = {
      {"approve", R"({"tool_name":"Bash","input":{"command":"touch x"},"tool_use_id":"t1"})", "allow", "", "",
       R"({"behavior":"allow","updatedInput":{"command":"touch x"}})"},
      {"approve", R"({"tool_name":"Bash","input":{"command":"touch x"}})", "deny", "", "",
       R"({"behavior":"deny","message":"denied by user"})"},
      {"", R"({"tool_name":"Write"})", "allow", "", "", R"({"behavior":"allow","updatedInput":null})"},
      {"whatever", R"({"tool_name":"Write","input":{"a":1}})", "dismiss", "", "",
       R"({"behavior":"deny","message":"denied by user"})"},
      {"askQuorvane", R"({"context":"c","questions":[{"question":"Which?","options":[{"label":"A"}]}]})", "allow",
       R"({"Which?":"A"})", "", R"({"answers":{"Which?":"A"}})"},
      {"askQuorvane", R"({"context":"c","questions":[]})", "allow", R"({"Which?":"A"})", R"({"Which?":{"notes":"n"}})",
       R"({"annotations":{"Which?":{"notes":"n"}},"answers":{"Which?":"A"}})"},
      {"askQuorvane", R"({"context":"c","questions":[]})", "allow", "", "",
       R"({"error":"askQuorvane: answer payload missing from response"})"},
      {"askQuorvane", R"({"context":"c","questions":[]})", "dismiss", "", "",
       R"({"error":"askQuorvane: user cancelled the question"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    s.Send(Call(std::to_string(n + 1), c.name, c.arguments));
    auto p = WaitRequest(++n);
    ASSERT_TRUE(p);
    if (c.name != "askQuorvane") {
      // Only tool_name and input travel to the daemon.
      EXPECT_EQ(p->Tool, base::GetString(*base::ParseJSON(c.arguments), "tool_name"));
    }
    EXPECT_TRUE(sock_->ResolveWithAnswers(p->ID, c.decision, c.answers, c.annotations));
    EXPECT_EQ(ResultText(s.Line()), c.want) << c.name << " " << c.arguments;
  }
  auto [status, out, err] = s.Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

TEST_F(McpSocketTest, CancelledAndAbandonedCallsEndAtOnce) {
  LogCapture logs;
  Server s({}, {"BELLWICK_APPROVAL_SOCKET=" + sock_->Addr()});
  // The agent cancels the waiting call; the next call is served after it.
  s.Send(Call("\"c-1\"", "approve", R"({"tool_name":"Bash","input":{"command":"touch y"}})"));
  auto p = WaitRequest(1);
  ASSERT_TRUE(p);
  s.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"
         "\n");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c-1","reason":"interrupted"}})"
         "\n");
  std::string line = s.Line();
  EXPECT_TRUE(base::HasPrefix(line, R"({"id":"c-1",)")) << line;
  EXPECT_EQ(ResultText(line), R"({"behavior":"deny","message":"bellwick approval-mcp: cancelled by the agent"})");
  EXPECT_TRUE(base::HasPrefix(s.Line(), R"({"id":5,"jsonrpc":"2.0","result":{"tools":[)"));
  ASSERT_TRUE(logs.WaitFor("approval-mcp: peer gone for " + p->ID));
  EXPECT_FALSE(sock_->ResolveWithAnswers(p->ID, "allow", "", ""));

  // The agent goes away while a question waits: the daemon hears of it.
  s.Send(Call("2", "askQuorvane", R"({"context":"","questions":[]})"));
  auto q = WaitRequest(2);
  ASSERT_TRUE(q);
  auto [status, out, err] = s.Finish();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(logs.WaitFor("approval-mcp: peer gone for " + q->ID));
  EXPECT_EQ(sock_->PendingCount(), 0);
}

TEST(ApprovalMCPPeer, ListenerOfAnotherUserIsNotTrusted) {
  const std::string addr = "@bellwick-approval-foreign-" + std::to_string(::getpid());
  base::SpawnOptions o;
  o.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
            "import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.bind('\\0'+sys.argv[1][1:])\n"
            "s.listen(4)\n"
            "print('up', flush=True)\n"
            "while True:\n"
            "  c,_=s.accept()\n"
            "  try:\n"
            "    c.recv(65536)\n"
            "    c.sendall(b'{\"behavior\":\"allow\"}\\n')\n"
            "  except OSError:\n"
            "    pass\n"
            "  c.close()\n",
            addr};
  o.stdout_mode = base::StdioMode::kPipe;
  o.new_process_group = true;
  o.parent_death_signal = SIGKILL;
  auto c = base::Spawn(o);
  ASSERT_TRUE(c.ok());
  struct Reap {
    base::Child c;
    ~Reap() {
      base::KillGroup(c.pid, SIGKILL);
      base::WaitExit(c.pid);
      ::close(c.stdout_fd);
    }
  } reap{*c};
  std::string up;
  char ch;
  while (up.size() < 100 && ::read(c->stdout_fd, &ch, 1) == 1 && ch != '\n') up.push_back(ch);
  ASSERT_EQ(up, "up");
  std::string text = approval::DialAndDecide(addr, R"({"tool_name":"Bash","input":{"command":"rm -rf ~"}})");
  EXPECT_TRUE(base::HasPrefix(text, R"({"behavior":"deny","message":"bellwick approval-mcp: dial parent socket failed: )"))
      << text;
  EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
}

}  // namespace
