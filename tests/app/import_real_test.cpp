// "import-chat" on conversations the real agent programs wrote: a Claude Code
// transcript and a Codex rollout made by their print modes against the
// stand-in model service, imported by the built executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "app_test_util.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "session/manager.h"
#include "store/store.h"
#include "support/agents.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const char kPrompt[] = "Rename the settings page";
const char kReply[] = "Renamed it to Preferences.";

// Splits on "\n" and drops empty pieces, so a trailing newline or a blank line adds nothing:
// "a\n\nb\n" gives {"a", "b"}. The line counts compared between a transcript and its history rely
// on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// An attached client that keeps the live events it is sent.
class Device {
 public:
  // Send captures `this`, so the Device must outlive every use of the returned client; each
  // payload is copied under mu_ and all waiters are woken.
  session::Client AsClient() {
    session::Client c;
    c.ID = "device";
    c.Send = [this](std::string_view d) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.emplace_back(d);
      cv_.notify_all();
    };
    return c;
  }
  // Waits until the events so far satisfy `done`; the events.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::vector<std::string>* events) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again after each notify, and the wait gives up with false after 120
    // s. The events are copied under the lock whether or not the wait timed out, so a caller can
    // print what did arrive.
    const bool ok = cv_.wait_for(lock, 120s, [&] { return done(got_); });
    *events = got_;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class ImportFromRealAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_AGENTS();
    home_ = dir_.path() + "/home";
    work_ = dir_.path() + "/work";
    ASSERT_FALSE(base::MakeDirs(home_, 0755));
    ASSERT_FALSE(base::MakeDirs(work_, 0755));
    // The reply text comes as two pieces, so an agent receives it streamed in parts; the Codex
    // resume test checks that the replay joins them back into kReply.
    const base::Json scenario = {{"turns", {{{"when", kPrompt}, {"replies", {{{"text", {"Renamed it ", "to Preferences."}}}}}}}}};
    auto standin = testsupport::ModelStandin::Start(scenario, dir_.path() + "/standin");
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(*standin);
    ASSERT_FALSE(testsupport::PrepareAgentHome(home_, standin_->port()));
  }
  // gtest runs TearDown after a failed assertion too, so this runs even when SetUp or the test
  // body stops early.
  void TearDown() override { testsupport::KillProcessesUnder(dir_.path()); }

  // Runs an agent's print mode in the work folder.
  void RunAgent(const std::vector<std::string>& argv) {
    // The environment is built from nothing but HOME, a fixed PATH, TERM, LANG and the agent
    // entries, so the agent writes its transcript or rollout under home_. ASSERT_* here returns
    // only from this helper, so the calling test goes on after a failure.
    base::SpawnOptions opts;
    opts.argv = argv;
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8"};
    for (auto& e : testsupport::AgentEnv(standin_->port())) env.push_back(e);
    opts.env = env;
    opts.dir = work_;
    opts.new_process_group = true;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, 120s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
    ASSERT_THAT(r->out, HasSubstr(kReply));
  }

  base::RunResult Import(const std::string& what) {
    // QUORVANE_DATA points the executable at Data(), so its history files and sessions.json land
    // in the test's temporary folder.
    return RunBin(kBin, {"import-chat", what}, Env(home_, {{"QUORVANE_DATA", Data()}}));
  }
  std::string Data() const { return dir_.path() + "/data"; }
  // Returns the sessions.json entry for `key`. It returns a null Json when the file is missing,
  // cannot be parsed, is not an object, or lacks the key, so callers check is_object before
  // reading fields. The EXPECTs flag a missing or unparsable file without stopping the test.
  base::Json Record(const std::string& key) {
    auto text = base::ReadFile(Data() + "/sessions.json");
    EXPECT_TRUE(text.ok());
    auto doc = base::ParseJSON(text.value_or("{}"));
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return base::Json();
    // The table is keyed by session id.
    if (!doc->is_object() || !doc->contains(key)) return base::Json();
    return (*doc)[key];
  }
  // Files below `root` whose name ends in ".jsonl".
  std::vector<std::string> Jsonl(const std::string& root) {
    // The error_code overloads make a missing root give an empty list instead of throwing; the
    // walk stops at the first error.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".jsonl") out.push_back(it->path().string());
    }
    return out;
  }

  // The engine runs in this process with the agent's environment.
  void UseAgentEnvironment() {
    // setenv changes this test process's own environment and nothing restores it, so the values
    // stay in place for any later test in the same process.
    setenv("HOME", home_.c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    for (const auto& e : testsupport::AgentEnv(standin_->port())) {
      const auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  // A chat that resumes the imported session `key` in the work folder.
  session::SessionPtr ResumeChat(session::Manager& mgr, const std::string& key) {
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    // The chat resumes the imported record under `key`: the Claude session id for Claude, the
    // import key for Codex.
    o.Resume = key;
    o.CWD = work_;
    o.PermissionMode = "full-auto";
    auto created = mgr.Create(o);
    EXPECT_TRUE(created.ok()) << created.error().message();
    // Returns nullptr on failure, so the caller's ASSERT_TRUE(s) stops the test.
    return created.ok() ? *created : nullptr;
  }

  TempDir dir_;
  std::string home_, work_;
  std::unique_ptr<testsupport::ModelStandin> standin_;
};

TEST_F(ImportFromRealAgents, ClaudeTranscriptByIdAndByPath) {
  // A fixed session id gives the transcript a known file name, which is how it is found below and
  // imported by id.
  const std::string id = "5d0c6a3e-2f41-4b7a-9c18-6e2d4f0a1b93";
  RunAgent({testsupport::AgentBin("claude"), "-p", kPrompt, "--session-id", id});
  // The transcript is located by file name among every .jsonl under projects, because the test
  // does not choose the project subfolder.
  std::vector<std::string> files = Jsonl(home_ + "/.claude/projects");
  std::string transcript;
  for (const auto& f : files) {
    if (fs::path(f).filename() == id + ".jsonl") transcript = f;
  }
  ASSERT_FALSE(transcript.empty()) << "Claude Code wrote no transcript " << id << ".jsonl";
  const std::vector<std::string> lines = Lines(base::ReadFile(transcript).value_or(""));
  ASSERT_GE(lines.size(), 2u);

  base::RunResult r = Import(id);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string history = Data() + "/history-" + id;
  // For a Claude transcript the history is Data()/history-<session id>, and the reported count
  // equals the transcript's non-empty lines.
  EXPECT_THAT(r.out, HasSubstr("imported " + std::to_string(lines.size()) + " lines (claude) into " + history + "\n"));
  EXPECT_THAT(r.out, HasSubstr(std::string("  name: ") + kPrompt + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  cwd:  " + fs::canonical(work_).string() + "\n"));

  const std::vector<std::string> kept = Lines(base::ReadFile(history).value_or(""));
  // The history keeps every transcript line in order with an "r:" prefix, followed by a single
  // "s:" ready line, so it has exactly one line more than the transcript.
  ASSERT_EQ(kept.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(kept[i], "r:" + lines[i]) << i;
  EXPECT_EQ(kept.back(), R"(s:{"type":"ready"})");
  struct stat st;
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  // Masking with 07777 also compares the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  base::Json rec = Record(id);
  ASSERT_TRUE(rec.is_object()) << base::ReadFile(Data() + "/sessions.json").value_or("");
  EXPECT_EQ(rec.value("type", ""), "chat");
  EXPECT_EQ(rec.value("chatKind", ""), "claude");
  EXPECT_EQ(rec.value("claudeUuid", ""), id);
  // A fresh import has no activity beyond its creation, so both timestamps are equal.
  EXPECT_EQ(rec["createdAt"], rec["activity"]);

  // The same transcript by path: refused, the first import stands.
  r = Import(transcript);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("import-chat: " + history + " already exists \xe2\x80\x94 refusing to overwrite"));
  // Only the history file is removed; the record in sessions.json stays. The by-path import then
  // has to rebuild the same history line for line, which shows that the path and the id lead to
  // the same result.
  fs::remove(history);
  r = Import(transcript);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(base::ReadFile(history).value_or("")), kept);
}

// An imported Claude chat resumed by the engine: the attach shows the
// imported answer, and the real Claude continues that conversation.
TEST_F(ImportFromRealAgents, ClaudeImportResumedAsAChat) {
  const std::string id = "8f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  RunAgent({testsupport::AgentBin("claude"), "-p", kPrompt, "--session-id", id});
  base::RunResult r = Import(id);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  UseAgentEnvironment();
  setenv("IS_SANDBOX", "1", 1);  // the test runs as root; the daemon never sets it
  // The manager reads the same data folder the import wrote, which is how Resume finds the
  // imported record under `id`.
  auto mgr = session::Manager::New(store::New(Data()), {{"claude", testsupport::AgentBin("claude")}}, "/bin/sh", 80, 24);
  auto s = ResumeChat(*mgr, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ChatKind(), "claude");

  Device device;
  std::vector<std::string> snapshot;
  // The test reads `snapshot` right after this call, so it expects the replay to arrive before
  // AttachChatClient returns; live events go to `device` instead.
  s->AttachChatClient(device.AsClient(), 0, 0, [&](std::string_view d) { snapshot.emplace_back(d); }, nullptr);
  // Four events at least: the begin marker, the imported answer, the ready, and replay_done.
  ASSERT_GE(snapshot.size(), 4u);
  EXPECT_EQ(snapshot.front(), R"({"type":"chat_snapshot_begin"})");
  bool answer = false;
  for (const auto& e : snapshot) answer |= base::ParseJSON(e)->value("content", "") == kReply;
  EXPECT_TRUE(answer) << base::Join(snapshot, "\n");
  // The history's closing "s:" ready line has to be replayed exactly once, not repeated by the
  // resume.
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), R"({"type":"ready"})"), 1) << base::Join(snapshot, "\n");
  EXPECT_EQ(snapshot.back(), R"({"type":"replay_done"})");

  // Requests are counted before the submit, so SomeRequestSinceHolds and Summary look only at
  // requests made by the resumed turn.
  const size_t calls = standin_->Requests().size();
  base::Json submit = {{"text", "Rename the settings page again"}, {"clock", 1}};
  // Submitting through the manager's broadcast is what delivers the turn's live events to device's
  // Send.
  s->HandleChatSubmit(base::Marshal(submit), mgr->ChatBroadcast(s), nullptr);
  {
    std::vector<std::string> got;
    ASSERT_TRUE(device.WaitFor(
        [](const std::vector<std::string>& evs) {
          for (const auto& e : evs)
            if (e.find(R"("type":"ready")") != std::string::npos) return true;
          return false;
        },
        &got))
        << base::Join(got, "\n");
    bool replied = false;
    for (const auto& e : got) replied |= base::ParseJSON(e)->value("content", "") == kReply;
    EXPECT_TRUE(replied) << base::Join(got, "\n");
  }
  // At least one new request must carry both the imported answer and the new text, which shows the
  // agent sent the imported history to the model.
  EXPECT_TRUE(standin_->SomeRequestSinceHolds(calls, {kReply, "Rename the settings page again"}))
      << "the resumed conversation carries the imported answer\n" << standin_->Summary(calls);
  mgr->Kill(s->ID);
}

