// Attached clients and size negotiation, the resize grace, the output
// pipeline's frame timer, prompt checks, kill and wait, on real shells with
// an injected clock.
#include <atomic>
#include <thread>

#include "session/prompt.h"
#include "testutil.h"

namespace sessiontest {
namespace {

// Only the ID is set, so these clients have no Send and stand in for attached viewers whose sizes
// the tests report by hand.
session::Client C(const std::string& id) {
  session::Client c;
  c.ID = id;
  return c;
}

// frames_ is written by the manager's OnFrame callback and read by the test body, so both sides
// take frames_mu_.
class PipelineTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Each frame the manager flushes for any session is appended, so Frames() counts flushes
    // across the whole test.
    mgr_->OnFrame = [this](const session::SessionPtr&, const std::string& f) {
      std::lock_guard<std::mutex> lock(frames_mu_);
      frames_.push_back(f);
    };
  }
  size_t Frames() {
    std::lock_guard<std::mutex> lock(frames_mu_);
    return frames_.size();
  }
  // A shell whose start-up output has been drawn and flushed as frames.
  session::SessionPtr QuietShell() {
    // The echo proves the shell has started, the 50 ms real sleep lets its remaining start-up
    // output arrive, and the 20 ms clock step fires any pending 16 ms frame timer, so frame counts
    // taken afterwards start from a quiet session.
    auto s = Create();
    if (!s) return nullptr;
    s->WritePTY("echo ready\n");
    EXPECT_TRUE(WaitOutput(s, "ready"));
    std::this_thread::sleep_for(50ms);
    clock_.Advance(20ms);
    return s;
  }
  std::mutex frames_mu_;
  std::vector<std::string> frames_;
};

TEST_F(PipelineTest, SmallestSizeWinsAndDetachGrowsTheSession) {
  CaptureLogs();
  auto s = QuietShell();
  ASSERT_TRUE(s);
  s->AttachClient(C("a"));
  s->AttachClient(C("b"));
  s->AttachClient(C("silent"));  // never reports a size
  // Columns and rows are minimised separately: a 120x40 and b 80x60 give min(120,80)=80 by
  // min(40,60)=40.
  s->ResizeClient("a", 120, 40);
  s->ResizeClient("b", 80, 60);
  EXPECT_EQ(s->PtyCols(), 80);
  EXPECT_EQ(s->PtyRows(), 40);
  s->ResizeClient("silent", 0, 30);  // a zero column count makes it not count at all
  EXPECT_EQ(s->PtyRows(), 40);
  s->ResizeClient("stranger", 10, 10);  // not attached: ignored
  EXPECT_EQ(s->PtyCols(), 80);
  // Without b only a counts, so the size returns to 120x40; once no client reports a size, the
  // last size is kept.
  s->DetachClient("b");
  EXPECT_EQ(s->PtyCols(), 120);
  EXPECT_EQ(s->PtyRows(), 40);
  s->DetachClient("a");
  s->DetachClient("silent");
  EXPECT_EQ(s->PtyCols(), 120);  // the last size stays
  EXPECT_TRUE(s->AllBackgrounded());
  EXPECT_EQ(CountLogs("AttachClient b (now 2 clients)"), 1);
  EXPECT_GE(CountLogs("recalcSize 120x40 \u2192 80x40"), 1);
  // The emulator follows.
  auto f = WaitScreen(s, [](const std::string&) { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 120);
  EXPECT_EQ(f->Rows, 40);
}

// Resizes land at 0, 50 and 100 ms, and the grace runs 150 ms from the last one: at 149 ms no
// frame has been sent, at 150 ms exactly one full frame at the final 70x20 size.
TEST_F(PipelineTest, ResizeBurstEndsInOneFullFrameAfterTheGrace) {
  auto s = QuietShell();
  ASSERT_TRUE(s);
  s->AttachClient(C("a"));
  const size_t before = Frames();
  s->ResizeClient("a", 100, 30);
  clock_.Advance(50ms);
  s->ResizeClient("a", 90, 30);
  clock_.Advance(50ms);
  s->ResizeClient("a", 70, 20);
  // Output during the grace arms no frame.
  mgr_->HandleOutput(s, "more output");
  EXPECT_TRUE(s->InResizeGrace());
  clock_.Advance(149ms);
  EXPECT_EQ(Frames(), before);
  clock_.Advance(1ms);
  EXPECT_FALSE(s->InResizeGrace());
  ASSERT_EQ(Frames(), before + 1);
  std::string full;
  {
    std::lock_guard<std::mutex> lock(frames_mu_);
    full = frames_.back();
  }
  auto f = terminal::DecodeFrame(full);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Cols, 70);
  EXPECT_EQ(f->Rows, 20);
  EXPECT_EQ(f->DirtyRows.size(), 20u);  // every row: a full frame
}

