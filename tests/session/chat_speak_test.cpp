// Spoken replies of a chat session: reply text cut into sentences while it
// streams, one worker per session speaking them through a recording hook,
// silencing, and the end of the worker with the session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "chat_util.h"
#include "session/chat.h"
#include "session/session.h"

namespace sessiontest {
namespace {

using session::ChatEvent;

// Records every text it is asked to speak. While held, a call waits until
// released or until its context is stopped.
class SpeakRecorder {
 public:
  session::Session::SpeakFn Fn() {
    return [this](const base::Context& ctx, const std::string& text) { Speak(ctx, text); };
  }
  void Speak(const base::Context& ctx, const std::string& text) {
    // Registered before the lock is taken: it runs at once when the stop
    // came first.
    std::stop_callback wake(ctx.stop, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    texts_.push_back(text);
    cv_.notify_all();
    if (!hold_) return;
    cv_.wait(lock, [&] { return !hold_ || ctx.Cancelled(); });
    if (ctx.Cancelled()) cancelled_.push_back(text);
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits until n texts were handed over.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::string> texts_, cancelled_;
};

ChatEvent Ev(const std::string& type, const std::string& content = "") {
  ChatEvent ev = session::TypeOnly(type);
  ev.Content = content;
  return ev;
}

class SpokenReplies : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    s_ = NewChat();
  }
  void TearDown() override {
    s_.reset();
    SessionTest::TearDown();
  }
  session::SessionPtr NewChat() {
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    auto s = std::make_shared<session::Session>(3, m);
    s->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
    });
    s->AttachClient(client_.AsClient("c"));
    s->SetOnSpeakReply(rec_.Fn());
    return s;
  }
  session::SessionPtr s_;
  Recorder client_;
  SpeakRecorder rec_;
};

// One step of a reply: an event through the engine's append, or a switch.
struct Step {
  enum Kind { kEvent, kSynthetic, kSpeakOn, kSpeakOff, kLoading, kLoaded } kind;
  std::string type, content;
  std::vector<std::string> spoken;  // everything spoken once the step is done
};

Step E(const std::string& type, const std::string& content, std::vector<std::string> spoken) {
  return {Step::kEvent, type, content, std::move(spoken)};
}
Step Do(Step::Kind k, std::vector<std::string> spoken = {}) { return {k, "", "", std::move(spoken)}; }

