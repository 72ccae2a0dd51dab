// The history file of a chat session: the agent's raw output lines ("r:")
// and the host's own events ("s:"), one record per line, read again when a
// chat is resumed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/acp.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Reads a file line by line (line feed removed) with the chat line cap: an
// over-long line is skipped and reported. Tracks byte offsets.
class HistoryReader {
 public:
  // The reader only reads fd and never closes it. Its 1 MiB buffer lives inside the object, which
  // is why callers create it with make_unique.
  HistoryReader(int fd, size_t cap) : fd_(fd), cap_(cap) {}
  // Next line; false at the end. *too_long tells a skipped line (returned
  // empty).
  bool Next(std::string* line, bool* too_long, uint64_t* consumed) {
    // Returns false only when a call reads no bytes at all. A final line without a newline is
    // still returned, and the next call returns false. A read error ends reading the same way.
    line->clear();
    *too_long = false;
    *consumed = 0;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return any;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      // After the cap is crossed, the rest of the line is counted but not stored. Example: cap 10
      // and a 25-byte line give too_long set, an empty line and consumed 26, the extra byte being
      // the newline. A line exactly at the cap is kept.
      if (!*too_long) {
        if (line->size() + take > cap_) {
          *too_long = true;
          line->clear();
          line->shrink_to_fit();
        } else {
          line->append(start, take);
        }
      }
      *consumed += take;
      pos_ += take;
      if (nl) {
        ++pos_;
        ++*consumed;
        return true;
      }
    }
  }

 private:
  int fd_;
  size_t cap_;
  char buf_[1 << 20];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// after is the byte offset just past a compact line, including its newline. line is that line's
// 1-based number.
struct Boundary {
  int64_t after = 0;
  int line = 0;
};

// Keeps the last two boundaries and returns the earlier one. Example: compact lines at 5, 12 and
// 30 keep 12 and 30 and return 12's boundary. Over-long lines still count toward the offset and
// line number. A failed rewind or no boundary gives {}, which means a full load.
Boundary ScanForLastCompact(int fd, size_t cap) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  auto reader = std::make_unique<HistoryReader>(fd, cap);
  std::vector<Boundary> last;
  std::string line;
  bool too_long = false;
  uint64_t consumed = 0, offset = 0;
  int count = 0;
  while (reader->Next(&line, &too_long, &consumed)) {
    ++count;
    if (!too_long) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (IsCompactBoundaryLine(line)) {
        last.push_back({static_cast<int64_t>(offset + consumed), count});
        if (last.size() > 2) last.erase(last.begin());
      }
    }
    offset += consumed;
  }
  return last.empty() ? Boundary{} : last.front();
}

// Events that only happen inside a turn: a history whose last event is one
// of them ended while the agent was working.
bool InsideTurn(const std::string& type) {
  return type == "text" || type == "thinking" || type == "text_delta" || type == "tool_delta" ||
         type == "tool_start" || type == "approval_request" || type == "tool_output" || type == "tool_end";
}

}  // namespace

// The payload is searched as a substring. "r:" lines need the compact_boundary subtype and "s:"
// lines the chat_compact type. Any other tag, or a line shorter than three bytes, is false.
bool IsCompactBoundaryLine(std::string_view line) {
  if (line.size() < 3 || line[1] != ':') return false;
  std::string_view payload = line.substr(2);
  if (line[0] == 'r') return payload.find(R"("subtype":"compact_boundary")") != std::string_view::npos;
  if (line[0] == 's') return payload.find(R"("type":"chat_compact")") != std::string_view::npos;
  return false;
}