// The trap prints GOT-WINCH on each SIGWINCH, so the frame that shows "two" must contain exactly
// one GOT-WINCH row, the one from the first resize, proving the repeated 100x30 never reached the
// program.
TEST_F(PipelineTest, SameSizeAgainIsSkippedAndTheProgramSeesNoSigwinch) {
  CaptureLogs();
  auto s = QuietShell();
  ASSERT_TRUE(s);
  s->WritePTY("trap 'echo GOT-WINCH' WINCH; echo trap-set\n");
  ASSERT_TRUE(WaitOutput(s, "trap-set"));
  s->AttachClient(C("a"));
  s->ResizeClient("a", 100, 30);
  s->WritePTY("echo one\n");
  ASSERT_TRUE(WaitOutput(s, "one"));
  ASSERT_TRUE(WaitScreen(s, [](const std::string& t) { return t == "GOT-WINCH"; }));
  // 200 ms is past the 150 ms grace of the first resize, so the later checks are not affected by
  // it.
  clock_.Advance(200ms);
  const size_t before = Frames();
  s->ResizeClient("a", 100, 30);
  EXPECT_EQ(CountLogs("recalcSize skip (unchanged 100x30)"), 1);
  EXPECT_FALSE(s->InResizeGrace());
  s->WritePTY("echo two\n");
  auto f = WaitOutput(s, "two");
  ASSERT_TRUE(f);
  int winch = 0;
  for (const auto& row : f->DirtyRows) winch += Trim(terminal::RowText(row)) == "GOT-WINCH";
  EXPECT_EQ(winch, 1);
  (void)before;
}

// 65535 in either dimension is cut to 255, and the shell keeps running and drawing at that width.
TEST_F(PipelineTest, HugeSizesAreClampedAndTheSessionLives) {
  auto s = QuietShell();
  ASSERT_TRUE(s);
  s->AttachClient(C("a"));
  s->ResizeClient("a", 65535, 65535);
  EXPECT_EQ(s->PtyCols(), 255);
  EXPECT_EQ(s->PtyRows(), 255);
  s->WritePTY("echo alive\n");
  auto f = WaitOutput(s, "alive");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 255);
  EXPECT_TRUE(s->Alive());
}

// The first of the 100 chunks arms the 16 ms frame timer and later chunks do not re-arm it: at 15
// ms no frame, at 16 ms one, and another 100 ms of silence adds none.
TEST_F(PipelineTest, BurstOfOutputGivesOneFrameSixteenMillisecondsAfterTheFirstChunk) {
  auto s = QuietShell();
  ASSERT_TRUE(s);
  const size_t before = Frames();
  for (int i = 0; i < 100; ++i) mgr_->HandleOutput(s, "chunk " + std::to_string(i) + "\r\n");
  clock_.Advance(15ms);
  EXPECT_EQ(Frames(), before);
  clock_.Advance(1ms);
  EXPECT_EQ(Frames(), before + 1);
  clock_.Advance(100ms);
  EXPECT_EQ(Frames(), before + 1);
  // The frame covers every chunk queued before it.
  std::string last;
  {
    std::lock_guard<std::mutex> lock(frames_mu_);
    last = frames_.back();
  }
  auto f = terminal::DecodeFrame(last);
  ASSERT_TRUE(f.ok());
  bool saw = false;
  for (const auto& row : f->DirtyRows) saw = saw || Trim(terminal::RowText(row)) == "chunk 99";
  EXPECT_TRUE(saw);
}

