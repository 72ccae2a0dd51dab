// A session's emulator thread: the only thread that writes to, resizes and
// snapshots the session's emulator. Everything else reaches it through the
// session's two queues.
#include <exception>

#include "base/log.h"
#include "session/emu_queue.h"
#include "session/manager.h"

namespace session {

// Builds the emulator, replays the saved output ring into it when asked, publishes its screen
// text, then installs the emulator and the queues under the session lock before it starts the
// thread and the reply forwarder.
void Manager::InitSessionEmulator(const SessionPtr& s, bool replay) {
  const Meta meta = s->GetMeta();
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  std::weak_ptr<Session> weak_s = s;
  // The cursor flag and the title callback are stored on the session so that TryReplay can give a
  // replacement emulator the same settings.
  s->emu_hide_cursor_ = meta.Type == kTypeClaude || meta.Type == kTypeChat;
  // The callback holds weak pointers, so it keeps neither the manager nor the session alive, and a
  // title that arrives after either is gone is dropped.
  s->emu_on_title_ = [weak_mgr, weak_s](const std::string& title) {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (mgr && sp && mgr->OnTitle) mgr->OnTitle(sp, title);
  };
  auto emu = std::make_shared<terminal::Emulator>(default_cols_, default_rows_);
  emu->HideCursor = s->emu_hide_cursor_;
  emu->OnTitle = s->emu_on_title_;
  if (replay && s->Ring().Len() > 0) {
    emu->WriteRaw(s->Ring().Bytes());
    // Queries inside the old output are not answered to the new program.
    emu->DiscardReplies();
  }
  s->PublishScreenText(emu->ScreenTextRaw());
  auto q = std::make_shared<EmuQueues>();
  {
    // Both are set under mu_ because other threads reach them through the session.
    std::lock_guard<std::mutex> lock(s->mu_);
    s->emu_ = emu;
    s->emu_q_ = q;
  }
  Session* raw = s.get();
  // The thread holds a raw session pointer, so StopSessionEmulator has to close the queues and
  // join it before the session is destroyed.
  s->emu_thread_ = base::Thread("emulator", [raw, q] { RunEmulatorThread(raw, q); });
  // Forwarding starts after DiscardReplies, so only answers to new output reach the program.
  DrainEmuResponses(s, emu);
}

void Manager::StopSessionEmulator(const SessionPtr& s) {
  std::shared_ptr<EmuQueues> q;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    q = std::move(s->emu_q_);
    s->emu_q_.reset();
  }
  // Close wakes the thread blocked in Next and finishes any waiting request with nothing, so the
  // Join below returns.
  if (q) q->Close();
  s->emu_thread_.Join();
  std::shared_ptr<terminal::Emulator> emu;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    // The emulator is closed only after the join, since until then the thread may still write to
    // it.
    emu = std::move(s->emu_);
    s->emu_.reset();
  }
  if (emu) emu->Close();  // also ends its reply forwarder
}

void Manager::ApplyOutput(Session* s, const std::string& data) {
  auto emu = s->Emulator();
  if (!emu) return;
  emu->WriteRaw(data);
  // Screen text is published again after every write, so it always follows the last output
  // applied.
  s->PublishScreenText(emu->ScreenTextRaw());
}

void Manager::RunEmulatorThread(Session* s, std::shared_ptr<EmuQueues> q) {
  std::vector<EmuMsg> caught_up;
  for (;;) {
    caught_up.clear();
    // Next returns requests ahead of data and hands back, in caught_up, the data queued before the
    // request; nullopt means the queues are closed.
    std::optional<EmuMsg> m = q->Next(&caught_up);
    if (!m) return;
    try {
      if (m->kind == EmuMsg::kOutput) {
        ApplyOutput(s, m->data);
        continue;
      }
      if (m->kind == EmuMsg::kResize) {
        ReplayResize(s, m->cols, m->rows);
        continue;
      }
      // A request: first everything already queued, then one resize for all.
      std::optional<std::pair<int, int>> resize;
      // Applying the backlog first makes a frame or scrollback answer reflect all output sent
      // before the request; only the last resize with a positive width is kept and applied once
      // after all output, so resizes to 100x30 and then 120x40 give a single resize to 120x40.
      for (const auto& d : caught_up) {
        if (d.kind == EmuMsg::kResize) {
          if (d.cols > 0) resize = std::make_pair(d.cols, d.rows);
        } else {
          ApplyOutput(s, d.data);
        }
      }
      if (resize) ReplayResize(s, resize->first, resize->second);
      auto emu = s->Emulator();
      if (emu && m->kind == EmuMsg::kScroll) {
        int total = emu->ScrollbackLenRaw();
        m->reply->total_lines = total;
        // A start at or past the end returns no rows but still reports the total; count is cut at
        // the end, so total 50, start 40 and count 20 read 10 rows.
        if (m->start_line < total) {
          int count = std::min(m->count, total - m->start_line);
          m->reply->rows = emu->ScrollbackRangeRaw(m->start_line, count);
        }
      } else if (emu && m->encoded) {
        m->reply->frame_bytes = emu->EncodedSnapshotRaw();
      } else if (emu) {
        m->reply->frame = m->full ? emu->FullSnapshotRaw() : emu->SnapshotRaw();
      }
      // Finish runs for each request taken, even without an emulator (the answer is then empty),
      // so the sender's Wait returns.
      m->reply->Finish();
    } catch (const std::exception& e) {
      // An exception ends only this entry: the waiting sender is released and the loop goes on
      // serving the queue.
      QV_LOG("PANIC in emulator thread for session {}: {}", s->ID, e.what());
      if (m->reply) m->reply->Finish();
    }
  }
}

