/*
 * Implements the shared part of ScriptedPeer. The command helpers build JSON objects and pass them
 * to the subclass's Command. A subclass's reader feeds event lines through ReadEventLines into
 * Deliver, which runs the OnEvent callback and then stores the event and wakes any Wait. Wait
 * claims stored events under the same mutex, and it stops waiting once the reader has marked the
 * peer exited.
 */
#include "support/scripted_peer.h"

#include <errno.h>
#include <unistd.h>

#include "base/strings.h"

namespace testsupport {

void ScriptedPeer::Answer(const std::string& answerSdp) { Command({{"cmd", "answer"}, {"sdp", answerSdp}}); }

void ScriptedPeer::AddCandidate(const std::string& candidate, const std::string& mid) {
  Command({{"cmd", "candidate"}, {"candidate", candidate}, {"mid", mid}});
}

void ScriptedPeer::SendMessage(const std::string& label, const std::string& bytes, bool binary) {
  // The bytes travel Base64-encoded so binary data survives the JSON line; Data decodes them
  // again.
  Command({{"cmd", "send"}, {"label", label}, {"data", base::Base64Encode(bytes)}, {"binary", binary}});
}

void ScriptedPeer::SetEcho(bool on) { Command({{"cmd", "echo"}, {"on", on}}); }

void ScriptedPeer::Close() { Command({{"cmd", "close"}}); }

std::optional<base::Json> ScriptedPeer::Wait(const std::string& event, const Match& match,
                                             std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<base::Json> found;
  cv_.wait_for(lock, timeout.value_or(default_wait_), [&] {
    for (size_t i = 0; i < events_.size(); i++) {
      // taken_ runs index for index with events_ (Deliver appends to both), so each event is
      // returned by at most one Wait.
      if (taken_[i]) continue;
      const auto& e = events_[i];
      if (!e.contains("event") || e["event"] != event) continue;
      if (match && !match(e)) continue;
      taken_[i] = true;
      found = e;
      return true;
    }
    // An unclaimed match already stored still wins; otherwise, once the reader has ended, Wait
    // returns nullopt at once instead of sleeping out its time-out.
    return exited_;
  });
  return found;
}

std::vector<base::Json> ScriptedPeer::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void ScriptedPeer::OnEvent(std::function<void(const base::Json&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onEvent_ = std::move(fn);
}

std::string ScriptedPeer::Data(const base::Json& event) {
  if (!event.contains("data")) return {};
  auto decoded = base::Base64Decode(event["data"].get<std::string>());
  return decoded ? *decoded : std::string();
}

bool ScriptedPeer::Exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exited_;
}

void ScriptedPeer::Deliver(base::Json event) {
  // The callback is copied and run without holding mu_, so it can call back into this peer without
  // deadlocking.
  std::function<void(const base::Json&)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = onEvent_;
  }
  if (fn) fn(event);
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(event));
  taken_.push_back(false);
  cv_.notify_all();
}

void ScriptedPeer::ReadEventLines(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, n);
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      // A line that fails to parse is dropped; an unfinished last line waits in buffer and is lost
      // if fd ends.
      auto parsed = base::ParseJSON(std::string_view(buffer).substr(0, nl));
      buffer.erase(0, nl + 1);
      if (parsed) Deliver(std::move(*parsed));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

bool ScriptedPeer::WriteCommandLine(int fd, const base::Json& command) {
  std::string line = command.dump() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes are resumed from off; an error other than EINTR, or zero bytes written, means
    // the peer is gone.
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

}  // namespace testsupport