TEST_F(SpokenReplies, SentencesAsTheReplyStreams) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using V = std::vector<std::string>;
  const V hw = {"Hello world."};
  const std::vector<Case> cases = {
      {"three deltas",
       {Do(Step::kSpeakOn), E("text_delta", "Hello wor", {}), E("text_delta", "ld. How", hw),
        E("text_delta", " are you?", hw), E("ready", "", {"Hello world.", "How are you?"})}},
      {"a short reply waits for the end of the turn",
       {Do(Step::kSpeakOn), E("text_delta", "Done!", {}), E("ready", "", {"Done!"})}},
      {"only white space at the end",
       {Do(Step::kSpeakOn), E("text_delta", "Fine. \t", {"Fine."}), E("text", " \n ", {"Fine."}),
        E("ready", "", {"Fine."})}},
      {"a clear drops the unfinished sentence",
       {Do(Step::kSpeakOn), E("text_delta", "Half a sen", {}), E("chat_clear", "", {}),
        E("text_delta", "New one.", {}), E("ready", "", {"New one."})}},
      {"a compaction too",
       {Do(Step::kSpeakOn), E("text_delta", "Half a sen", {}), {Step::kSynthetic, "chat_compact", "", {}},
        E("ready", "", {})}},
      {"speak off, then on in the middle of a reply",
       {Do(Step::kSpeakOff), E("text_delta", "Not me. Nor", {}), Do(Step::kSpeakOn),
        E("text_delta", "this. Yes", {"this."}), E("ready", "", {"this.", "Yes"})}},
      {"speak switched off drops what was collected",
       {Do(Step::kSpeakOn), E("text_delta", "Never said", {}), Do(Step::kSpeakOff), E("ready", "", {})}},
      {"replayed history is never spoken",
       {Do(Step::kSpeakOn), Do(Step::kLoading), E("text", "Old reply. Long ago.", {}), E("ready", "", {}),
        Do(Step::kLoaded), E("text_delta", "New.", {}), E("ready", "", {"New."})}},
      {"the full text after its deltas is spoken once",
       {Do(Step::kSpeakOn), E("text_delta", "Hello wor", {}), E("text_delta", "ld. Bye.", hw),
        E("text", "Hello world. Bye.", hw), E("ready", "", {"Hello world.", "Bye."})}},
      {"two messages, each streamed and then sent whole",
       {Do(Step::kSpeakOn), E("text_delta", "First.", {}), E("text", "First.", {}),
        E("text_delta", " Second", {"First."}), E("text", " Second", {"First."}),
        E("ready", "", {"First.", "Second"})}},
      {"a full text without deltas",
       {Do(Step::kSpeakOn), E("text", "One. Two.", {"One."}), E("ready", "", {"One.", "Two."})}},
      {"a full text that was not streamed is collected",
       {Do(Step::kSpeakOn), E("text_delta", "abc", {}), E("text", "xyz.", {}), E("ready", "", {"abcxyz."})}},
      {"other events change nothing",
       {Do(Step::kSpeakOn), E("text_delta", "Wait", {}), E("tool_start", "", {}), E("thinking", "", {}),
        E("text_delta", " here. Then", {"Wait here."}), E("ready", "", {"Wait here.", "Then"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewChat();
    SpeakRecorder rec;
    s->SetOnSpeakReply(rec.Fn());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      switch (st.kind) {
        case Step::kEvent:
          s->AppendNormalized(Ev(st.type, st.content));
          break;
        case Step::kSynthetic:
          s->AppendSynthetic(Ev(st.type, st.content));
          break;
        case Step::kSpeakOn:
        case Step::kSpeakOff:
          s->SetSpeak(st.kind == Step::kSpeakOn);
          break;
        case Step::kLoading:
        case Step::kLoaded:
          s->WithChatLocked([&](session::ChatState& cs) { cs.loading = st.kind == Step::kLoading; });
          break;
      }
      ASSERT_TRUE(s->WaitSpeakIdleForTest(30s));
      EXPECT_EQ(rec.Texts(), st.spoken) << "after step " << i;
    }
  }
}

TEST_F(SpokenReplies, ABurstKeepsTheNewest) {
  s_->SetSpeak(true);
  rec_.Hold(true);
  s_->AppendNormalized(Ev("text_delta", "First one. "));
  ASSERT_TRUE(rec_.WaitCount(1));
  // 40 sentences while the first is spoken: the 8 oldest make room.
  for (int i = 1; i <= 40; ++i) s_->AppendNormalized(Ev("text_delta", "S" + std::to_string(i) + ". "));
  rec_.Hold(false);
  ASSERT_TRUE(s_->WaitSpeakIdleForTest(30s));
  std::vector<std::string> want = {"First one."};
  for (int i = 9; i <= 40; ++i) want.push_back("S" + std::to_string(i) + ".");
  EXPECT_EQ(rec_.Texts(), want);
  // The events themselves all went out.
  EXPECT_EQ(client_.Size(), 41u);
}

TEST_F(SpokenReplies, CancelStopsTheSentenceAndDropsTheWaiting) {
  // Before anything was queued there is nothing to stop, and nothing breaks.
  s_->CancelSpeak();
  s_->SetSpeak(true);
  rec_.Hold(true);
  s_->AppendNormalized(Ev("text_delta", "Speaking now. "));
  ASSERT_TRUE(rec_.WaitCount(1));
  s_->AppendNormalized(Ev("text_delta", "A. B. C. D. E. Half of"));
  s_->CancelSpeak();
  ASSERT_TRUE(s_->WaitSpeakIdleForTest(30s));
  EXPECT_EQ(rec_.Cancelled(), (std::vector<std::string>{"Speaking now."}));
  EXPECT_EQ(rec_.Texts(), (std::vector<std::string>{"Speaking now."}));
  // The reply goes on: its next sentence is spoken.
  rec_.Hold(false);
  s_->AppendNormalized(Ev("text_delta", " the next. "));
  ASSERT_TRUE(s_->WaitSpeakIdleForTest(30s));
  EXPECT_EQ(rec_.Texts(), (std::vector<std::string>{"Speaking now.", "Half of the next."}));
  // A cancel while idle changes nothing either.
  s_->CancelSpeak();
  s_->AppendNormalized(Ev("ready"));
  s_->AppendNormalized(Ev("text_delta", "Again. "));
  ASSERT_TRUE(s_->WaitSpeakIdleForTest(30s));
  EXPECT_EQ(rec_.Texts().back(), "Again.");
}

// Chats made by the manager speak through its hook; killing one while it
// speaks stops the utterance and joins the worker.
class SpokenChat : public ChatProcessTest {};

TEST_F(SpokenChat, ManagerHookAndKillDuringAnUtterance) {
  SpeakRecorder rec;
  std::mutex mu;
  std::vector<uint16_t> ids;
  mgr_->OnSpeakReply = [&](const base::Context& ctx, const session::SessionPtr& s, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(s->ID);
    }
    rec.Speak(ctx, text);
  };
  // The scripted agent streams its reply the way the wrapper does, then
  // sends the whole message.
  Scenario(R"({"default":[
    {"line":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello wor"}}},
    {"line":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ld. How"}}},
    {"line":{"type":"content_block_delta","delta":{"type":"text_delta","text":" are you?"}}},
    {"text":"Hello world. How are you?"},
    {"result":{}}]})");
  auto s = Chat();
  ASSERT_TRUE(s);
  for (int i = 0; i < 500 && !s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
  // Speak on without the agent's restart that the switch brings.
  s->UpdateMeta([](session::Meta& m) { m.Speak = true; });
  Submit(s, "hi");
  ASSERT_TRUE(rec.WaitCount(2));
  ASSERT_TRUE(s->WaitSpeakIdleForTest(30s));
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"Hello world.", "How are you?"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ids, (std::vector<uint16_t>{s->ID, s->ID}));
  }

  rec.Hold(true);
  s->AppendNormalized(Ev("text_delta", "Cut short. "));
  ASSERT_TRUE(rec.WaitCount(3));
  mgr_->Kill(s->ID);  // returns only once the worker has ended
  EXPECT_EQ(rec.Cancelled(), (std::vector<std::string>{"Cut short."}));
  // Nothing is spoken any more.
  s->AppendNormalized(Ev("text_delta", "Too late. "));
  EXPECT_EQ(rec.Texts().size(), 3u);
  chats_.clear();
}

}  // namespace
}  // namespace sessiontest
