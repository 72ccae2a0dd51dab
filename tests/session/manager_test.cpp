// Real shell sessions: creation, typing, frames, resize replay and exit.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "session/command.h"
#include "session/names.h"
#include "testutil.h"

namespace sessiontest {
namespace {

TEST_F(SessionTest, ShellSessionTypeResizeAndExit) {
  std::atomic<int> created{0}, died{0};
  mgr_->OnCreated = [&](const session::SessionPtr&) { ++created; };
  mgr_->OnDied = [&](const session::SessionPtr&) { ++died; };
  std::vector<std::string> frames;
  std::mutex frames_mu;
  mgr_->OnFrame = [&](const session::SessionPtr&, const std::string& f) {
    std::lock_guard<std::mutex> lock(frames_mu);
    frames.push_back(f);
  };
  CaptureLogs();

  // Create goes through the test fixture, and the counters show the OnCreated callback has already
  // run once by the time it returns.
  auto s = Create();
  ASSERT_TRUE(s);
  EXPECT_EQ(created.load(), 1);
  session::Meta m = s->GetMeta();
  EXPECT_EQ(m.Type, "shell");
  EXPECT_EQ(m.State, "running");
  EXPECT_EQ(m.CWD, home_);
  EXPECT_TRUE(session::IsTableName(m.Name)) << m.Name;
  // A 36-character UUID in the usual 8-4-4-4-12 form keeps its version digit at index 14, so '4'
  // marks a version-4 (random) key.
  ASSERT_EQ(m.ClaudeUUID.size(), 36u);
  EXPECT_EQ(m.ClaudeUUID[14], '4');
  EXPECT_EQ(m.HistFile, data_ + "/history-" + m.ClaudeUUID);
  EXPECT_EQ(m.CreatedAt, m.Activity);
  EXPECT_EQ(s->PtyCols(), 80);
  EXPECT_EQ(s->PtyRows(), 24);
  EXPECT_EQ(mgr_->Get(s->ID), s);
  // The new session is written to the store at once, under its key, with the same type and name as
  // the live metadata.
  auto records = store_->LoadSessions();
  ASSERT_TRUE(records.count(m.ClaudeUUID));
  EXPECT_EQ(records[m.ClaudeUUID].Type, "shell");
  EXPECT_EQ(records[m.ClaudeUUID].Name, m.Name);

  ASSERT_TRUE(s->WritePTY("echo hel''lo\n").ok());
  // The shell removes the quotes, so "hello" only shows if the command really ran; a frame with it
  // still has width 80 and no replay.
  auto f = WaitOutput(s, "hello");
  ASSERT_TRUE(f) << s->ScreenText();
  EXPECT_EQ(f->Cols, 80);
  EXPECT_EQ(f->ReflowGen, 0);
  EXPECT_NE(s->ScreenText().find("hello"), std::string::npos);
  EXPECT_GT(s->ChildPID(), 0);

  // Only the rows change: the same emulator, every row in the next frame.
  ASSERT_TRUE(s->QueueResize(80, 30));
  // A rows-only change keeps the emulator, so ReflowGen stays 0 while every one of the 30 rows is
  // sent as dirty.
  auto rows_only = s->RequestSnapshot(false);
  ASSERT_TRUE(rows_only);
  EXPECT_EQ(rows_only->Rows, 30);
  EXPECT_EQ(rows_only->DirtyRows.size(), 30u);
  EXPECT_EQ(rows_only->ReflowGen, 0);

  // A width change replays the ring into a new emulator: same text.
  ASSERT_TRUE(s->QueueResize(100, 30));
  auto wide = s->RequestSnapshot(false);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->Cols, 100);
  EXPECT_EQ(wide->ReflowGen, 1);
  // The replacement emulator starts its own numbering, so its first snapshot carries Seq 1.
  EXPECT_EQ(wide->Seq, 1u);
  EXPECT_EQ(wide->DirtyRows.size(), 30u);
  bool found = false;
  for (const auto& row : wide->DirtyRows) found = found || IsOutputLine(Trim(terminal::RowText(row)), "hello");
  EXPECT_TRUE(found);
  // Each kind of resize is logged once, with old and new sizes: the width change as a replay and
  // the earlier height change as a rows change.
  EXPECT_EQ(CountLogs("resize replay 80x30 \u2192 100x30"), 1);
  EXPECT_EQ(CountLogs("resize rows 80x24 \u2192 80x30"), 1);
  // The resize callback opens the 150 ms grace, which ends in one full frame.
  s->OnResize()();
  {
    std::lock_guard<std::mutex> lock(frames_mu);
    EXPECT_TRUE(frames.empty());
  }
  // The fake clock has to reach the full 150 ms before the single grace frame goes out; before
  // that the frame list stays empty.
  clock_.Advance(150ms);
  {
    std::lock_guard<std::mutex> lock(frames_mu);
    ASSERT_EQ(frames.size(), 1u);
    auto back = terminal::DecodeFrame(frames[0]);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->DirtyRows.size(), 30u);
  }

