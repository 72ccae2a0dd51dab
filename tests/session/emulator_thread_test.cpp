// The emulator thread of a session, driven through its queues.
#include <fstream>
#include <future>

#include "base/files.h"

#include "session/session.h"
#include "testutil.h"

namespace sessiontest {
namespace {

class EmuThreadTest : public SessionTest {
 protected:
  session::SessionPtr Bare() {
    session::Meta m;
    m.Type = "shell";
    m.State = "running";
    auto s = std::make_shared<session::Session>(7, m);
    mgr_->InitSessionEmulator(s, true);
    bare_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : bare_) mgr_->StopSessionEmulator(s);
    bare_.clear();
    SessionTest::TearDown();
  }
  std::vector<session::SessionPtr> bare_;
};

TEST_F(EmuThreadTest, RequestCatchesUpAndAppliesOnlyTheLastResize) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> in_hook{false};
  mgr_->OnTitle = [&](const session::SessionPtr&, const std::string&) {
    in_hook = true;
    released.wait();
  };
  CaptureLogs();
  auto s = Bare();
  std::string out = "\x1b]0;busy\x07";
  s->Ring().Write(out);
  s->QueueOutput(out);  // the thread stops inside the title hook
  while (!in_hook) std::this_thread::sleep_for(1ms);
  for (std::string chunk : {"first\r\n", "second"}) {
    s->Ring().Write(chunk);
    s->QueueOutput(chunk);
  }
  s->QueueResize(100, 24);
  s->QueueResize(120, 30);
  auto frame = std::async(std::launch::async, [&] { return s->RequestSnapshot(false); });
  std::this_thread::sleep_for(200ms);  // let the request reach the queue
  release.set_value();
  auto f = frame.get();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 120);
  EXPECT_EQ(f->Rows, 30);
  EXPECT_EQ(f->ReflowGen, 1);  // one replay for both size changes
  EXPECT_EQ(f->Seq, 1u);
  EXPECT_EQ(f->DirtyRows.size(), 30u);
  EXPECT_EQ(Trim(terminal::RowText(f->DirtyRows[1])), "second");
  EXPECT_EQ(CountLogs("session 7: resize replay 80x24 \u2192 120x30"), 1);
  EXPECT_EQ(CountLogs("resize replay"), 1);
}

TEST_F(EmuThreadTest, ScrollbackRequests) {
  auto s = Bare();
  std::string out;
  for (int i = 0; i < 10000 + 1 + 23; ++i) out += "line " + std::to_string(i) + "\r\n";
  s->QueueOutput(out);
  int total = 0;
  auto rows = s->RequestScrollback(9990, 20, &total);
  EXPECT_EQ(total, 10000);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front().Index, 9990);
  EXPECT_EQ(Trim(terminal::RowText(rows.back())), "line 10000");
  rows = s->RequestScrollback(10000, 5, &total);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(total, 10000);
  auto bytes = terminal::EncodeScrollData(s->RequestScrollback(0, 2, &total), 0, total);
  auto back = terminal::DecodeScrollData(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->TotalLines, 10000);
  EXPECT_EQ(Trim(terminal::RowText(back->Rows[0])), "line 1");
}

TEST_F(EmuThreadTest, WidthChangeOfAnEmptyRingAndRequestsWithoutThread) {
  auto s = Bare();
  s->QueueResize(50, 10);
  auto f = s->RequestSnapshot(false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 50);
  EXPECT_EQ(f->Rows, 10);
  for (const auto& r : f->DirtyRows) EXPECT_EQ(Trim(terminal::RowText(r)), "");
  EXPECT_FALSE(s->RequestSnapshot(false));  // nothing changed since

  // Oversized requests are clamped to what the wire carries.
  s->QueueResize(1000, 999);
  f = s->RequestSnapshot(true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 255);
  EXPECT_EQ(f->Rows, 255);

  mgr_->StopSessionEmulator(s);
  EXPECT_FALSE(s->RequestSnapshot(true));
  int total = -1;
  EXPECT_TRUE(s->RequestScrollback(0, 1, &total).empty());
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(s->QueueOutput("x"));

  session::Meta m;
  auto never = std::make_shared<session::Session>(9, m);
  EXPECT_FALSE(never->RequestSnapshot(true));
  EXPECT_FALSE(never->WritePTY("x").ok());
  EXPECT_EQ(never->WritePTY("x").message(), "pty not started");
  EXPECT_EQ(never->ResizePTY(1, 1).message(), "pty not started");
  never->KillPTY();  // nothing to signal
}

// A program that writes a burst and exits: everything it wrote before the
// end of its output is on the last frame, on the final screen and at the end
// of the replay file.
TEST_F(SessionTest, NothingWrittenBeforeExitIsLost) {
  std::mutex mu;
  std::string last_frame;
  mgr_->OnFrame = [&](const session::SessionPtr&, const std::string& frame) {
    std::lock_guard<std::mutex> lock(mu);
    last_frame = frame;
  };
  auto s = Create();
  ASSERT_TRUE(s);
  const std::string key = s->GetMeta().ClaudeUUID;
  // 3 MB in one burst, then the last line, then the end.
  ASSERT_FALSE(s->WritePTY("stty -echo; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo the-last-line; exit\n"));
  ASSERT_TRUE(s->WaitEnded(60s));
  EXPECT_NE(s->ScreenText().find("the-last-line"), std::string::npos) << s->ScreenText();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto f = terminal::DecodeFrame(last_frame);
    ASSERT_TRUE(f.ok());
    bool seen = false;
    for (const auto& row : f->DirtyRows) seen |= Trim(terminal::RowText(row)) == "the-last-line";
    EXPECT_TRUE(seen) << "the last frame misses the last line";
  }
  auto replay = base::ReadFile(data_ + "/replay-" + key + ".bin");
  ASSERT_TRUE(replay.ok());
  EXPECT_GT(replay->size(), 3000000u);
  const std::string tail = "the-last-line\r\n";
  ASSERT_GE(replay->size(), tail.size());
  EXPECT_EQ(replay->substr(replay->size() - tail.size()), tail);
}

// A flood of output never hides the program's present: Ctrl-C during a long
// cat stops it, and the prompt and what is typed next show on a frame.
TEST_F(SessionTest, CtrlCDuringAFloodShowsThePrompt) {
  const std::string big = root_ + "/big.txt";
  {
    std::ofstream out(big);
    std::string line;
    for (int i = 0; line.size() < 100; ++i) line += "flood-line ";
    line += "\n";
    for (size_t n = 0; n < (size_t{20} << 20); n += line.size()) out << line;
  }
  auto s = Create();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->WritePTY("cat " + big + "\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(s->WritePTY("\x03"));
  ASSERT_FALSE(s->WritePTY("echo after-$((6*7))\n"));
  EXPECT_TRUE(WaitScreen(s, [](const std::string& t) { return IsOutputLine(t, "after-42"); }, 60s).has_value());
  EXPECT_FALSE(s->Ended());
}

}  // namespace
}  // namespace sessiontest