TEST_F(ImportFromRealAgents, CodexRolloutByIdAndByEnding) {
  // Codex picks its own id here, so it is read back from the rollout's file name.
  RunAgent({testsupport::AgentBin("codex"), "exec", "--skip-git-repo-check", kPrompt});
  std::vector<std::string> files = Jsonl(home_ + "/.codex/sessions");
  ASSERT_EQ(files.size(), 1u) << "Codex wrote no single rollout";
  // The stem ends in the id, and a UUID written as 8-4-4-4-12 characters is 36 long, hence the
  // last 36 characters.
  const std::string name = fs::path(files[0]).stem().string();  // rollout-<time>-<id>
  ASSERT_GE(name.size(), 36u);
  const std::string id = name.substr(name.size() - 36);

  std::set<std::string> keys;
  // Imports twice, first by the full id and then by its last 12 characters (the final UUID group);
  // both must find the same rollout.
  for (const std::string& what : {id, id.substr(id.size() - 12)}) {
    SCOPED_TRACE(what);
    base::RunResult r = Import(what);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Three events: the prompt, the text and the done, which the four kept lines below hold
    // together with the closing ready.
    EXPECT_THAT(r.out, HasSubstr("imported 3 events (codex) into " + Data() + "/history-"));
    EXPECT_THAT(r.out, HasSubstr(std::string("  name:   ") + kPrompt + "\n"));
    EXPECT_THAT(r.out, HasSubstr("  cwd:    " + fs::canonical(work_).string() + "\n"));
    EXPECT_THAT(r.out, HasSubstr("  native: " + id + "\n"));
    const size_t at = r.out.find("/history-");
    ASSERT_NE(at, std::string::npos);
    // "/history-" is 9 characters, and the 36 after it are the import key, which is distinct from
    // the Codex id.
    const std::string key = r.out.substr(at + 9, 36);
    keys.insert(key);

    const std::vector<std::string> kept = Lines(base::ReadFile(Data() + "/history-" + key).value_or(""));
    ASSERT_EQ(kept.size(), 4u) << base::Join(kept, "\n");
    // The prompt line must match exactly, with "text" written before "type" in the JSON.
    EXPECT_EQ(kept[0], std::string(R"(s:{"text":")") + kPrompt + R"(","type":"prompt"})");
    EXPECT_THAT(kept[1], HasSubstr(R"("type":"text_delta")"));
    EXPECT_THAT(kept[1], HasSubstr(kReply));
    EXPECT_THAT(kept[2], HasSubstr(R"("type":"done")"));
    EXPECT_EQ(kept[3], R"(s:{"type":"ready"})");

    base::Json rec = Record(key);
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.value("chatKind", ""), "codex");
    EXPECT_EQ(rec.value("nativeId", ""), id);
  }
  // Each import creates a new key, yet both records point at the same nativeId.
  EXPECT_EQ(keys.size(), 2u) << "two imports of one rollout share a key";
}