  // exit: stopped, saved, announced once, removed 60 s later.
  ASSERT_TRUE(s->WritePTY("exit\n").ok());
  // After exit, the emulator is dropped, so snapshot and scrollback requests return nothing and
  // the total reads 0.
  ASSERT_TRUE(s->WaitEnded(10s));
  EXPECT_FALSE(s->Alive());
  EXPECT_EQ(s->GetMeta().State, "stopped");
  EXPECT_EQ(died.load(), 1);
  EXPECT_FALSE(s->RequestSnapshot(true));
  int total = -1;
  EXPECT_TRUE(s->RequestScrollback(0, 10, &total).empty());
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(s->Emulator());
  std::string replay_path = data_ + "/replay-" + m.ClaudeUUID + ".bin";
  auto replay = base::ReadFile(replay_path);
  ASSERT_TRUE(replay.ok());
  EXPECT_NE(replay->find("hello"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(replay_path.c_str(), &st), 0);
  // The replay file is created readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(store_->LoadSessions()[m.ClaudeUUID].Activity, m.CreatedAt);
  auto w = s->WritePTY("late\n");
  EXPECT_FALSE(w.ok());

  EXPECT_EQ(mgr_->Get(s->ID), s);
  // At 59 s the stopped session is still listed, and at 60 s it is gone.
  clock_.Advance(59s);
  EXPECT_EQ(mgr_->Get(s->ID), s);
  clock_.Advance(1s);
  EXPECT_EQ(mgr_->Get(s->ID), nullptr);
}

TEST_F(SessionTest, FolderEnvironmentAndSecrets) {
  // The daemon's own TERM, COLORTERM and token variable are set on purpose, so the expected line
  // shows the shell gets fixed terminal values and no token.
  setenv("QUORVANE_TOKEN", "secret-token", 1);
  setenv("TERM", "dumb", 1);
  setenv("COLORTERM", "24bit", 1);
  // The space in the folder name checks that the working folder is passed through whole.
  std::string dir = root_ + "/work dir";
  std::filesystem::create_directories(dir);
  session::CreateOpts o;
  o.CWD = dir;
  o.Name = "envtest";
  auto s = Create(o);
  ASSERT_TRUE(s);
  auto key = s->GetMeta().ClaudeUUID;
  // The HISTFILE expansion strips the data folder, so only the history file name is compared.
  s->WritePTY("echo \"P=$(pwd)\"; echo \"T=$TERM C=$COLORTERM K=${QUORVANE_TOKEN:-none} N=$QUORVANE_SESSION_NAME\"; "
              "echo \"S=$QUORVANE_SESSION_ID\"; echo \"H=${HISTFILE#" + data_ + "/}\"\n");
  EXPECT_TRUE(WaitOutput(s, "P=" + dir)) << s->ScreenText();
  EXPECT_TRUE(WaitLine(s, "T=xterm-256color C=truecolor K=none N=envtest")) << s->ScreenText();
  EXPECT_TRUE(WaitLine(s, "S=" + key)) << s->ScreenText();
  EXPECT_TRUE(WaitLine(s, "H=history-" + key)) << s->ScreenText();
  unsetenv("QUORVANE_TOKEN");

  // A folder that does not exist means the home folder.
  o.CWD = root_ + "/missing";
  auto s2 = Create(o);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->GetMeta().CWD, home_);
}