void Manager::ReplayResize(Session* s, int cols, int rows) {
  // Sizes are clamped first, so sizes that are equal after clamping change nothing.
  cols = terminal::ClampCols(cols);
  rows = terminal::ClampRows(rows);
  auto emu = s->Emulator();
  if (!emu) return;
  const int old_cols = emu->Cols(), old_rows = emu->Rows();
  if (old_cols == cols && old_rows == rows) return;
  // A change of height alone is a plain resize; a change of width builds a new emulator of the new
  // size by replaying the saved output.
  if (old_cols == cols) {
    emu->ResizeRaw(cols, rows);
    s->PublishScreenText(emu->ScreenTextRaw());
    QV_LOG("session {}: resize rows {}x{} \u2192 {}x{}", s->ID, old_cols, old_rows, cols, rows);
    return;
  }
  const std::string data = s->Ring().Bytes();
  auto fresh = TryReplay(s, cols, rows, data);
  if (!fresh) {
    QV_LOG("session {}: replay failed, falling back to simple resize", s->ID);
    emu->ResizeRaw(cols, rows);
    s->PublishScreenText(emu->ScreenTextRaw());
    return;
  }
  // The old emulator's reflow state is copied into the new one before the swap, and the old one is
  // closed afterwards, which also ends its reply forwarder.
  fresh->InheritReflowState(*emu);
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    s->emu_ = fresh;
  }
  emu->Close();
  s->PublishScreenText(fresh->ScreenTextRaw());
  QV_LOG("session {}: resize replay {}x{} \u2192 {}x{} ({} bytes)", s->ID, old_cols, old_rows, cols, rows,
         data.size());
}

// Returns nullptr on any exception and closes a half-built emulator, so its forwarder does not
// linger.
std::shared_ptr<terminal::Emulator> Manager::TryReplay(Session* s, int cols, int rows, const std::string& data) {
  std::shared_ptr<terminal::Emulator> fresh;
  try {
    fresh = std::make_shared<terminal::Emulator>(cols, rows);
    fresh->HideCursor = s->emu_hide_cursor_;
    fresh->OnTitle = s->emu_on_title_;
    if (!data.empty()) fresh->WriteRaw(data);
    // Answers to the queries of the replayed output never reach the program;
    // the forwarder starts once they are dropped.
    fresh->DiscardReplies();
    DrainEmuResponses(s->weak_from_this(), fresh);
    return fresh;
  } catch (const std::exception& e) {
    QV_LOG("session {}: replay panic: {}", s->ID, e.what());
    if (fresh) fresh->Close();
    return nullptr;
  }
}

// Copies the emulator's query answers to the PTY in reads of up to 4096 bytes until Read yields
// nothing, which happens once the emulator is closed; the weak pointer keeps the session from
// being held alive, and answers that arrive after it is gone are dropped.
void Manager::DrainEmuResponses(std::weak_ptr<Session> s, std::shared_ptr<terminal::Emulator> emu) {
  auto owner = s.lock();
  // When the session is already gone, no forwarder is started.
  if (!owner) return;
  owner->reply_readers_.Go([s = std::move(s), emu = std::move(emu)] {
    while (auto reply = emu->Read(4096)) {
      if (reply->empty()) continue;
      if (auto sp = s.lock()) (void)sp->WritePTY(*reply);
    }
  });
}

}  // namespace session