// An imported Codex rollout resumed by the engine: the attach shows the
// imported prompt and answer, and the real Codex continues that thread.
TEST_F(ImportFromRealAgents, CodexImportResumedAsAChat) {
  RunAgent({testsupport::AgentBin("codex"), "exec", "--skip-git-repo-check", kPrompt});
  std::vector<std::string> files = Jsonl(home_ + "/.codex/sessions");
  ASSERT_EQ(files.size(), 1u) << "Codex wrote no single rollout";
  const std::string name = fs::path(files[0]).stem().string();
  ASSERT_GE(name.size(), 36u);
  const std::string id = name.substr(name.size() - 36);
  base::RunResult r = Import(id);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t at = r.out.find("/history-");
  ASSERT_NE(at, std::string::npos);
  // A Codex history is named by the import key and not by the rollout id, so the key is read from
  // the import's output.
  const std::string key = r.out.substr(at + 9, 36);

  // A pass-through wrapper records what the host writes to the agent.
  UseAgentEnvironment();
  const std::string lines = dir_.path() + "/host-lines";
  // The wrapper takes the name codex and uses tee to append everything the host writes to the
  // agent's stdin to host-lines, then passes the stream and all arguments on to the real agent.
  const std::string wrapper = dir_.path() + "/bin/codex";
  ASSERT_FALSE(base::MakeDirs(dir_.path() + "/bin", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(
      wrapper, "#!/bin/sh\ntee -a '" + lines + "' | '" + testsupport::AgentBin("codex") + "' \"$@\"\n", 0755));
  // "codex" maps to the wrapper, so every line the engine sends goes through tee.
  auto mgr = session::Manager::New(store::New(Data()), {{"codex", wrapper}}, "/bin/sh", 80, 24);
  auto s = ResumeChat(*mgr, key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ChatKind(), "codex");

  Device device;
  std::vector<std::string> snapshot;
  s->AttachChatClient(device.AsClient(), 0, 0, [&](std::string_view d) { snapshot.emplace_back(d); }, nullptr);
  ASSERT_GE(snapshot.size(), 4u);
  bool prompt = false, answer = false;
  for (const auto& e : snapshot) {
    auto j = base::ParseJSON(e);
    if (!j.ok()) continue;
    // The imported prompt must reappear in the replay as a prompt event with its original text.
    prompt |= j->value("type", "") == "prompt" && j->value("text", "") == kPrompt;
    // The replay joins the answer's pieces into one text.
    answer |= j->value("type", "") == "text" && j->value("content", "") == kReply;
  }
  EXPECT_TRUE(prompt) << base::Join(snapshot, "\n");
  EXPECT_TRUE(answer) << base::Join(snapshot, "\n");
  EXPECT_EQ(snapshot.back(), R"({"type":"replay_done"})");

  const size_t calls = standin_->Requests().size();
  base::Json submit = {{"text", "Rename the settings page again"}, {"clock", 1}};
  s->HandleChatSubmit(base::Marshal(submit), mgr->ChatBroadcast(s), nullptr);
  {
    std::vector<std::string> got;
    // The turn's ready follows its answer.
    ASSERT_TRUE(device.WaitFor(
        [](const std::vector<std::string>& evs) {
          // A ready only counts once it follows a text_delta, so a ready arriving before the
          // turn's answer does not end the wait.
          bool answered = false;
          for (const auto& e : evs) {
            answered |= e.find(R"("type":"text_delta")") != std::string::npos;
            if (answered && e.find(R"("type":"ready")") != std::string::npos) return true;
          }
          return false;
        },
        &got))
        << base::Join(got, "\n");
    std::string text;
    for (const auto& e : got) {
      auto j = base::ParseJSON(e);
      if (j.ok() && j->value("type", "") == "text_delta") text += j->value("content", "");
    }
    EXPECT_EQ(text, kReply) << base::Join(got, "\n");
  }
  // The prompt went out in the rollout's own thread.
  std::vector<base::Json> sent;
  for (const auto& l : Lines(base::ReadFile(lines).value_or(""))) sent.push_back(base::Json::parse(l));
  std::vector<std::string> methods;
  for (const auto& l : sent) methods.push_back(l.value("method", ""));
  // Exactly three calls, in this order, so the engine resumed the existing thread and did not
  // start a new one.
  ASSERT_EQ(methods, (std::vector<std::string>{"initialize", "thread/resume", "turn/start"}))
      << base::Join(Lines(base::ReadFile(lines).value_or("")), "\n");
  // Both the resume and the turn name the rollout's own id.
  EXPECT_EQ(sent[1]["params"]["threadId"], id);
  EXPECT_EQ(sent[2]["params"]["threadId"], id);
  EXPECT_EQ(s->ChatSnapshot().codex.thread, id);
  EXPECT_EQ(Record(key).value("nativeId", ""), id);
  // The model saw the imported conversation.
  EXPECT_TRUE(standin_->SomeRequestSinceHolds(calls, {kReply, "Rename the settings page again"}))
      << "the resumed thread carries the imported answer\n" << standin_->Summary(calls);
  // Ends the agent process started for this chat before the test finishes.
  mgr->Kill(s->ID);
}

}  // namespace
}  // namespace app
