// Chats that carry on after a restart: the manifest of running chat agents
// written at shutdown, and their resumption (with a nudge for the ones that
// were mid-turn) at the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/manager.h"

namespace session {

// Sent only to sessions recorded as busy, once they have settled to idle.
const char kResumeContinuePrompt[] =
    "\u23f0 This session was interrupted by a scheduled reboot of the host (it restarts nightly). Your conversation "
    "and work so far are intact above. If you were in the middle of a task, continue from where you left off and "
    "pick it back up. But if you had already finished and were simply idle or waiting for user input, do NOT start "
    "anything new \u2014 just stay idle and wait, as if this message wasn't sent.";

Manager::~Manager() {
  // Cancelling stop_ first ends the sleeps in WaitReadyThenContinue. A byte on the wake pipe
  // rouses the watcher before its tasks are closed, and the pipe is closed only after
  // watch_tasks_.Close() returns.
  stop_.Cancel();
  model_tasks_.Close();
  if (watch_wake_[1] >= 0) (void)!::write(watch_wake_[1], "x", 1);
  watch_tasks_.Close();
  for (int fd : watch_wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Manager::ResumeManifestPath() const { return base::JoinPath(store_->Dir(), "resume-manifest.json"); }

void Manager::SnapshotResumeManifest() {
  try {
    std::vector<SessionPtr> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, s] : sessions_) live.push_back(s);
    }
    // entries starts null, so with no live chat the manifest is the text "null", which
    // ResumeFromManifest accepts as empty.
    base::Json entries = nullptr;
    for (const auto& s : live) {
      // Only sessions with a live chat process and a known ClaudeUUID are recorded; busy means the
      // agent state was "running".
      if (!s->HasLiveChatProcess()) continue;
      const Meta m = s->GetMeta();
      if (m.ClaudeUUID.empty()) continue;
      base::Json e = base::Json::object();
      e["claudeUuid"] = m.ClaudeUUID;
      if (!m.Name.empty()) e["name"] = m.Name;
      if (!m.CWD.empty()) e["cwd"] = m.CWD;
      e["busy"] = s->AgentState() == "running";
      entries.push_back(std::move(e));
    }
    std::string text;
    if (entries.is_null()) {
      text = "null";
    } else {
      // Members in the order written above.
      std::vector<std::string> parts;
      // Built by hand because dumping the JSON object would emit its members sorted by name.
      for (const auto& e : entries) {
        std::string one = "{\"claudeUuid\":" + base::Marshal(e["claudeUuid"]);
        if (e.contains("name")) one += ",\"name\":" + base::Marshal(e["name"]);
        if (e.contains("cwd")) one += ",\"cwd\":" + base::Marshal(e["cwd"]);
        one += std::string(",\"busy\":") + (e["busy"].get<bool>() ? "true" : "false") + "}";
        parts.push_back(std::move(one));
      }
      text = "[" + base::Join(parts, ",") + "]";
    }
    const std::string path = ResumeManifestPath();
    // A temporary of our own (0600, never a file someone placed there), then
    // moved over the manifest.
    std::string tmpl = path + ".tmp.XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file exclusively. The loop retries interrupted
    // writes and treats a zero or failed write as an error.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      QV_LOG("resume-manifest: write failed: {}", std::strerror(errno));
      return;
    }
    ::fchmod(fd, 0600);
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // errno is saved before close can overwrite it, so the logged reason is the write's.
    const int werr = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      QV_LOG("resume-manifest: write failed: {}", std::strerror(werr));
      ::unlink(tmpl.c_str());
      return;
    }
    // rename replaces the manifest in one step, so a reader sees the old file or the new one,
    // never a partial write. On failure the temporary is removed.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
      QV_LOG("resume-manifest: rename failed: {}", std::strerror(errno));
      ::unlink(tmpl.c_str());
      return;
    }
    QV_LOG("resume-manifest: snapshotted {} live session(s)", entries.is_null() ? 0 : entries.size());
  } catch (const std::exception& e) {
    QV_LOG("resume-manifest: snapshot panic recovered: {}", e.what());
  }
}

