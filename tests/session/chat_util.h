// Chat sessions in tests: recording clients, the scripted Claude imitation
// and waiting for events.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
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

inline std::string ImitationScript() { return std::string(QV_SOURCE_DIR) + "/tests/support/claude_imitation.py"; }

// A folder holding "claude" and "claude-tavrin" links to the imitation.
inline std::string MakeImitationBin(const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (const char* name : {"claude", "claude-tavrin"}) {
    std::string link = dir + "/" + name;
    ::unlink(link.c_str());
    EXPECT_EQ(0, ::symlink(ImitationScript().c_str(), link.c_str()));
  }
  return dir;
}

inline std::vector<std::string> ReadLinesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

// The events' types, in order, of parsed events.
inline std::vector<std::string> TypesOf(const std::vector<base::Json>& evs) {
  std::vector<std::string> out;
  for (const auto& j : evs) out.push_back(j.value("type", ""));
  return out;
}

using testsupport::LogCapture;

// Chats of a manager whose "claude" is the scripted imitation.
class ChatProcessTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    setenv("SHELL", "/bin/sh", 1);
    bin_ = MakeImitationBin(root_ + "/bin");
    log_ = root_ + "/imit";
    setenv("QV_IMITATION_LOG", log_.c_str(), 1);
    unsetenv("QV_IMITATION_SCENARIO");
    mgr_ = session::Manager::New(store_, {{"claude", bin_ + "/claude"}}, "/bin/sh", 80, 24, &clock_);
  }
  void TearDown() override {
    for (auto& s : chats_) mgr_->Kill(s->ID);
    chats_.clear();
    unsetenv("QV_IMITATION_LOG");
    unsetenv("QV_IMITATION_SCENARIO");
    SessionTest::TearDown();
  }
  void Scenario(const std::string& json) {
    const std::string path = root_ + "/scenario.json";
    std::ofstream(path) << json;
    setenv("QV_IMITATION_SCENARIO", path.c_str(), 1);
  }
  session::SessionPtr Chat(session::CreateOpts o = {}) {
    o.Type = session::kTypeChat;
    if (o.ChatKind.empty()) o.ChatKind = "claude";
    o.CWD = root_;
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
  std::string bin_, log_;
  Recorder rec_;
  std::vector<session::SessionPtr> chats_;
};

}  // namespace sessiontest
