// Resident memory of one real shell session whose scrollback is full (10,000
// lines at 200 columns), beyond its 5 MiB replay ring; the cost of a task-list
// re-scan. Run by hand.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "session/manager.h"
#include "support/temp_dir.h"

namespace {

long RssKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * 4;
}

void BM_SessionFullScrollback(benchmark::State& state) {
  testsupport::TempDir tmp("qv-session-bench");
  const std::string root = tmp.path();
  setenv("HOME", root.c_str(), 1);
  for (auto _ : state) {
    auto mgr = session::Manager::New(store::New(root + "/data"), {}, "/bin/sh", 200, 50);
    long before = RssKiB();
    auto s = mgr->Create({});
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    auto sess = *s;
    // 10,050 coloured lines of ~190 columns from a real program.
    sess->WritePTY(
        "i=0; while [ $i -lt 10050 ]; do printf '\\033[3%dm%s %05d\\033[0m\\n' $((i%7+1)) "
        "'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et "
        "dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation ullamco laboris nisi' $i; "
        "i=$((i+1)); done; echo DONE\n");
    int total = 0;
    for (int i = 0; i < 600 && total < 10000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sess->RequestScrollback(0, 0, &total);
    }
    long after = RssKiB();
    double ring = double(sess->Ring().Len()) / 1048576.0;  // the ring's touched (resident) bytes
    state.counters["scrollback"] = total;
    state.counters["ring_MiB"] = ring;
    state.counters["rss_delta_MiB"] = double(after - before) / 1024.0;
    state.counters["beyond_ring_MiB"] = double(after - before) / 1024.0 - ring;
    malloc_trim(0);  // freed chunk buffers kept by the allocator's arenas
    state.counters["beyond_ring_trimmed_MiB"] = double(RssKiB() - before) / 1024.0 - ring;
    sess->KillPTY();
    sess->WaitEnded(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_SessionFullScrollback)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lines per second through the ACP line handler of a Copilot chat, each
// first appended to the history file, with one attached client: reply
// pieces, tool calls and their updates, as an agent streams them.
void BM_ACPLineHandler(benchmark::State& state) {
  testsupport::TempDir tmp("qv-session-bench");
  const std::string root = tmp.path();
  setenv("HOME", root.c_str(), 1);
  base::SetLogSink([](std::string_view) {});
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = root;
  auto s = std::make_shared<session::Session>(1, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "copilot";
  });
  s->SetHistoryFileForTest(root + "/history-bench");
  session::Client c;
  c.ID = "bench";
  size_t bytes = 0;
  c.Send = [&bytes](std::string_view d) { bytes += d.size(); };
  s->AttachClient(c);
  const std::string pre = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S","update":)";
  const std::vector<std::string> lines = {
      pre + R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Some words of the reply, "}}})",
      pre + R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"and a few more of them."}}})",
      pre + R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending","title":"ls","rawInput":{"command":"ls -la"}}})",
      pre + R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"total 0"}}]}})",
      pre + R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}})",
  };
  int64_t n = 0;
  for (auto _ : state) {
    const std::string& line = lines[n % lines.size()];
    s->AppendRawFileForTest(line);
    s->HandleACPLine(line);
    ++n;
  }
  state.SetItemsProcessed(n);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  base::SetLogSink(nullptr);
  s.reset();
}
BENCHMARK(BM_ACPLineHandler)->MinTime(2.0);
// One task-tool event of a Claude chat whose task list holds 200 files: the
// folder listed and every file read under the session lock (target < 5 ms).
void BM_TaskRescan200(benchmark::State& state) {
  testsupport::TempDir tmp("qv-session-bench");
  const std::string root = tmp.path();
  setenv("HOME", root.c_str(), 1);
  const std::string dir = root + "/.claude/tasks/bench-list";
  std::filesystem::create_directories(dir);
  for (int i = 1; i <= 200; ++i) {
    FILE* f = fopen((dir + "/" + std::to_string(i) + ".json").c_str(), "w");
    fprintf(f, R"({"id":"%d","subject":"Task number %d","activeForm":"Doing task %d","status":"pending","blocks":[],"blockedBy":[]})", i, i, i);
    fclose(f);
  }
  session::Meta m;
  m.Type = session::kTypeChat;
  auto s = std::make_shared<session::Session>(1, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "claude";
    c.sess_id = "bench-list";
  });
  session::ChatEvent ev = session::TypeOnly("tool_output");
  ev.Tool = "TaskUpdate";
  for (auto _ : state) s->AppendNormalized(ev);
  state.counters["tasks"] = static_cast<double>(s->ChatSnapshot().tasks.size());
  s->StopChat();
}
BENCHMARK(BM_TaskRescan200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
