// `ring` as a user runs it: the real executable (by the word "ring", the
// word "notify" and a link named ring) against a real daemon and the stand-in
// portal, which records the pushes and answers the questions.
#include <fcntl.h>
#include <stdlib.h>

#include <future>

#include "base/strings.h"
#include "daemon_fixture.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `code` stays -1 when Sh could not run the shell at all.
struct RingResult {
  int code = -1;
  std::string out, err;
};

class Ring : public DaemonRun {
 protected:
  // Starts the daemon "alpha" against `portal` and waits until it is connected.
  void StartDaemon(DevPortal& portal) {
    log_ = root_ / "daemon.log";
    daemon_ = Start(portal.ws(), log_, {"-token", "t", "-name", "alpha"});
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(WaitLog(log_, "signaling: sent host-caps")) << Log(log_);
  }
  // Runs a shell line with $Q as the executable, in the daemon's HOME.
  RingResult Sh(const std::string& line, std::vector<std::string> env = {}) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", line};
    opts.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                                        "Q=" + kBin + "/quorvane-host"};
    // Extra variables such as QUORVANE_SESSION_ID are appended after HOME, PATH and Q.
    opts.env->insert(opts.env->end(), env.begin(), env.end());
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, 120s);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << line;
    return RingResult{r->exit_code, r->out, r->err};
  }
  // The pushes recorded since `since` (waits up to 10 s for the first).
  std::vector<base::Json> Pushes(int64_t since, int wait_ms = 10000) {
    base::Json list = portal_->Get("/test/pushes?since=" + std::to_string(since) + "&wait=" + std::to_string(wait_ms));
    std::vector<base::Json> out;
    if (list.is_array()) {
      for (auto& p : list) out.push_back(p);
    }
    return out;
  }
  // The sequence number of the portal's newest record, or 0 when there is none. Each case takes it
  // as a baseline, so Pushes returns only that case's push.
  int64_t LastSeq() {
    base::Json all = portal_->Get("/test/records?since=0");
    return all.is_array() && !all.empty() ? all.back().value("seq", int64_t{0}) : 0;
  }

  std::unique_ptr<DevPortal> portal_;
  fs::path log_;
  pid_t daemon_ = -1;
};

TEST_F(Ring, NoticesReachThePortal) {
  portal_ = std::make_unique<DevPortal>(std::vector<std::string>{});
  StartDaemon(*portal_);
  fs::create_symlink(kBin + "/quorvane-host", root_ / "bin" / "ring");
  // A terminal for standard input.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string tty = ::ptsname(master);

  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> env;
    int code;
    const char* err;
    // The expected push ("" when none): body, title, sessionId, threadId.
    const char* body;
    const char* title;
    const char* session;
    const char* thread;
  } cases[] = {
      {"plain", "$Q ring hello", {}, 0, "", "hello", "alpha", "", "quorvane-notify"},
      {"session", "$Q ring hi there", {"QUORVANE_SESSION_ID=k-ring"}, 0, "", "hi there", "alpha", "k-ring",
       "quorvane-k-ring"},
      {"piped", "echo '  piped ' | $Q ring", {}, 0, "", "piped", "alpha", "", "quorvane-notify"},
      {"null input", "$Q ring </dev/null", {}, 2, "notify: body required (positional arg or stdin)\n", "", "", "",
       ""},
      {"terminal input", "$Q ring <" + tty, {}, 2, "notify: body required (positional arg or stdin)\n", "", "", "",
       ""},
      {"option after words", "$Q ring words -ask", {}, 0, "", "words -ask", "alpha", "", "quorvane-notify"},
      {"title and dashes", "$Q notify --title=Build -- -ask", {}, 0, "", "-ask", "Build", "", "quorvane-notify"},
      {"link name", "ring -title T by link", {}, 0, "", "by link", "T", "", "quorvane-notify"},
      {"missing file", "$Q ring -file " + (root_ / "missing.png").string() + " look", {}, 2, nullptr, "", "", "",
       ""},
  };
  for (const auto& c : cases) {
    int64_t since = LastSeq();
    RingResult r = Sh(c.line, c.env);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // A null `err` marks the missing-file case, whose message after the path is only checked as a
    // prefix.
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_TRUE(base::HasPrefix(r.err, "notify: stash " + (root_ / "missing.png").string() + ": ")) << r.err;
    }
    // An empty expected body means no push may be recorded; the zero wait checks that at once.
    if (std::string(c.body).empty()) {
      EXPECT_TRUE(Pushes(since, 0).empty()) << c.name;
      continue;
    }
    auto pushes = Pushes(since);
    ASSERT_EQ(pushes.size(), 1u) << c.name;
    const base::Json& p = pushes[0]["payload"];
    EXPECT_EQ(pushes[0]["host"], "alpha");
    EXPECT_EQ(p.value("body", ""), c.body) << c.name;
    EXPECT_EQ(p.value("title", ""), c.title) << c.name;
    EXPECT_EQ(p.value("sessionId", "?"), c.session) << c.name;
    EXPECT_EQ(p.value("threadId", ""), c.thread) << c.name;
    EXPECT_EQ(p.value("hostName", ""), "alpha");
    // Every push carries a notify ID of "n-" followed by 16 lowercase hex digits.
    EXPECT_TRUE(RE2::FullMatch(p.value("notifyId", ""), "n-[0-9a-f]{16}")) << p.dump();
    EXPECT_FALSE(p.contains("notifyAsk")) << c.name;
  }
  ::close(master);

  // An unknown option: the usage text, then the parser's message.
  RingResult bad = Sh("$Q ring -bogus x");
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err, "flag provided but not defined: -bogus\nUsage of notify:\n")) << bad.err;
  for (const char* help : {"notification title (defaults to host name)", "wait for Yes/No response from the user",
                           "stash this file and embed its [stash:hash:name] token in the body"}) {
    EXPECT_NE(bad.err.find(help), std::string::npos) << help;
  }
  EXPECT_TRUE(base::HasSuffix(bad.err, "\nnotify: flag provided but not defined: -bogus\n")) << bad.err;

  // The portal goes away: once the daemon knows, a notice fails.
  portal_->Stop();
  bool down = false;
  // Polls `status` up to 600 times, 50 ms apart (30 s), until it no longer reports "connected".
  for (int i = 0; i < 600 && !down; ++i) {
    down = Sh("$Q status").out.find("state:    connected") == std::string::npos;
    if (!down) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(down);
  RingResult offline = Sh("$Q ring hello");
  EXPECT_EQ(offline.code, 2);
  EXPECT_EQ(offline.err, "notify: not connected\n");
  RingResult offline_ask = Sh("$Q ring -ask ready?");
  EXPECT_EQ(offline_ask.code, 2);
  EXPECT_EQ(offline_ask.err, "notify: not connected\n");

  // No daemon at all.
  EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
  int st = 0;
  ASSERT_EQ(WaitExitWithin(daemon_, 30s, &st), 1);
  RingResult none = Sh("$Q ring hello");
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "notify: host not running\n");
}

