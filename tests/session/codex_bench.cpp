// Lines per second through the Codex line handler, each first appended to
// the chat's history file as the output reader does. Run by hand; the goal
// is at least 20,000 lines per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/temp_dir.h"

namespace {

void BM_CodexLineWithHistory(benchmark::State& state) {
  testsupport::TempDir tmp("qv-codex-bench");
  const std::string root = tmp.path();
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = root;
  auto s = std::make_shared<session::Session>(1, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "codex";
  });
  s->SetHistoryFileForTest(root + "/history-bench");
  session::Client client;
  client.ID = "c";
  client.Send = [](std::string_view) {};
  s->AttachClient(client);
  // One turn's typical mix: text deltas, a command with output, token use.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"Looking at the file now, ","itemId":"msg_1","threadId":"thr_1","turnId":"t1"}})",
      R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"thr_1","turnId":"t1","item":{"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls -la src'","cwd":"/tmp","status":"inProgress","commandActions":[{"type":"listFiles","command":"ls -la src","path":"src"}]}}})",
      R"({"jsonrpc":"2.0","method":"item/commandExecution/outputDelta","params":{"delta":"total 48\ndrwxr-xr-x 2 u u 4096 main.cpp\n","itemId":"call_1","threadId":"thr_1","turnId":"t1"}})",
      R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"thr_1","turnId":"t1","item":{"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls -la src'","status":"completed","exitCode":0,"aggregatedOutput":"total 48\n"}}})",
      R"({"jsonrpc":"2.0","method":"thread/tokenUsage/updated","params":{"threadId":"thr_1","turnId":"t1","tokenUsage":{"last":{"totalTokens":5400},"total":{"totalTokens":12000},"modelContextWindow":272000}}})",
  };
  size_t n = 0;
  for (auto _ : state) {
    const std::string& l = lines[n++ % lines.size()];
    s->AppendRawFileForTest(l);
    s->HandleCodexLine(l);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_CodexLineWithHistory)->MinTime(2.0);
BENCHMARK_MAIN();