// The helper starts with every signal at its default and none blocked, even
// one the C library keeps for itself and that the daemon happens to ignore.
TEST_F(SessionTest, HelperStartsWithDefaultSignals) {
  // The raw rt_sigaction call takes the kernel's struct, not the C library's, and its last
  // argument is the size of the mask in bytes; that is how a signal the library reserves can be
  // set to ignored.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  const int kLibcSignal = 32;
  KernelSigaction ign{SIG_IGN, 0, nullptr, 0}, old_libc{};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, kLibcSignal, &ign, &old_libc, sizeof(unsigned long)), 0);
  struct sigaction hup_ign {}, old_hup {};
  hup_ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &hup_ign, &old_hup);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The session is created while the daemon ignores both signals and blocks SIGUSR1, and those
  // settings are restored right after, so the check is about what the helper got at spawn.
  auto s = Create();

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::syscall(SYS_rt_sigaction, kLibcSignal, &old_libc, nullptr, sizeof(unsigned long));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WritePTY("echo up''and''running\n").ok());
  ASSERT_TRUE(WaitOutput(s, "upandrunning")) << s->ScreenText();
  pid_t program = s->ChildPID();
  ASSERT_GT(program, 0);

  // Parses the hex mask after "Name:" in /proc status; on a missing field it returns all ones, so
  // every bit check after it fails.
  auto status_field = [](pid_t pid, const std::string& name) -> unsigned long long {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << name << " for " << pid;
    return ~0ull;
  };
  pid_t helper = 0;
  {
    std::ifstream in("/proc/" + std::to_string(program) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The shell's parent is the helper process; a value above 1 rules out a shell that was
      // re-parented to init.
      if (line.rfind("PPid:", 0) == 0) helper = std::stoi(line.substr(5));
    }
  }
  ASSERT_GT(helper, 1);
  // The /proc masks put signal n at bit n-1, so SIGHUP (1) is 0x1.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  unsigned long long ignored = status_field(helper, "SigIgn");
  EXPECT_EQ(ignored & bit(kLibcSignal), 0u) << std::hex << ignored;
  EXPECT_EQ(ignored & bit(SIGHUP), 0u) << std::hex << ignored;
  EXPECT_EQ(status_field(helper, "SigBlk") & bit(SIGUSR1), 0u);
}

TEST_F(SessionTest, QueriesAreAnsweredButNotWhenReplayed) {
  auto s = Create();
  ASSERT_TRUE(s);
  // The program asks for the device attributes and reads the answer.
  s->WritePTY("stty raw -echo; printf '\\033[c'; dd bs=1 count=7 2>/dev/null | od -An -tx1 | tr -d ' '; "
              "stty sane; echo; echo A=done\n");
  ASSERT_TRUE(WaitOutput(s, "A=done")) << s->ScreenText();
  // The terminal's device-attributes reply starts with ESC [ ?, which od prints as 1b5b3f.
  EXPECT_NE(s->ScreenText().find("1b5b3f"), std::string::npos) << s->ScreenText();
  // A width change replays that query; its answer must not reach the program,
  // whose next input byte is ours.
  ASSERT_TRUE(s->QueueResize(90, 24));
  auto f = s->RequestSnapshot(false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ReflowGen, 1);
  // After the replay, the first byte the program reads must be the typed Z (hex 5a); any replayed
  // answer would arrive first.
  s->WritePTY("stty raw -echo; dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' '; stty sane; echo; echo B=done\nZ");
  ASSERT_TRUE(WaitOutput(s, "B=done")) << s->ScreenText();
  // (The typed Z may be echoed before the terminal leaves cooked mode.)
  EXPECT_TRUE(WaitScreen(s, [](const std::string& t) { return t == "5a" || t == "Z5a"; }))
      << s->ScreenText();
}

TEST_F(SessionTest, SizesAreClampedForHelperAndEmulator) {
  auto s = Create();
  ASSERT_TRUE(s);
  // Both the helper and the emulator clamp columns to 255 and keep 100 rows, and stty reports rows
  // first.
  ASSERT_TRUE(s->ResizePTY(300, 100).ok());
  ASSERT_TRUE(s->QueueResize(300, 100));
  auto f = s->RequestSnapshot(false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cols, 255);
  EXPECT_EQ(f->Rows, 100);
  s->WritePTY("echo \"S=$(stty size)\"\n");
  EXPECT_TRUE(WaitOutput(s, "S=100 255")) << s->ScreenText();
}

