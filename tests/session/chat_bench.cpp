// Chat engine speed, run by hand (build/bin/chat_bench):
// - a recorded Claude Code stream read line by line and sent to two attached
//   recording clients (events per second on one core);
// - the attach snapshot and one history page of a 10,000- and a
//   20,000-event log into a recording send function (p50/p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "session/chat.h"
#include "session/session.h"

namespace {

// Builds a structured chat session of kind claude with id 9 and no agent process, no clients and a
// folder that does not exist, so each benchmark below measures only the session's own event
// handling.
std::shared_ptr<session::Session> BareChat() {
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = "/nonexistent-bench-folder";
  auto s = std::make_shared<session::Session>(9, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "claude";
  });
  return s;
}

// One Claude Code turn as the CLI writes it with --output-format stream-json:
// streamed text pieces, an assistant message with text and a Bash call, its
// result, a closing text and the result line. 33 events.
std::vector<std::string> RecordedTurn(int turn) {
  std::vector<std::string> lines;
  // The tool call's id appears in both the assistant's tool_use and the user's tool_result, so
  // each turn passes its own number to keep the ids of the 20 concatenated turns distinct.
  const std::string id = "toolu_" + std::to_string(turn);
  // Each pass adds two delta lines, one wrapped in a stream_event and one bare, so the 24 passes
  // give 48 lines; with the four lines after the loop, a turn is 52 lines.
  for (int i = 0; i < 24; ++i) {
    lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"piece )" +
                    std::to_string(i) + R"( of the answer "}},"session_id":"5b0e","parent_tool_use_id":null,"uuid":"u"})");
    lines.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"piece )" +
                    std::to_string(i) + R"( "}})");
  }
  lines.push_back(R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Let me look at the files in this folder first."},{"type":"tool_use","id":")" +
                  id + R"(","name":"Bash","input":{"command":"ls -la","description":"List files"}}],"stop_reason":null,"usage":{"input_tokens":1200,"output_tokens":40}},"parent_tool_use_id":null,"session_id":"5b0e","uuid":"a1"})");
  lines.push_back(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
                  R"(","type":"tool_result","content":"total 8\ndrwxr-xr-x 2 u u 4096 .\n-rw-r--r-- 1 u u 12 notes.txt","is_error":false}]},"parent_tool_use_id":null,"session_id":"5b0e","uuid":"u2","tool_use_result":{"stdout":"total 8\ndrwxr-xr-x 2 u u 4096 .\n-rw-r--r-- 1 u u 12 notes.txt","stderr":"","interrupted":false}})");
  lines.push_back(R"({"type":"assistant","message":{"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"The folder holds one file, notes.txt."}],"usage":{"input_tokens":1300,"output_tokens":12}},"parent_tool_use_id":null,"session_id":"5b0e","uuid":"a2"})");
  lines.push_back(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":2100,"num_turns":2,"result":"The folder holds one file, notes.txt.","session_id":"5b0e","total_cost_usd":0.0123,"usage":{"input_tokens":2500,"output_tokens":52},"modelUsage":{"claude-sonnet-4-5":{"inputTokens":2500,"outputTokens":52,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"contextWindow":200000}}})");
  return lines;
}

// Twenty recorded turns are joined into one stream of 1,040 lines that every iteration feeds to a
// fresh session.
void BM_ClaudeStreamToTwoClients(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int t = 0; t < 20; ++t) {
    auto turn = RecordedTurn(t);
    lines.insert(lines.end(), turn.begin(), turn.end());
  }
  size_t events = 0;
  for (auto _ : state) {
    // Building the session and attaching both clients runs with the timer paused, so only the line
    // handling is timed.
    state.PauseTiming();
    auto s = BareChat();
    size_t received[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      session::Client c;
      c.ID = "c" + std::to_string(i);
      // Each client counts only its non-empty sends; the counters live in this iteration's scope,
      // as does the session that calls them.
      c.Send = [&received, i](std::string_view d) { received[i] += !d.empty(); };
      s->AttachClient(std::move(c));
    }
    state.ResumeTiming();
    for (const auto& l : lines) s->HandleClaudeLine(l);
    // Only the first client's count is summed, so events/s is the rate delivered to one client,
    // not the total sent to both.
    events += received[0];
    benchmark::DoNotOptimize(received);
  }
  // kIsRate divides by the measured time, which MeasureProcessCPUTime makes the whole process's
  // CPU time.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events/run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeStreamToTwoClients)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A log of about n events in the shape of real turns: prompt, thinking,
