// The emulator thread of a session, driven through its queues.
#include <future>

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

}  // namespace
}  // namespace sessiontest
