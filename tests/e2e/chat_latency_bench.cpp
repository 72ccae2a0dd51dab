// How long a keystroke in a chat's shared input line takes from one device
// to another: device A sends 0x0b edits, the bench times each until device B
// receives the matching input_line (both real aiortc clients of a real
// daemon). Run by hand: build/bin/chat_latency_bench; prints p50/p99.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "chat_device.h"
#include "support/agents.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace roadtest;

TEST(ChatLatency, InputLineEditBetweenTwoDevices) {
  base::IgnoreSigpipe();
  testsupport::TempDir tmp("qv-chat-latency");
  const fs::path root = tmp.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "project");
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  const std::string log = (root / "daemon.log").string();
  // The PATH puts the agents' node_modules/.bin ahead of /usr/bin and /bin, and the portal address
  // ends in /ws/host, the path the daemon connects to as a host.
  const pid_t pid = testsupport::StartRoadHost(
      "chat-host",
      {"HOME=" + (root / "home").string(), "SHELL=/bin/sh",
       "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
       "QUORVANE_PORTAL=" + portal->ws_url() + "/ws/host"},
      log);
  ASSERT_GT(pid, 0);
  // The devices are created only once the daemon has logged that it sent its capabilities, i.e.
  // once it is connected to the portal.
  ASSERT_TRUE(testsupport::WaitLog(log, "signaling: sent host-caps"));
  {
    // The devices live in this scope, so both clients are destroyed before the daemon's process
    // group is killed below.
    ChatDevice a(*portal, "bench-a"), b(*portal, "bench-b");
    ASSERT_TRUE(a.open() && b.open());
    auto [sid, key] = a.Create({{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false},
                                {"permissionMode", "full-auto"}, {"cwd", (root / "project").string()}});
    ASSERT_NE(sid, 0);
    // Attach drains each snapshot up to the chat_sync marker, so the Until calls in the loop only
    // see events that arrive after it.
    a.Attach(sid);
    b.Attach(sid);
    std::vector<double> ms;
    constexpr int kEdits = 300;
    std::string text;
    for (int i = 1; i <= kEdits; ++i) {
      // The text grows by one character per edit: i=1 appends 'b', i=2 appends 'c', and i=26 wraps
      // back to 'a'.
      text.push_back(static_cast<char>('a' + i % 26));
      // "clock" is the edit number, and both waits below match on it to pick out the event for
      // this edit.
      base::Json edit = {{"text", text}, {"cursor", static_cast<int>(text.size())}, {"clock", i}};
      // The time covers the send and B's Until, including its JSON parsing and any earlier events
      // it skips.
      const auto t0 = std::chrono::steady_clock::now();
      a.Terminal(0x0b, sid, base::Marshal(edit));
      auto got = b.Until([i](const base::Json& j) {
        return j.value("type", "") == "input_line" && j.value("clock", 0) == i;
      }, 10s);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ASSERT_FALSE(got.empty());
      // A also waits for its own event with clock i, so each edit is timed alone and A's events do
      // not pile up; the result is not checked.
      a.Until([i](const base::Json& j) { return j.value("clock", 0) == i; }, 10s);
    }
    // With 300 sorted samples, p50 is index 150, p99 is index 297 and max is index 299.
    std::sort(ms.begin(), ms.end());
    std::printf("0x0b edit to the other device's input_line, %d edits: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                kEdits, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  }
  // The daemon's group is killed and reaped, then anything still running under the temp root is
  // killed.
  base::KillGroup(pid, SIGKILL);
  base::WaitExit(pid);
  testsupport::KillProcessesUnder(root.string());
}

}  // namespace
