// Chat sessions in tests: recording clients, waiting for events, and the
// fixtures of chats without an agent process, with a scripted imitation and
// (agent_chat.h) with the real agent programs.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "session/manager.h"
#include "session/chat.h"
#include "session/instructions.h"
#include "testutil.h"
#include "support/lines.h"
#include "support/log_capture.h"

namespace sessiontest {

// A client that keeps every chat event it is sent.
class Recorder {
 public:
  void Add(std::string_view data) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.emplace_back(data);
    }
    cv_.notify_all();
  }
  session::Client AsClient(const std::string& id) {
    session::Client c;
    c.ID = id;
    c.Send = [this](std::string_view d) { Add(d); };
    return c;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<base::Json> Parsed() {
    std::vector<base::Json> out;
    for (const auto& e : Events()) out.push_back(base::Json::parse(e));
    return out;
  }
  // The events from number `from` on.
  std::vector<base::Json> Since(size_t from) {
    auto all = Parsed();
    return std::vector<base::Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& j : Parsed()) out.push_back(j.value("type", ""));
    return out;
  }
  // Waits until an event satisfies pred (counting from event `from`).
  bool WaitFor(const std::function<bool(const base::Json&)>& pred, std::chrono::milliseconds timeout = 60s,
               size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        auto j = base::Json::parse(events_[i], nullptr, false);
        if (!j.is_discarded() && pred(j)) return true;
      }
      return false;
    });
  }
  bool WaitType(const std::string& type, size_t count = 1, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) {
        auto j = base::Json::parse(e, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == type) ++n;
      }
      return n >= count;
    });
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

using testsupport::ReadLinesOf;

// The events' types, in order, of parsed events.
inline std::vector<std::string> TypesOf(const std::vector<base::Json>& evs) {
  std::vector<std::string> out;
  for (const auto& j : evs) out.push_back(j.value("type", ""));
  return out;
}

// The `nth` event of `type` (0: the first), or null.
inline const base::Json* FirstOf(const std::vector<base::Json>& evs, const std::string& type, size_t nth = 0) {
  for (const auto& e : evs) {
    if (e.value("type", "") == type && nth-- == 0) return &e;
  }
  return nullptr;
}

// Events as their client got them, without their sequence numbers.
inline std::vector<std::string> WithoutSeq(std::vector<base::Json> evs) {
  std::vector<std::string> out;
  for (auto& j : evs) {
    j.erase("seq");
    out.push_back(base::Marshal(j));
  }
  return out;
}

using testsupport::LogCapture;

// A chat session with no agent process: the test hands its handlers the
// agent's lines, and rec_ records what its client is sent.
class ChatLinesTest : public SessionTest {
 protected:
  // The chat `id` of agent `tool`, in the test's folder, with rec_ attached.
  void MakeChat(uint64_t id, const std::string& tool, base::Clock* clock = nullptr) {
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    s_ = std::make_shared<session::Session>(id, m);
    if (clock) s_->SetClockForTest(clock);
    Tool(tool);
    s_->AttachClient(rec_.AsClient("a"));
  }
  // The chat speaks the protocol of `tool`.
  void Tool(const std::string& tool) {
    s_->WithChatLocked([&](session::ChatState& c) {
      c.structured = true;
      c.tool = tool;
    });
  }
  void TearDown() override {
    s_.reset();
    SessionTest::TearDown();
  }
  // The events from number `from` on, without their sequence numbers.
  std::vector<std::string> SentSince(size_t from) { return WithoutSeq(rec_.Since(from)); }
  session::SessionPtr s_;
  Recorder rec_;
};