TEST_F(SessionTest, RefusedRequestsUseNoTableEntry) {
  auto opts = [](std::string type, std::string resume) {
    session::CreateOpts o;
    o.Type = std::move(type);
    o.Resume = std::move(resume);
    return o;
  };
  auto chat = [](std::string kind) {
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    o.ChatKind = std::move(kind);
    return o;
  };
  struct Case {
    session::CreateOpts opts;
    std::string want;
  } cases[] = {
      {opts("", "../../etc/passwd"), "invalid create options: resume: "},
      {opts("", "-rf"), "invalid create options: resume: "},
      {opts("", std::string(129, 'a')), "invalid create options: resume: "},
      {chat("cursor"), "invalid create options: unknown chat kind \"cursor\""},
      {chat("Codex"), "invalid create options: unknown chat kind \"Codex\""},
      {chat("claude-tavrin"), "invalid create options: unknown chat kind \"claude-tavrin\""},
  };
  // Each refusal message starts with the expected prefix, and nothing is stored.
  for (const auto& c : cases) {
    auto r = mgr_->Create(c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    // A refused chat kind is the whole message.
    if (c.opts.Type == session::kTypeChat) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_TRUE(store_->LoadSessions().empty());

  // A helper path that does not exist makes the start fail; the path is reset before the asserts,
  // since a failed ASSERT would return early and leave it set for later tests.
  session::SetPtyHelperPath(root_ + "/no-such-helper");
  auto r = mgr_->Create({});
  session::SetPtyHelperPath("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("start session: start ptyhelper: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(store_->LoadSessions().empty());
  // The failed start used an id; the next session gets the one after it.
  auto s = Create();
  ASSERT_TRUE(s);
  // The failed start used id 1, so the next session gets 2 and nothing is listed under 1.
  EXPECT_EQ(s->ID, 2);
  EXPECT_EQ(mgr_->Get(1), nullptr);
}

TEST_F(SessionTest, ResumedShellShowsItsEarlierOutputOnce) {
  const std::string key = "resume-key_1";
  // The saved replay output and the stored settings are both keyed by the resume key.
  ASSERT_FALSE(base::WriteFileAtomic(data_ + "/replay-" + key + ".bin", "earlier output\r\n", 0600));
  store::SettingsTable settings;
  settings[key].Model = "m1";
  settings[key].Effort = "high";
  ASSERT_FALSE(store_->SaveSettings(settings));
  session::CreateOpts o;
  o.Resume = key;
  o.Effort = "low";
  auto s = Create(o);
  ASSERT_TRUE(s);
  auto m = s->GetMeta();
  EXPECT_EQ(m.ClaudeUUID, key);
  EXPECT_TRUE(m.Resumed);
  EXPECT_EQ(m.Model, "m1");   // stored value fills an empty field
  EXPECT_EQ(m.Effort, "low");  // the request wins
  EXPECT_TRUE(WaitLine(s, "earlier output")) << s->ScreenText();
  // The replay file is removed once it has been shown, so the earlier output appears only once.
  EXPECT_FALSE(base::FileExists(data_ + "/replay-" + key + ".bin"));
}

TEST_F(SessionTest, IdsSkipZeroAndLiveSessions) {
  auto first = Create();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, 1);
  // Ids wrap after 65535, which the next two creations show.
  mgr_->SetNextIDForTest(65535);
  auto a = Create();
  auto b = Create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, 65535);
  EXPECT_EQ(b->ID, 2);  // 0 and the live id 1 are skipped
  EXPECT_EQ(mgr_->Get(1), first);
}

TEST(RandomName, FallsBackToNumberedNames) {
  std::set<std::string> used;
  // Out of 300 draws, more than 100 names differ, and each is a table name.
  for (int i = 0; i < 300; ++i) used.insert(session::RandomName({}));
  EXPECT_GT(used.size(), 100u);
  for (const auto& n : used) EXPECT_TRUE(session::IsTableName(n)) << n;
  // Every table name in use: "<name>-<0..99>".
  std::set<std::string> all;
  // The table gives 252 distinct names; up to 5000 draws are made to collect them all.
  for (int i = 0; i < 5000 && all.size() < 252; ++i) all.insert(session::RandomName({}));
  ASSERT_EQ(all.size(), 252u);
  // With every table name in use, the result is a table name, a dash and a number from 0 to 99.
  std::string n = session::RandomName(all);
  auto dash = n.rfind('-');
  ASSERT_NE(dash, std::string::npos) << n;
  EXPECT_TRUE(session::IsTableName(n.substr(0, dash)));
  int num = std::stoi(n.substr(dash + 1));
  EXPECT_GE(num, 0);
  EXPECT_LE(num, 99);
}

}  // namespace
}  // namespace sessiontest
