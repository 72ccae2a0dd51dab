// Spoken replies: the agent's reply text is cut into sentences while it
// streams in, and one worker per session speaks them one at a time.
#include <utility>
#include <vector>

#include "base/strings.h"
#include "session/session.h"
#include "session/speak_worker.h"
#include "tts/text.h"

namespace session {
namespace {

void RunSpeakWorker(const std::shared_ptr<SpeakWorker>& w) {
  for (;;) {
    std::string text;
    std::stop_source utterance;
    Session::SpeakFn speak;
    {
      std::unique_lock<std::mutex> lock(w->mu);
      w->cv.wait(lock, [&] { return w->stopped || !w->queue.empty(); });
      if (w->stopped) return;
      text = std::move(w->queue.front());
      w->queue.pop_front();
      if (base::TrimUnicodeSpace(text).empty()) {
        w->idle_cv.notify_all();
        continue;
      }
      w->cancel = utterance;
      w->busy = true;
      speak = w->speak;
    }
    if (speak) speak(base::Context{std::nullopt, utterance.get_token()}, text);
    utterance.request_stop();
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->cancel.reset();
      w->busy = false;
    }
    w->idle_cv.notify_all();
  }
}

}  // namespace

void Session::MaybeSpeakReply(const ChatEvent& ev) {
  const std::string& type = ev.Type;
  const bool text = type == "text" || type == "text_delta";
  const bool ready = type == "ready";
  const bool cleared = type == "chat_clear" || type == "chat_compact";
  if (!text && !ready && !cleared) return;
  std::vector<std::string> sentences;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Claude Code streams a message as deltas and then sends it whole: the
    // whole text of what was streamed is not collected a second time.
    bool repeated = false;
    if (type == "text_delta") {
      speak_streamed_ += ev.Content;
    } else if (type == "text" && !ev.Content.empty() && base::HasPrefix(speak_streamed_, ev.Content)) {
      speak_streamed_.erase(0, ev.Content.size());
      repeated = true;
    } else if (!text) {
      speak_streamed_.clear();
    }
    if (!meta_.Speak) return;
    if (text) {
      if (repeated || ev.Content.empty()) return;
      speak_buf_ += ev.Content;
      tts::CompleteSentences cut = tts::ExtractCompleteSentences(speak_buf_);
      speak_buf_ = std::move(cut.remainder);
      sentences = std::move(cut.complete);
    } else if (ready) {
      std::string rest = std::exchange(speak_buf_, std::string());
      if (!base::TrimUnicodeSpace(rest).empty()) sentences.push_back(std::move(rest));
    } else {
      speak_buf_.clear();  // the unfinished sentence is never spoken
    }
  }
  for (auto& s : sentences) EnqueueSpeak(std::move(s));
}

void Session::EnsureSpeakWorker() {
  std::lock_guard<std::mutex> lock(speak_->mu);
  if (speak_->started || speak_->stopped) return;
  speak_->started = true;
  speak_thread_ = base::Thread("chat-speak", [w = speak_] { RunSpeakWorker(w); });
}

void Session::EnqueueSpeak(std::string text) {
  EnsureSpeakWorker();
  {
    std::lock_guard<std::mutex> lock(speak_->mu);
    if (speak_->stopped) return;
    // A burst keeps the newest texts: the oldest waiting one makes room.
    if (speak_->queue.size() >= SpeakWorker::kQueueRoom) speak_->queue.pop_front();
    speak_->queue.push_back(std::move(text));
  }
  speak_->cv.notify_one();
}

void Session::CancelSpeak() {
  std::optional<std::stop_source> utterance;
  {
    std::lock_guard<std::mutex> lock(speak_->mu);
    if (!speak_->started) return;
    speak_->queue.clear();
    utterance = std::exchange(speak_->cancel, std::nullopt);
  }
  speak_->idle_cv.notify_all();
  if (utterance) utterance->request_stop();
}

void Session::SetOnSpeakReply(SpeakFn fn) {
  std::lock_guard<std::mutex> lock(speak_->mu);
  speak_->speak = std::move(fn);
}

bool Session::WaitSpeakIdleForTest(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(speak_->mu);
  return speak_->idle_cv.wait_for(lock, limit, [&] { return speak_->queue.empty() && !speak_->busy; });
}

void Session::StopSpeaking() {
  std::optional<std::stop_source> utterance;
  base::Thread worker;
  {
    std::lock_guard<std::mutex> lock(speak_->mu);
    speak_->stopped = true;
    speak_->queue.clear();
    utterance = std::exchange(speak_->cancel, std::nullopt);
    worker = std::move(speak_thread_);
  }
  speak_->cv.notify_all();
  speak_->idle_cv.notify_all();
  if (utterance) utterance->request_stop();
  // From the worker itself (its callback held the last reference) the
  // thread is handed over and joined later.
  worker.Join();
}

}  // namespace session