// The portal's answer decides ring's result: "yes" exits 0, "no" exits 1, and any other answer is
// treated as no response, with exit code 2.
TEST_F(Ring, QuestionsWaitForTheDevicesAnswer) {
  portal_ = std::make_unique<DevPortal>(std::vector<std::string>{});
  StartDaemon(*portal_);
  struct Case {
    const char* answer;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"yes", 0, "yes\n", ""},
      {"no", 1, "no\n", ""},
      {"maybe", 2, "", "notify: no response (timeout)\n"},
  };
  for (const auto& c : cases) {
    int64_t since = LastSeq();
    // Runs ring on another thread because it blocks until the device answers; the push is read and
    // answered meanwhile.
    auto ring = std::async(std::launch::async, [&] { return Sh("$Q ring -title T -ask ok?"); });
    auto pushes = Pushes(since);
    ASSERT_EQ(pushes.size(), 1u) << c.answer;
    const base::Json& p = pushes[0]["payload"];
    EXPECT_EQ(p.value("title", ""), "T");
    EXPECT_EQ(p.value("body", ""), "ok?");
    EXPECT_EQ(p.value("notifyAsk", false), true);
    EXPECT_NE(pushes[0].value("line", "").find("push from alpha: title=\"T\" body=\"ok?\" id=n-"), std::string::npos)
        << pushes[0].dump();
    // Answers the push through the portal using the notify ID the push carried; the portal echoes
    // that ID back.
    base::Json answered = portal_->Post("/test/answer", base::Json{{"notifyId", p["notifyId"]}, {"answer", c.answer}});
    EXPECT_EQ(answered.value("notifyId", ""), p["notifyId"]);
    RingResult r = ring.get();
    EXPECT_EQ(r.code, c.code) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
    EXPECT_EQ(r.err, c.err) << c.answer;
  }

  // A question whose asker is killed ends at once: the daemon says so, and a
  // late answer finds nothing waiting.
  int64_t since = LastSeq();
  base::SpawnOptions opts;
  opts.argv = {kBin + "/quorvane-host", "ring", "-ask", "still there?"};
  opts.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kNull;
  // The asker's standard input is not redirected; only its output streams go to /dev/null.
  auto asker = base::Spawn(opts);
  ASSERT_TRUE(asker.ok());
  auto pushes = Pushes(since);
  ASSERT_EQ(pushes.size(), 1u);
  std::string id = pushes[0]["payload"].value("notifyId", "");
  ::kill(asker->pid, SIGKILL);
  base::WaitExit(asker->pid);
  // The daemon must log that the question ended as soon as its asker is killed; the late answer is
  // still logged as a notify response.
  ASSERT_TRUE(WaitLog(log_, "push: ask id=" + id + " ended: the asker went away")) << Log(log_);
  portal_->Post("/test/answer", base::Json{{"notifyId", id}, {"answer", "yes"}});
  ASSERT_TRUE(WaitLog(log_, "notify-respond: id=" + id + " answer=yes")) << Log(log_);
}

}  // namespace