void Manager::ResumeFromManifest() {
  try {
    const std::string path = ResumeManifestPath();
    auto text = base::ReadFile(path);
    if (!text) return;
    ::unlink(path.c_str());
    auto j = base::ParseJSON(*text);
    if (!j || !(j->is_array() || j->is_null())) {
      QV_LOG("resume-manifest: parse failed (ignoring): {}",
             j ? std::string("json: cannot unmarshal into a list of entries") : j.error().message());
      return;
    }
    if (j->is_null() || j->empty()) return;
    // Any entry that is not an object rejects the whole manifest before any session is created.
    for (const auto& e : *j) {
      if (!e.is_object()) {
        QV_LOG("resume-manifest: parse failed (ignoring): json: cannot unmarshal into an entry");
        return;
      }
    }
    QV_LOG("resume-manifest: resuming {} session(s) from last shutdown", j->size());
    for (const auto& e : *j) {
      const std::string key = base::GetString(e, "claudeUuid");
      // Entries without a uuid are skipped; a failed Create is logged and the rest still go ahead.
      if (key.empty()) continue;
      const bool busy = base::GetBool(e, "busy");
      CreateOpts o;
      o.Type = kTypeChat;
      o.Resume = key;
      o.Name = base::GetString(e, "name");
      o.CWD = base::GetString(e, "cwd");
      auto s = Create(o);
      if (!s) {
        QV_LOG("resume-manifest: resume {} failed: {}", base::SafeText(key), s.error().message());
        continue;
      }
      QV_LOG("resume-manifest: resumed session {} (uuid={} busy={})", (*s)->ID, base::SafeText(key), busy);
      if (!busy) continue;
      // The follow-up task holds only a weak pointer, so a session closed meanwhile is not kept
      // alive and the task just returns.
      std::weak_ptr<Session> weak = *s;
      model_tasks_.Go([this, weak] { WaitReadyThenContinue(weak); });
    }
  } catch (const std::exception& e) {
    QV_LOG("resume-manifest: resume panic recovered: {}", e.what());
  }
}

void Manager::WaitReadyThenContinue(std::weak_ptr<Session> weak) {
  uint16_t id = 0;
  try {
    const base::TimePoint deadline = clock_.Now() + resume_wait_.deadline;
    bool came_up = false;
    while (clock_.Now() < deadline) {
      auto s = weak.lock();
      if (!s) return;
      id = s->ID;
      const std::string st = s->AgentState();
      // Empty or "off" means the agent has not started; any other state except idle counts as
      // having come up. A false SleepFor means stop_ was cancelled.
      if (st.empty() || st == "off") {
        s.reset();
        if (!clock_.SleepFor(resume_wait_.poll, &stop_)) return;
        continue;
      }
      if (st != "idle") {
        came_up = true;
        s.reset();
        if (!clock_.SleepFor(resume_wait_.poll, &stop_)) return;
        continue;
      }
      // The strong reference is dropped before each sleep, and idle must still hold after the
      // settle interval. For example, off, running, idle and then idle again after settling sends
      // the nudge, while idle then running goes back to polling.
      s.reset();
      if (!clock_.SleepFor(resume_wait_.settle, &stop_)) return;
      s = weak.lock();
      if (!s) return;
      if (s->AgentState() != "idle") {
        came_up = true;
        continue;
      }
      // The host's own submission: its clock follows the shared line's, so a
      // client's next submission is still accepted.
      s->SubmitHostPrompt(kResumeContinuePrompt, ChatBroadcast(s));
      QV_LOG("resume-manifest: nudged busy session {} to continue after reboot", s->ID);
      return;
    }
    if (came_up) {
      QV_LOG("resume-manifest: session {} never settled to idle; not nudging", id);
    } else {
      QV_LOG("resume-manifest: session {} never came up; not nudging", id);
    }
  } catch (const std::exception& e) {
    QV_LOG("resume-manifest: continue panic recovered (session {}): {}", id, e.what());
  }
}

}  // namespace session
