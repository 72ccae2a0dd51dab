// One live session: its metadata, its pseudo-terminal helper, its replay ring
// and its emulator thread. Created by the Manager.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ringbuf/ringbuf.h"
#include "session/types.h"
#include "terminal/emulator.h"
#include "terminal/frame.h"

namespace session {

class Manager;
class EmuQueues;

// The session's link to its running ptyhelper.
struct PtyHandle {
  pid_t helper_pid = -1;  // the helper: leader of its own session and group
  int stdin_fd = -1;      // our write end of the helper's standard input
  std::atomic<int> pid{0};  // the program inside the terminal, from "PID="
  std::mutex write_mu;      // one input block or resize record at a time
  std::mutex reap_mu;
  bool reaped = false;  // guarded by reap_mu: never signal a reaped helper
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(uint16_t id, Meta meta);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const uint16_t ID;

  // Metadata, read and changed under the session lock.
  Meta GetMeta() const;
  template <typename Fn>
  void UpdateMeta(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(meta_);
  }
  // True from creation until the helper's output has ended.
  bool Alive() const { return alive_.load(); }

  ringbuf::RingBuf& Ring() { return ring_; }
  // The current emulator (replaced after a width change); null for sessions
  // without one and after the session ended.
  std::shared_ptr<terminal::Emulator> Emulator() const;
  // The latest screen text published by the emulator thread; "" before any.
  std::string ScreenText() const;

  // Pseudo-terminal through ptyhelper.
  using OutputFn = std::function<void(std::string chunk)>;
  base::Error StartPTY(const AIBinTable& aiBins, const std::string& defaultShell, uint16_t cols, uint16_t rows,
                       OutputFn onData, std::function<void()> onExit);
  // Input for the program; a literal 0xFF is escaped on the way.
  base::Error WritePTY(std::string_view data);
  base::Error ResizePTY(uint16_t cols, uint16_t rows);
  // SIGTERM to the helper's group, unless the helper has been reaped.
  void KillPTY();
  // Process id of the program inside the terminal (0 until reported).
  int ChildPID() const;

  // The emulator thread. Requests wait for the thread's answer and return
  // nothing at once when the session has no emulator thread (or it ended).
  std::optional<terminal::Frame> RequestSnapshot(bool full);
  std::vector<terminal::Row> RequestScrollback(int startLine, int count, int* totalLines);
  // Data entries; they wait while 256 entries are queued. False when the
  // session has no emulator queue.
  bool QueueOutput(std::string data);
  bool QueueResize(int cols, int rows);
  bool HasEmulatorQueue() const;

  // The size last given to the helper and the emulator.
  uint16_t PtyCols() const;
  uint16_t PtyRows() const;
  void SetPtySize(uint16_t cols, uint16_t rows);
  // Run after every size change (size negotiation); set at creation.
  void SetOnResize(std::function<void()> fn);
  std::function<void()> OnResize() const;

  // Waits until the exit handling has finished; false after the time-out.
  bool WaitEnded(std::chrono::milliseconds timeout);
  bool Ended() const;

 private:
  friend class Manager;

  void ReadErrors(int fd);
  void ReadOutput(int fd, OutputFn onData, std::function<void()> onExit);
  void PublishScreenText(std::string text);
  void MarkEnded();

  mutable std::mutex mu_;  // the session lock
  Meta meta_;
  std::unique_ptr<PtyHandle> pty_;  // set once, before the session is registered
  ringbuf::RingBuf ring_;
  std::shared_ptr<terminal::Emulator> emu_;  // guarded by mu_
  std::atomic<bool> alive_{true};
  uint16_t pty_cols_ = 0;  // guarded by mu_
  uint16_t pty_rows_ = 0;
  std::function<void()> on_resize_;       // guarded by mu_
  std::shared_ptr<EmuQueues> emu_q_;      // guarded by mu_; null before the thread and after the end
  std::thread emu_thread_;                // joined by the exit handling
  bool emu_hide_cursor_ = false;          // how every emulator of the session is set up
  std::function<void(const std::string&)> emu_on_title_;
  mutable std::mutex text_mu_;
  std::shared_ptr<const std::string> screen_text_;
  bool ended_ = false;  // guarded by mu_
  std::condition_variable ended_cv_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace session