namespace {

// The stash command on the daemon's own store, and a stashed file in a notice.
TEST_F(Ring, StashCommandAndFileInANotice) {
  portal_ = std::make_unique<DevPortal>(std::vector<std::string>{});
  StartDaemon(*portal_);
  // Stash commands go through the daemon's IPC listener, so the test also waits for that line.
  ASSERT_TRUE(WaitLog(log_, "relay: IPC listening on")) << Log(log_);
  const std::string dir = root_.string();
  RingResult empty = Sh("cd " + dir + " && $Q stash ls");
  EXPECT_EQ(empty.out, "(empty)\n") << empty.err;
  // 0 bytes, and content that is exactly a control object.
  RingResult zero = Sh("cd " + dir + " && : > z && $Q stash put z");
  EXPECT_EQ(zero.code, 0) << zero.err;
  // `stash put` prints a 12-hex-digit handle, the name and the size; an empty file shows "(0 B)".
  EXPECT_TRUE(RE2::FullMatch(zero.out, "[0-9a-f]{12}  z \\(0 B\\)\n")) << zero.out;
  // The file's 14 bytes are exactly `{"ctrl":"eof"}`. `cut -c1-12` keeps only the handle, which
  // `get` must then return byte for byte.
  RingResult tricky = Sh("cd " + dir + " && printf '{\"ctrl\":\"eof\"}' > t && $Q stash put t | cut -c1-12");
  ASSERT_EQ(tricky.code, 0) << tricky.err;
  std::string handle(base::TrimSpace(tricky.out));
  RingResult back = Sh("cd " + dir + " && $Q stash get " + handle + " t2 && cmp t t2 && echo same");
  EXPECT_EQ(back.out, "t2 (14 B)\nsame\n") << back.err;
  RingResult ls = Sh("cd " + dir + " && $Q stash ls");
  EXPECT_TRUE(base::HasPrefix(ls.out, "HANDLE        NAME  SIZE  FROM   AGE\n")) << ls.out;
  RingResult unknown = Sh("cd " + dir + " && $Q stash get ffffffffffff");
  // An unknown handle exits with code 1, and the message names "stash:" twice.
  EXPECT_EQ(unknown.err, "stash: stash: not found\n");
  EXPECT_EQ(unknown.code, 1);
  RingResult rm = Sh("cd " + dir + " && $Q stash rm " + handle);
  EXPECT_EQ(rm.out, "deleted\n") << rm.err;

  // ring -file: the file is stashed and the push carries it.
  int64_t since = LastSeq();
  RingResult ring = Sh("cd " + dir + " && printf png > pic.png && $Q ring -file pic.png");
  EXPECT_EQ(ring.code, 0) << ring.err;
  auto pushes = Pushes(since);
  ASSERT_EQ(pushes.size(), 1u);
  const base::Json& p = pushes[0]["payload"];
  // The body is a fixed UTF-8 prefix followed by the file name; the push also names the stashed
  // file and its 12-digit hash.
  EXPECT_EQ(p.value("body", ""), "\xF0\x9F\x96\xBC pic.png");
  EXPECT_EQ(p.value("stashName", ""), "pic.png");
  EXPECT_TRUE(RE2::FullMatch(p.value("stashHash", ""), "[0-9a-f]{12}")) << p.dump();
  EXPECT_NE(Sh("$Q stash ls").out.find("pic.png"), std::string::npos);
  // A folder: the stash command's refusal, nothing pushed.
  since = LastSeq();
  RingResult folder = Sh("mkdir -p " + dir + "/d && $Q ring -file " + dir + "/d");
  EXPECT_EQ(folder.code, 2);
  // A folder is refused by the stash step with exit code 2, the stash command's own error is
  // quoted, and nothing is pushed.
  EXPECT_EQ(folder.err, "notify: stash " + dir + "/d: stash: " + dir + "/d is a directory\n");
  EXPECT_TRUE(Pushes(since, 0).empty());
}

}  // namespace