// streamed text, tool calls with output, done, ready.
std::shared_ptr<session::Session> ChatWithLog(int64_t n) {
  auto s = BareChat();
  int64_t added = 0;
  auto add = [&](session::ChatEvent e) {
    s->AppendNormalized(std::move(e));
    ++added;
  };
  // The limit is checked only at a turn's start and inside the delta loop, so the last turn's tool
  // and closing events can overshoot it: a full turn adds 19 events, and for n = 10,000 the 527th
  // turn starts at 9,994, gets four deltas to reach 10,000, then nine more events for 10,009.
  for (int turn = 0; added < n; ++turn) {
    session::ChatEvent p = session::TypeOnly("prompt");
    p.Text = "please look at part " + std::to_string(turn) + " of the project";
    add(p);
    add(session::TypeOnly("thinking"));
    for (int i = 0; i < 8 && added < n; ++i) {
      session::ChatEvent d = session::TypeOnly("text_delta");
      d.Content = "a piece of the answer, number " + std::to_string(i) + ". ";
      add(d);
    }
    for (int k = 0; k < 2; ++k) {
      session::ChatEvent st = session::TypeOnly("tool_start");
      st.Tool = "Bash";
      st.ToolID = "toolu_" + std::to_string(turn) + "_" + std::to_string(k);
      st.Input = R"({"command":"ls -la","description":"List files"})";
      add(st);
      session::ChatEvent out = session::TypeOnly("tool_output");
      out.ToolID = st.ToolID;
      out.Output = "total 8\n-rw-r--r-- 1 u u 12 notes.txt\n";
      add(out);
      session::ChatEvent end = session::TypeOnly("tool_end");
      end.ToolID = st.ToolID;
      add(end);
    }
    session::ChatEvent t = session::TypeOnly("text");
    t.Content = "Done with part " + std::to_string(turn) + ".";
    add(t);
    session::ChatEvent done = session::TypeOnly("done");
    done.Usage = R"({"input_tokens":2500,"output_tokens":52})";
    add(done);
    add(session::TypeOnly("ready"));
  }
  return s;
}

// Sorts the samples and reads p50 at index size/2 and p99 at index min(size-1, size*99/100); with
// 200 samples these are 100 and 198, and no sample leaves both counters unset.
void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_AttachSnapshot(benchmark::State& state) {
  auto s = ChatWithLog(state.range(0));
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> sent;
    const auto t0 = std::chrono::steady_clock::now();
    // The send function keeps every message so the snapshot's size can be totalled; bytes is reset
    // each pass, so the counter shows the last run's size.
    s->ReplayChat(0, 0, [&](std::string_view d) { sent.emplace_back(d); });
    // Each call is timed with its own steady_clock reading, separate from the benchmark's timer,
    // to collect one sample per iteration for the percentiles.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes = 0;
    for (const auto& e : sent) bytes += e.size();
  }
  Percentiles(state, ms);
  state.counters["snapshot_kB"] = static_cast<double>(bytes) / 1024.0;
}
// A fixed 200 iterations gives every log size the same number of samples.
BENCHMARK(BM_AttachSnapshot)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_HistoryPage(benchmark::State& state) {
  auto s = ChatWithLog(state.range(0));
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<std::string> sent;
    const auto t0 = std::chrono::steady_clock::now();
    // Asks for a page of 30 before id 5000, a point present in both the 10,000- and the
    // 20,000-event log; the pages sent are collected and then dropped.
    s->HandleChatWindow(R"({"beforeId":5000,"limit":30})", [&](std::string_view d) { sent.emplace_back(d); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_HistoryPage)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