TEST_F(PipelineTest, PromptCheckAnnouncesOnce) {
  std::atomic<int> prompts{0};
  mgr_->OnPrompt = [&](const session::SessionPtr&, const session::PromptInfo& p) {
    EXPECT_EQ(p.Type, "yn");
    EXPECT_EQ(p.Description, "Overwrite?");
    ++prompts;
  };
  auto s = QuietShell();
  ASSERT_TRUE(s);
  s->WritePTY("clear; printf 'Overwrite? (y/n)\\n'\n");
  ASSERT_TRUE(WaitScreen(s, [](const std::string& t) { return t.find("Overwrite? (y/n)") == 0; }));
  // The second check sees the same prompt still shown and does not call OnPrompt again.
  mgr_->DoPromptCheck(s);
  mgr_->DoPromptCheck(s);
  EXPECT_EQ(prompts.load(), 1);
  auto p = s->GetPromptState();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->YesKey, "y");
  EXPECT_TRUE(s->GetMeta().HasPrompt);
  EXPECT_EQ(s->AgentState(), "");  // terminal sessions have no agent state
}

TEST_F(PipelineTest, KillGoesKillingThenStoppedAndStaysStopped) {
  std::vector<std::string> states;
  std::mutex mu;
  mgr_->OnKilling = [&](const session::SessionPtr& s) {
    std::lock_guard<std::mutex> lock(mu);
    states.push_back(s->GetMeta().State);
  };
  auto s = Create();
  ASSERT_TRUE(s);
  // OnKilling records the state "killing" when it fires; the second Kill below, on a stopped
  // session, leaves the state alone and adds no second entry.
  mgr_->Kill(s->ID);  // returns at once
  ASSERT_TRUE(s->WaitEnded(10s));
  EXPECT_EQ(s->GetMeta().State, "stopped");
  EXPECT_EQ(mgr_->Get(s->ID), s);  // kept for 60 s after the exit
  mgr_->Kill(s->ID);
  EXPECT_EQ(s->GetMeta().State, "stopped");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(states, std::vector<std::string>{"killing"});
  }
  mgr_->WaitExit(s->ID, 3s);  // already ended: at once
  mgr_->Kill(999);            // unknown: nothing
  // The ended session stays reachable through Get until 60 s of the injected clock have passed.
  clock_.Advance(60s);
  EXPECT_EQ(mgr_->Get(s->ID), nullptr);
}

TEST_F(PipelineTest, WaitExitTimesOutWithOneLogLine) {
  CaptureLogs();
  auto s = Create();
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    mgr_->WaitExit(s->ID, 3s);
    done = true;
  });
  // Each round waits until the waiter has armed a timer and then advances 100 ms, so the 3 s
  // timeout is reached after about 30 rounds; the 2000-round cap only bounds the loop if that
  // never happens.
  for (int i = 0; i < 2000 && !done; ++i) {
    clock_.WaitForTimers(1, 100ms);
    clock_.Advance(100ms);
  }
  waiter.join();
  EXPECT_EQ(CountLogs("WaitExit[" + std::to_string(s->ID) + "]: timed out after 3s"), 1);
  // A timed-out WaitExit only logs; it does not kill the shell.
  EXPECT_TRUE(s->Alive());
}

