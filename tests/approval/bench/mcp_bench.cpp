// How long one `approve` call of a harmless command takes through a running
// approval server: a tools/call line into `quorvane-host approval-mcp`, the
// socket's decision (the built-in safe chain), the reply line out. Prints
// p50, p99 and the maximum over the rounds (run by hand, not a test).
//
//   build/bin/approval_mcp_bench [rounds]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "approval/session_socket.h"
#include "base/log.h"
#include "base/process.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  base::IgnoreSigpipe();
  base::SetLogSink([](const std::string&) {});  // the socket's log lines are not measured
  auto sock = approval::SessionSocket::New(1, nullptr);
  if (auto err = sock->Start()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  base::SpawnOptions o;
  o.argv = {std::string(QV_BIN_DIR) + "/quorvane-host", "approval-mcp", "--socket", sock->Addr()};
  o.stdin_mode = o.stdout_mode = base::StdioMode::kPipe;
  auto c = base::Spawn(o);
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    return 1;
  }
  std::vector<double> ms;
  std::string buf;
  for (int i = 0; i < rounds + 50; ++i) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"sleep 1"}}}})"
                             "\n";
    const auto t0 = std::chrono::steady_clock::now();
    base::WriteNoSigpipe(c->stdin_fd, line.data(), line.size());
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::read(c->stdout_fd, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "approval-mcp ended\n");
        return 1;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (buf.find("\\\"allow\\\"") == std::string::npos || buf.find("\\\"allow\\\"") > nl) {
      std::fprintf(stderr, "unexpected reply: %s\n", buf.substr(0, nl).c_str());
      return 1;
    }
    buf.erase(0, nl + 1);
    if (i >= 50) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // after warm-up
  }
  ::close(c->stdin_fd);
  base::WaitExit(c->pid);
  sock->Shutdown();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("approve(sleep 1) through approval-mcp, %zu rounds: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", ms.size(),
              at(0.50), at(0.99), ms.back());
  return 0;
}