// Chats of the test's manager: each recorded by rec_ and killed when the test
// ends.
class ChatTest : public SessionTest {
 protected:
  void TearDown() override {
    EndChats();
    SessionTest::TearDown();
  }
  void EndChats() {
    for (auto& s : chats_) mgr_->Kill(s->ID);
    chats_.clear();
  }
  session::SessionPtr OpenChat(session::CreateOpts o) {
    o.Type = session::kTypeChat;
    auto r = mgr_->Create(o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    chats_.push_back(*r);
    (*r)->AttachClient(rec_.AsClient("rec"));
    return *r;
  }
  void Submit(const session::SessionPtr& s, const std::string& text) {
    base::Json j;
    j["text"] = text;
    j["clock"] = s->NextDraftClock();
    s->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(s), nullptr);
  }
  // Whether a captured log line (CaptureLogs) holds `needle`, waiting up to
  // `wait` for it.
  bool Logged(const std::string& needle, std::chrono::milliseconds wait = 0ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (CountLogs(needle) > 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The captured log lines, printed when the test failed.
  void PrintLogsOnFailure() {
    if (!HasFailure()) return;
    std::lock_guard<std::mutex> lock(logs_mu_);
    for (const auto& l : logs_) std::fprintf(stderr, "%s\n", l.c_str());
  }
  Recorder rec_;
  std::vector<session::SessionPtr> chats_;
};

// Chats whose agent programs are links (in <root>/bin) to one of the scripted
// imitations of tests/support; the imitation logs what it reads to <log_>.*
// and plays the scenario given to Scenario().
class ImitationChatTest : public ChatTest {
 protected:
  struct Imitation {
    std::string script;              // in tests/support
    std::vector<std::string> names;  // the links
    std::string log_var, scenario_var, log_name;
  };
  void UseImitation(Imitation im) {
    im_ = std::move(im);
    setenv("SHELL", "/bin/sh", 1);
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/" + im_.script;
    for (const auto& name : im_.names) {
      const std::string link = bin_ + "/" + name;
      ::unlink(link.c_str());
      EXPECT_EQ(0, ::symlink(script.c_str(), link.c_str()));
    }
    log_ = root_ + "/" + im_.log_name;
    setenv(im_.log_var.c_str(), log_.c_str(), 1);
    unsetenv(im_.scenario_var.c_str());
  }
  void TearDown() override {
    EndChats();
    base::SetLogSink(nullptr);
    unsetenv(im_.log_var.c_str());
    unsetenv(im_.scenario_var.c_str());
    SessionTest::TearDown();
  }
  void Scenario(const std::string& json) {
    const std::string path = root_ + "/scenario.json";
    std::ofstream(path) << json;
    setenv(im_.scenario_var.c_str(), path.c_str(), 1);
  }
  // The scripted imitations.
  static Imitation Claude() {
    return {"claude_imitation.py", {"claude", "claude-tavrin"}, "QV_IMITATION_LOG", "QV_IMITATION_SCENARIO", "imit"};
  }
  static Imitation Codex() {
    return {"codex_imitation.py", {"codex"}, "QV_IMITATION_LOG", "QV_IMITATION_SCENARIO", "imit"};
  }
  static Imitation ACP() { return {"acp_imitation.py", {"gemini", "copilot"}, "QV_ACP_LOG", "QV_ACP_SCENARIO", "acp"}; }

  Imitation im_;
  std::string bin_, log_;
};

// Chats of a manager whose "claude" is the scripted imitation.
class ChatProcessTest : public ImitationChatTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    UseImitation(Claude());
    mgr_ = session::Manager::New(store_, {{"claude", bin_ + "/claude"}}, "/bin/sh", 80, 24, &clock_);
  }
  session::SessionPtr Chat(session::CreateOpts o = {}) {
    if (o.ChatKind.empty()) o.ChatKind = "claude";
    o.CWD = root_;
    return OpenChat(std::move(o));
  }
  static size_t OpenPipes() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (auto* e = readdir(d)) {
      char buf[64] = {};
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      ssize_t k = readlink(p.c_str(), buf, sizeof buf - 1);
      if (k > 0 && std::string(buf).rfind("pipe:", 0) == 0) ++n;
    }
    closedir(d);
    return n;
  }
};

}  // namespace sessiontest
