// Claude Code's task list: one JSON file per task under
// ~/.claude/tasks/<list id>, read again whenever the agent uses a task tool
// and once more a while after the last such use.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Only these three tool names make TrackChatTasksLocked read the task folder again; every other
// tool event is ignored.
bool IsTaskTool(std::string_view tool) { return tool == "TaskCreate" || tool == "TaskUpdate" || tool == "TaskList"; }

// The id as a decimal number; anything else counts as 0.
int64_t SortKey(std::string_view id) {
  // One leading "+" is dropped, then the whole rest must parse: "12" gives 12 and "+7" gives 7,
  // while "", "+", "a3", "12x" and a value past int64 all give 0.
  if (!id.empty() && id[0] == '+') id.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return 0;
  return v;
}

// Decodes one task file; a member of another type than a string makes the
// whole file unreadable.
std::optional<SessionTask> DecodeTaskFile(std::string_view text) {
  // A member set to null counts as absent; a task without a non-empty id is dropped, and an empty
  // activeForm falls back to the subject.
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* key : {"id", "subject", "activeForm", "status"}) {
    auto it = j->find(key);
    if (it != j->end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  SessionTask t;
  t.ID = base::GetString(*j, "id");
  if (t.ID.empty()) return std::nullopt;
  t.Content = base::GetString(*j, "subject");
  t.ActiveForm = base::GetString(*j, "activeForm");
  if (t.ActiveForm.empty()) t.ActiveForm = t.Content;
  t.Status = base::GetString(*j, "status");
  return t;
}

// Order matters: the same tasks in another order count as a change, so a reorder on disk still
// yields a new snapshot.
bool SameTasks(const std::vector<SessionTask>& a, const std::vector<SessionTask>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Content != b[i].Content || a[i].ActiveForm != b[i].ActiveForm ||
        a[i].Status != b[i].Status)
      return false;
  }
  return true;
}

}  // namespace

// Each byte outside ASCII letters, digits, "_" and "-" becomes "-" and the length stays the same:
// "../x" gives "---x", so the id cannot climb out of the tasks folder.
std::string SanitizeTaskListID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '-';
  }
  return out;
}

std::vector<SessionTask> LoadChatTasksFromDisk(const std::string& listID) {
  std::vector<SessionTask> tasks;
  // With no list id or no home folder the list is empty, which the rescan reports as tasks_reset
  // if tasks were shown before.
  if (listID.empty()) return tasks;
  const std::string home = base::HomeDir();
  if (home.empty()) return tasks;
  const std::filesystem::path dir =
      std::filesystem::path(home) / ".claude" / "tasks" / SanitizeTaskListID(listID);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A folder that is missing or fails partway through the listing yields no tasks at all rather
  // than a partial list.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.' || !base::HasSuffix(name, ".json")) continue;
    auto text = base::ReadFile((dir / name).string());
    if (!text) continue;
    if (auto t = DecodeTaskFile(*text)) tasks.push_back(std::move(*t));
  }
  // Files 10.json and 2.json are read in that name order, then the numeric key puts id 2 before
  // 10; ids that are not numbers all key 0, so they sort ahead of positive ids and keep name order
  // among themselves.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const SessionTask& a, const SessionTask& b) { return SortKey(a.ID) < SortKey(b.ID); });
  return tasks;
}

// Runs with mu_ held and uses the session id as the list id; it returns an encoded event only on a
// change, tasks_reset for an empty list and otherwise a tasks_snapshot carrying the whole list, or
// "" without a session id or change.
std::string Session::RescanChatTasksLocked() {
  if (chat_.sess_id.empty()) return "";
  std::vector<SessionTask> now = LoadChatTasksFromDisk(chat_.sess_id);
  if (SameTasks(now, chat_.tasks)) return "";
  chat_.tasks = now;
  if (now.empty()) return EncodeChatEvent(TypeOnly("tasks_reset"));
  ChatEvent ev = TypeOnly("tasks_snapshot");
  ev.Tasks = std::move(now);
  return EncodeChatEvent(ev);
}

std::string Session::TrackChatTasksLocked(const ChatEvent& ev) {
  if (ev.Type != "tool_start" && ev.Type != "tool_output") return "";
  if (!IsTaskTool(ev.Tool)) return "";
  std::string notice = RescanChatTasksLocked();
  // The delayed re-scan is armed again after each task tool event, so the final read comes a set
  // delay after the last one.
  ArmChatTaskResetRescanLocked();
  return notice;
}

void Session::ArmChatTaskResetRescanLocked() {
  task_timer_.Stop();
  if (chat_.stopping) return;
  // The callbacks hold only a weak pointer and this gen; a run after the session is gone, while it
  // is stopping, or once task_timer_.gen differs does nothing.
  const uint64_t gen = task_timer_.gen;
  std::weak_ptr<Session> weak = weak_from_this();
  task_timer_.timer = clock_->AfterFunc(task_rescan_delay_, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    // The re-scan reads files under the session lock: it runs on a task of
    // the session, never on the clock's own thread.
    s->chat_tasks_.Go([weak, gen] {
      auto s = weak.lock();
      if (!s) return;
      std::string notice;
      {
        std::lock_guard<std::mutex> lock(s->mu_);
        if (s->task_timer_.gen != gen || s->chat_.stopping) return;
        s->task_timer_.timer.reset();
        notice = s->RescanChatTasksLocked();
      }
      // The notice is sent after the session lock is released.
      if (!notice.empty()) s->BroadcastToClients(notice);
    });
  });
}

}  // namespace session
