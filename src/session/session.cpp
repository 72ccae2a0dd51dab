/*
 * Holds one session's shared state and hands the terminal emulator its work. Metadata, the
 * emulator and its queue, the pty size, the resize callback and the ended flag sit under mu_,
 * while the latest screen text has its own text_mu_. Accessors copy what they need under the lock
 * and use the copy outside it. Snapshot, frame and scrollback requests go to the emulator thread
 * as messages with a reply, while output and resizes are pushed onto the same queue as data
 * messages.
 */
#include "session/session.h"

#include <unistd.h>

#include "session/emu_queue.h"
#include "session/speak_worker.h"

namespace session {

Session::Session(uint16_t id, Meta meta)
    : ID(id), meta_(std::move(meta)), ring_(ringbuf::kSessionRingSize), speak_(std::make_shared<SpeakWorker>()) {}

Session::~Session() {
  // Teardown order: chat and speech stop first, the queue is closed before the emulator thread is
  // joined, and the emulator is closed only after the join.
  StopChat();
  StopSpeaking();
  if (emu_q_) emu_q_->Close();
  emu_thread_.Join();  // from the emulator thread itself: handed over, joined later
  if (emu_) emu_->Close();
  if (pty_ && pty_->stdin_fd >= 0) ::close(pty_->stdin_fd);
}

Meta Session::GetMeta() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_;
}

std::shared_ptr<terminal::Emulator> Session::Emulator() const {
  std::lock_guard<std::mutex> lock(mu_);
  return emu_;
}

std::string Session::ScreenText() const {
  std::lock_guard<std::mutex> lock(text_mu_);
  return screen_text_ ? *screen_text_ : std::string();
}

void Session::PublishScreenText(std::string text) {
  // The string is built outside the lock and only the pointer is swapped under text_mu_, so
  // ScreenText copies one whole published text.
  auto p = std::make_shared<const std::string>(std::move(text));
  std::lock_guard<std::mutex> lock(text_mu_);
  screen_text_ = std::move(p);
}

namespace {

// Puts a request on a session's emulator queue (read from `slot` under `mu`)
// and waits for the answer: nullptr when the session has no emulator thread
// or it ended before answering.
std::shared_ptr<EmuReply> AskEmulator(std::mutex& mu, const std::shared_ptr<EmuQueues>& slot, EmuMsg m) {
  std::shared_ptr<EmuQueues> q;
  {
    std::lock_guard<std::mutex> lock(mu);
    q = slot;
  }
  // The queue pointer is copied under mu, so the request and its wait run without the session lock
  // held; a refused request gives nullptr.
  if (!q) return nullptr;
  m.reply = std::make_shared<EmuReply>();
  auto reply = m.reply;
  if (!q->Request(std::move(m))) return nullptr;
  return reply;
}

}  // namespace

std::optional<terminal::Frame> Session::RequestSnapshot(bool full) {
  EmuMsg m;
  m.kind = EmuMsg::kFrame;
  m.full = full;
  auto reply = AskEmulator(mu_, emu_q_, std::move(m));
  if (!reply) return std::nullopt;
  return std::move(reply->frame);
}

std::optional<std::string> Session::RequestFrameBytes() {
  EmuMsg m;
  m.kind = EmuMsg::kFrame;
  m.encoded = true;
  auto reply = AskEmulator(mu_, emu_q_, std::move(m));
  if (!reply) return std::nullopt;
  return std::move(reply->frame_bytes);
}

std::vector<terminal::Row> Session::RequestScrollback(int startLine, int count, int* totalLines) {
  *totalLines = 0;
  EmuMsg m;
  m.kind = EmuMsg::kScroll;
  // A negative start or count is taken as zero, and totalLines stays 0 when no answer comes.
  m.start_line = startLine < 0 ? 0 : startLine;
  m.count = count < 0 ? 0 : count;
  auto reply = AskEmulator(mu_, emu_q_, std::move(m));
  if (!reply) return {};
  *totalLines = reply->total_lines;
  return std::move(reply->rows);
}

bool Session::QueueOutput(std::string data) {
  std::shared_ptr<EmuQueues> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = emu_q_;
  }
  if (!q) return false;
  EmuMsg m;
  m.kind = EmuMsg::kOutput;
  m.data = std::move(data);
  return q->PushData(std::move(m));
}

bool Session::QueueResize(int cols, int rows) {
  std::shared_ptr<EmuQueues> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = emu_q_;
  }
  // A width of zero or less is refused; the row count is passed on unchecked.
  if (!q || cols <= 0) return false;
  EmuMsg m;
  m.kind = EmuMsg::kResize;
  m.cols = cols;
  m.rows = rows;
  return q->PushData(std::move(m));
}

bool Session::HasEmulatorQueue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return emu_q_ != nullptr;
}

uint16_t Session::PtyCols() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pty_cols_;
}

uint16_t Session::PtyRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pty_rows_;
}

void Session::SetPtySize(uint16_t cols, uint16_t rows) {
  std::lock_guard<std::mutex> lock(mu_);
  pty_cols_ = cols;
  pty_rows_ = rows;
}

void Session::SetOnResize(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_resize_ = std::move(fn);
}

std::function<void()> Session::OnResize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return on_resize_;
}

void Session::MarkEnded() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

bool Session::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

bool Session::JoinReaders(std::chrono::milliseconds timeout) {
  // Each join gets the full timeout, so the wait can last twice that; if the output reader does
  // not finish, the error reader is not tried.
  return out_reader_.JoinFor(timeout) && err_reader_.JoinFor(timeout);
}

bool Session::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate guards against spurious wake-ups, and the result says whether the session had
  // ended by the timeout.
  return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

}  // namespace session