// With no history path nothing is written. The file is opened per record with O_APPEND and created
// 0600. The loop completes partial writes. Open or write failure is silently dropped.
void Session::PersistTagged(char tag, std::string_view data) {
  if (hist_file_.empty()) return;
  // One write per record: records of several threads never mix in a line.
  std::string rec;
  rec.reserve(data.size() + 3);
  rec.push_back(tag);
  rec.push_back(':');
  rec.append(data);
  rec.push_back('\n');
  int fd = ::open(hist_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < rec.size()) {
    ssize_t n = ::write(fd, rec.data() + off, rec.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Lines are not persisted during loading, because they come from the file itself. The previous
// held line is written first. The new one is only held, and reaches the file at the next flush.
void Session::AppendRawFile(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (chat_.loading) return;
  FlushRawLocked();
  pending_raw_.assign(line);
}

void Session::FlushRawLocked() {
  if (pending_raw_.empty()) return;
  PersistTagged('r', pending_raw_);
  pending_raw_.clear();
}

void Session::FlushRaw() {
  std::lock_guard<std::mutex> lock(mu_);
  FlushRawLocked();
}

// The raw line is written after `between` and HandleAgentLine have run, unless something flushes
// earlier.
void Session::TakeAgentLine(const std::string& tool, std::string_view line, const std::function<void()>& between) {
  AppendRawFile(line);
  if (between) between();
  HandleAgentLine(tool, line);
  FlushRaw();
}

// Sets loading while replaying, so nothing is re-persisted and replay echoes are ignored. Unless
// QUORVANE_CHAT_FULL_LOAD is set non-empty, reading starts after the boundary found by
// ScanForLastCompact, and a chat_compact marker is added. "r:" lines are replayed through
// HandleAgentLine, and "s:" events are decoded and given new sequence numbers. Afterwards running
// state is reset, and done plus ready are added if the history stops mid-turn.
void Session::LoadHistoryFile() {
  if (hist_file_.empty()) return;
  const int fd = ::open(hist_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string tool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.loading = true;
    tool = chat_.tool;
  }
  // The extra two bytes allow for the "r:" or "s:" prefix on top of the line cap.
  const size_t cap = line_cap_.load() + 2;  // tag and separator
  int64_t start = 0;
  Boundary b;
  const char* full = std::getenv("QUORVANE_CHAT_FULL_LOAD");
  if (!(full && *full)) {
    b = ScanForLastCompact(fd, cap);
    if (b.after > 0) {
      // lseek returns the new offset, so any other value means failure and the load falls back to
      // offset 0.
      if (::lseek(fd, b.after, SEEK_SET) != b.after) {
        QV_LOG("session {}: history seek to {} failed ({}) \u2014 falling back to full load", ID, b.after,
               std::strerror(errno));
        ::lseek(fd, 0, SEEK_SET);
      } else {
        start = b.after;
      }
    } else {
      ::lseek(fd, 0, SEEK_SET);
    }
  }
  if (start > 0) {
    base::Json input;
    // skipped_lines is the boundary's line number, which counts the compact line itself.
    input["skipped_lines"] = b.line;
    input["trigger"] = "load_truncated";
    ChatEvent marker = TypeOnly("chat_compact");
    marker.Input = base::MarshalRaw(input);
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string data = AssignSeqLocked(marker);
      chat_.history.push_back({marker.Seq, std::move(data)});
    }
    QV_LOG("session {}: loadHistoryFile resuming from offset {} (skipped {} lines before last compact)", ID,
           start, b.line);
  }

  auto reader = std::make_unique<HistoryReader>(fd, cap);
  std::string line;
  bool too_long = false;
  uint64_t consumed = 0;
  int raw = 0, synth = 0;
  while (reader->Next(&line, &too_long, &consumed)) {
    if (too_long) {
      QV_LOG("session {}: history record of {} bytes skipped (over the limit)", ID, consumed);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != ':') continue;
    const std::string_view payload = std::string_view(line).substr(2);
    if (line[0] == 'r') {
      HandleAgentLine(tool, payload);
      ++raw;
    } else if (line[0] == 's') {
      auto ev = DecodeChatEvent(payload);
      if (!ev) continue;
      // The stored seq is discarded, and the value AssignSeqLocked sets is used instead.
      ev->Seq = 0;
      std::lock_guard<std::mutex> lock(mu_);
      std::string data = AssignSeqLocked(*ev);
      chat_.history.push_back({ev->Seq, std::move(data)});
      // This rebuilds prompts with the same rule as AddPrompt: only an immediate repeat is
      // skipped.
      if (ev->Type == "prompt" && !ev->Text.empty() && (chat_.prompts.empty() || chat_.prompts.back() != ev->Text)) {
        chat_.prompts.push_back(ev->Text);
      }
      ++synth;
    }
  }
  ::close(fd);

  {
    std::lock_guard<std::mutex> lock(mu_);
    // The agent that ran these tool calls is gone; none of them can end.
    chat_.running_tools.clear();
    chat_.running = false;
    chat_.compacting = false;
    std::string last;
    if (!chat_.history.empty()) {
      if (auto ev = DecodeChatEvent(chat_.history.back().Data)) last = ev->Type;
    }
    // An agent turn whose end was read back (ACP prompt replies make no
    // event of their own on load) is finished.
    const bool ended = IsACPTool(tool) && !chat_.history.empty() &&
                       chat_.acp.loaded_turn_end_seq == chat_.history.back().Seq;
    // Example: a history ending in tool_output from a non-ACP tool gets done and ready appended.
    // For an ACP tool whose recorded turn-end seq equals the last event's seq, nothing is added.
    if (InsideTurn(last) && !ended) {
      QV_LOG("session {}: history ends with incomplete turn (last={}), synthesizing done+ready", ID, last);
      chat_.loading = false;
      AppendHistoryLocked(TypeOnly("done"), nullptr);
      AppendHistoryLocked(TypeOnly("ready"), nullptr);
    }
    chat_.loading = false;
  }
  QV_LOG("session {}: loaded history (raw={} synth={}) from {}", ID, raw, synth, hist_file_);
}

}  // namespace session