TEST_F(PipelineTest, ListIsInCreationOrder) {
  auto a = Create();
  // One second between the two creations keeps their creation times distinct for the ordering
  // check.
  clock_.Advance(1s);
  auto b = Create();
  ASSERT_TRUE(a && b);
  auto list = mgr_->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

// An agent-type session without a program: its emulator is fed by
// HandleOutput directly, as the output reader would.
class AgentPipelineTest : public PipelineTest {
 protected:
  // The session is built directly with ID 500 rather than through Create, and CreatedAt is moved
  // ageMs into the past so the tests can make a session look older than a time limit.
  session::SessionPtr Agent(const std::string& type, int64_t ageMs = 0) {
    session::Meta m;
    m.Type = type;
    m.ClaudeUUID = "agent-key";
    m.CreatedAt = session::NowMillis(clock_) - ageMs;
    m.State = "running";
    auto s = std::make_shared<session::Session>(500, m);
    mgr_->InitSessionEmulator(s, false);
    return s;
  }
  // Output applied by the emulator thread, so the screen text is published.
  void Feed(const session::SessionPtr& s, const std::string& data) {
    mgr_->HandleOutput(s, data);
    s->RequestSnapshot(false);
  }
};

// The uppercase line still triggers the answer, so the match ignores case, and the second dialog
// line within 2 s gets no second answer for the same session.
TEST_F(AgentPipelineTest, FolderTrustIsAnsweredOnceWithinFifteenSeconds) {
  CaptureLogs();
  auto s = Agent("claude");
  Feed(s, "Do you TRUST THIS FOLDER?\r\n");
  clock_.Advance(300ms);
  EXPECT_EQ(CountLogs("auto-trust: session 500 confirming trust dialog"), 1);
  Feed(s, "trust this folder again\r\n");
  clock_.Advance(2s);
  EXPECT_EQ(CountLogs("auto-trust: session 500 confirming trust dialog"), 1);

  CaptureLogs();
  // At 15001 ms old this claude session is just past the 15 s window, and the codex session is of
  // another type; together with them, the test expects a single "confirming trust dialog" line in
  // the fresh capture.
  auto late = Agent("claude", 15001);
  Feed(late, "trust this folder\r\n");
  clock_.Advance(3s);
  auto codex = Agent("codex");
  Feed(codex, "trust this folder\r\n");
  clock_.Advance(3s);
  EXPECT_EQ(CountLogs("confirming trust dialog"), 1);
  mgr_->StopSessionEmulator(s);
  mgr_->StopSessionEmulator(late);
  mgr_->StopSessionEmulator(codex);
}

TEST_F(AgentPipelineTest, PromptAnnouncedAfterQuietTimeClearedBySubstantialOutput) {
  std::atomic<int> prompts{0}, clears{0};
  std::vector<std::string> types;
  mgr_->OnPrompt = [&](const session::SessionPtr&, const session::PromptInfo& p) {
    types.push_back(p.Type);
    ++prompts;
  };
  mgr_->OnPromptClear = [&](const session::SessionPtr&) { ++clears; };
  auto s = Agent("codex");
  Feed(s, "Apply the change?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n");
  // A prompt is announced after 500 ms without output: 499 ms gives nothing and 500 ms gives one
  // "select" prompt.
  clock_.Advance(499ms);
  EXPECT_EQ(prompts.load(), 0);
  clock_.Advance(1ms);
  EXPECT_EQ(prompts.load(), 1);
  ASSERT_TRUE(s->GetPromptState());
  Feed(s, "ab\r\n");  // not substantial: the prompt stays
  EXPECT_EQ(clears.load(), 0);
  clock_.Advance(500ms);
  EXPECT_EQ(prompts.load(), 1);  // still shown: not announced again
  // Clearing the screen and printing a full line counts as substantial output, which drops the
  // prompt state and HasPrompt and calls OnPromptClear once.
  Feed(s, "\x1b[2J\x1b[Hworking on it now\r\n");
  EXPECT_EQ(clears.load(), 1);
  EXPECT_FALSE(s->GetPromptState());
  EXPECT_FALSE(s->GetMeta().HasPrompt);
  clock_.Advance(500ms);
  EXPECT_EQ(prompts.load(), 1);  // the screen was cleared: nothing to announce

  // Continuous output: the 3 s cap runs a check even without a quiet time.
  Feed(s, "Go on? (y/n)\r\n");
  // Each 400 ms step is under the 500 ms quiet time, and the empty HandleOutput counts as output,
  // so the quiet check never fires; after 7 steps (2800 ms) the last 200 ms reaches the 3 s cap
  // and the "yn" prompt is announced.
  for (int i = 0; i < 7; ++i) {
    clock_.Advance(400ms);
    EXPECT_EQ(prompts.load(), 1);
    mgr_->HandleOutput(s, "");
    s->RequestSnapshot(false);
  }
  clock_.Advance(200ms);  // 3 s after the first chunk of the burst
  EXPECT_EQ(prompts.load(), 2);
  EXPECT_EQ(types, (std::vector<std::string>{"select", "yn"}));
  mgr_->StopSessionEmulator(s);
}

}  // namespace
}  // namespace sessiontest
