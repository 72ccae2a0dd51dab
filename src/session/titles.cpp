// Names and native ids of agent terminal sessions: the "#rename" line of a
// shell, and the watchers of the files Claude Code, Codex, Gemini CLI and
// Copilot CLI write about their conversations. The host only reads them.
#include "session/titles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/homes.h"
#include "session/manager.h"

namespace session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes read from the end of a transcript when looking for its title (16 KiB).
constexpr size_t kClaudeTail = 16384;
constexpr size_t kTitleBytes = 40;
// Delay before the screen is checked for a #rename line.
constexpr auto kRenameQuiet = 300ms;
// After a change event the transcript is read only once this long has passed without another one.
constexpr auto kClaudeDebounce = 500ms;
// Period of the mtime polling used when inotify cannot be set up.
constexpr auto kClaudePoll = 3s;
// How many one-second checks wait for the transcript file to appear before it is watched.
constexpr int kClaudeFileChecks = 30;
constexpr auto kAgentPoll = 2s;
// A file modified up to 5 s before the session's start still counts as belonging to it.
constexpr auto kRecentSlack = 5s;

// Splits on line feeds and keeps empty pieces: "a\nb" gives "a","b", "a\n" gives "a","" and an
// empty text gives one empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only a line that parses to a JSON object is used; arrays, scalars and broken lines give nullopt.
std::optional<base::Json> ParseLine(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A missing member, or one that is not a string, reads as "", so callers treat both like an absent
// field.
std::string StringField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the nanosecond part of st_mtim, so two writes within the same second still give different
// times to the poller.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names of a folder's entries in name order; nullopt when it cannot be
// listed.
std::optional<std::vector<std::string>> ListNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  // A failed step ends the listing and keeps the names gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A regular file (not a folder) modified no earlier than `start` - 5 s.
bool RecentFile(const std::string& path, std::chrono::system_clock::time_point start,
                std::chrono::system_clock::time_point* mtime) {
  struct stat st {};
  // A missing path or a folder is never recent; mtime is written only when stat succeeds.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  *mtime = ModTime(st);
  return *mtime >= start - kRecentSlack;
}

// The first text of a message's content: a list of {text} or a string.
std::string FirstText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  // Skips parts that are not objects or have no text: [{"type":"image"},{"text":"hi"}] gives "hi".
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    std::string t = StringField(part, "text");
    if (!t.empty()) return t;
  }
  return "";
}

// A user message of a Gemini chat ("role" in the documented form, "type"
// in Gemini CLI 0.61's); the CLI's own session context is not the user's.
std::string GeminiUserText(const base::Json& msg) {
  if (!msg.is_object()) return "";
  if (StringField(msg, "role") != "user" && StringField(msg, "type") != "user") return "";
  auto it = msg.find("content");
  if (it == msg.end()) return "";
  std::string text = FirstText(*it);
  // Leading whitespace is ignored when checking for the context block.
  if (base::HasPrefix(base::TrimSpace(text), "<session_context>")) return "";
  return text;
}

}  // namespace

// A 50-byte first line keeps its first 40 bytes plus "…"; a line of 40 bytes or fewer comes back
// whole, and anything after the first line feed is dropped.
std::string TrimTitle(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  if (t.size() <= kTitleBytes) return std::string(t);
  return std::string(t.substr(0, kTitleBytes)) + "\u2026";
}

std::optional<std::string> FindShellRename(std::string_view screen) {
  auto lines = Lines(screen);
  // Scans from the bottom so the newest #rename on screen wins: "$ #rename build box" gives "build
  // box", while a bare "#rename" loses its space to the trim and does not match.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    const size_t at = line.find("#rename ");
    if (at == std::string_view::npos) continue;
    return std::string(base::TrimSpace(line.substr(at + 8)));
  }
  return std::nullopt;
}

std::string ClaudeProjectFolder(std::string_view cwd) {
  std::string folder;
  folder.reserve(cwd.size());
  // ASCII bytes map one to one: "/home/u" gives "-home-u".
  for (size_t i = 0; i < cwd.size();) {
    const auto c = static_cast<unsigned char>(cwd[i]);
    if (c < 0x80) {
      folder += std::isalnum(c) ? static_cast<char>(c) : '-';
      i++;
      continue;
    }
    // Claude Code counts UTF-16 units: one "-" per character, two for one
    // beyond the basic plane; a byte that starts no character is one.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence counts as whole only when ValidUTF8 returns it unchanged.
    const bool whole = len > 1 && i + len <= cwd.size() &&
                       base::ValidUTF8(std::string(cwd.substr(i, len))) == cwd.substr(i, len);
    folder += whole && len == 4 ? "--" : "-";
    i += whole ? len : 1;
  }
  return folder;
}

std::string ClaudeTranscriptPath(const std::string& cwd, const std::string& key) {
  const std::string home = base::HomeDir();
  if (home.empty() || key.empty()) return "";
  return home + "/.claude/projects/" + ClaudeProjectFolder(cwd) + "/" + key + ".jsonl";
}

bool ClaudeConversationStored(const std::string& key) {
  const std::string home = base::HomeDir();
  // Keys with "/" or a leading "." are refused, so the joined path stays a file name inside each
  // project folder.
  if (home.empty() || key.empty() || key.find('/') != std::string::npos || key[0] == '.') return false;
  // Claude names the project folder after the working folder with every
  // character but letters and digits as "-": look in each one.
  std::error_code ec;
  fs::directory_iterator it(home + "/.claude/projects", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string() + "/" + key + ".jsonl";
    // O_NOFOLLOW makes a transcript that is a symbolic link fail to open, and it is passed over
    // like a missing one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The queue entries come first; the user's message follows at once. A
    // key can only match outside a string, where quotes are not escaped.
    static constexpr std::string_view kUser = R"("type":"user")";
    std::string buf;
    char chunk[65536];
    bool found = false;
    // Reads at most 64 MiB per file in 64 KiB chunks; between chunks only the last kUser.size()
    // bytes are kept, enough to catch a match split across two reads.
    for (size_t total = 0; !found && total < (64u << 20);) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      buf.append(chunk, static_cast<size_t>(n));
      found = buf.find(kUser) != std::string::npos;
      if (buf.size() > kUser.size()) buf.erase(0, buf.size() - kUser.size());
    }
    ::close(fd);
    // The first project folder whose transcript holds a user record answers; folders whose file
    // lacks one are passed over.
    if (found) return true;
  }
  return false;
}

std::string ReadClaudeTitle(const std::string& cwd, const std::string& key) {
  const std::string path = ClaudeTranscriptPath(cwd, key);
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  const off_t size = st.st_size;
  // A 20000-byte file is read from byte 3616 onward (20000 - 16384); a file of 16 KiB or less is
  // read whole.
  const off_t from = size > static_cast<off_t>(kClaudeTail) ? size - static_cast<off_t>(kClaudeTail) : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  // A short read only shrinks the tail; only a failed read gives "".
  if (n < 0) return "";
  tail.resize(static_cast<size_t>(n));

  std::string slug;
  auto lines = Lines(tail);
  // The tail may start mid-line, and that fragment fails to parse and is skipped. Walking upward,
  // the first custom-title record returns at once, while the first slug found is kept in case no
  // custom title appears further up.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (line.empty()) continue;
    // The substring test spares a JSON parse for lines that cannot match.
    if (line.find("custom-title") != std::string_view::npos) {
      if (auto j = ParseLine(line)) {
        std::string title = StringField(*j, "customTitle");
        if (StringField(*j, "type") == "custom-title" && !title.empty()) return title;
      }
    }
    if (slug.empty() && line.find("\"slug\"") != std::string_view::npos) {
      if (auto j = ParseLine(line)) slug = StringField(*j, "slug");
    }
  }
  return slug;
}

std::string FindCodexSessionFile(const std::string& sessions_dir, std::chrono::system_clock::time_point start) {
  // The day folder is year/month/day, zero-padded, from the local calendar date of start.
  const time_t t = std::chrono::system_clock::to_time_t(start);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return "";
  char day[32];
  std::snprintf(day, sizeof day, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const std::string dir = base::JoinPath(sessions_dir, day);
  auto names = ListNames(dir);
  if (!names) return "";
  // Names come sorted, so the first recent match in name order wins, not the newest.
  for (const auto& name : *names) {
    if (!base::HasPrefix(name, "rollout-") || !base::HasSuffix(name, ".jsonl")) continue;
    std::chrono::system_clock::time_point mtime;
    if (!RecentFile(base::JoinPath(dir, name), start, &mtime)) continue;
    // Drops ".jsonl" (6 bytes) and takes the last 36 characters as the id; a dash at offsets 8 and
    // 13 is the only shape check.
    const std::string stem = name.substr(0, name.size() - 6);
    if (stem.size() < 36) continue;
    const std::string id = stem.substr(stem.size() - 36);
    if (id[8] != '-' || id[13] != '-') continue;
    return id;
  }
  return "";
}

// Every line is read: a later record for the same id with a non-empty thread_name replaces an
// earlier one, so the last rename wins.
std::string ReadCodexThreadName(const std::string& index_path, const std::string& id) {
  auto text = base::ReadFile(index_path);
  if (!text.ok()) return "";
  std::string name;
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto j = ParseLine(line);
    if (!j || StringField(*j, "id") != id) continue;
    std::string n = StringField(*j, "thread_name");
    if (!n.empty()) name = n;
  }
  return name;
}

std::string FindGeminiChatFile(const std::string& chats_dir, std::chrono::system_clock::time_point start) {
  auto names = ListNames(chats_dir);
  if (!names) return "";
  std::string best;
  std::chrono::system_clock::time_point best_time;
  for (const auto& name : *names) {
    if (!base::HasPrefix(name, "session-")) continue;
    if (!base::HasSuffix(name, ".json") && !base::HasSuffix(name, ".jsonl")) continue;
    std::chrono::system_clock::time_point mtime;
    if (!RecentFile(base::JoinPath(chats_dir, name), start, &mtime)) continue;
    // Strict ">" keeps the first name in sorted order among files with equal times.
    if (best.empty() || mtime > best_time) {
      best = name;
      best_time = mtime;
    }
  }
  return best.empty() ? "" : base::JoinPath(chats_dir, best);
}

std::optional<GeminiChat> ReadGeminiChat(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  GeminiChat chat;
  auto take_user = [&](const base::Json& msg) {
    if (chat.first_user_text.empty()) chat.first_user_text = GeminiUserText(msg);
  };
  // Any path not ending in ".jsonl" is parsed as one JSON object: its sessionId and the first user
  // text in its messages array.
  if (!base::HasSuffix(path, ".jsonl")) {
    auto j = ParseLine(*text);
    if (!j) return std::nullopt;
    chat.session_id = StringField(*j, "sessionId");
    if (auto it = j->find("messages"); it != j->end() && it->is_array()) {
      for (const auto& m : *it) take_user(m);
    }
    return chat;
  }
  // One record a line: the session's own fields on the first, then the
  // messages, and "$set" records that may replace the message list.
  bool first = true;
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto j = ParseLine(line);
    if (!j) {
      // A first line that does not parse rejects the file; later broken lines, such as one still
      // being written, are skipped.
      if (first) return std::nullopt;
      continue;
    }
    if (first) chat.session_id = StringField(*j, "sessionId");
    first = false;
    // Each record is tried as a message itself and through its "$set" messages; take_user keeps
    // only the first non-empty user text it meets.
    take_user(*j);
    if (auto set = j->find("$set"); set != j->end() && set->is_object()) {
      if (auto it = set->find("messages"); it != set->end() && it->is_array()) {
        for (const auto& m : *it) take_user(m);
      }
    }
  }
  // A file with no non-blank line gives nullopt.
  if (first) return std::nullopt;
  return chat;
}

std::optional<std::string> ReadCopilotFirstPrompt(const std::string& events_path) {
  auto text = base::ReadFile(events_path);
  if (!text.ok()) return std::nullopt;
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto j = ParseLine(line);
    if (!j || StringField(*j, "type") != "user.message") continue;
    auto data = j->find("data");
    if (data == j->end() || !data->is_object()) continue;
    std::string content = StringField(*data, "content");
    if (!content.empty()) return content;
  }
  // Readable but with no user message holding content: "" makes the watcher keep polling.
  return std::string();
}

// ---- the manager's side ----

void Manager::SetAgentTitle(const SessionPtr& s, const std::string& name) {
  // The name is stored in the metadata, the session recorded, then OnTitle is told if one is set.
  s->UpdateMeta([&](Meta& m) { m.Name = name; });
  RecordSession(s);
  if (OnTitle) OnTitle(s, name);
}

void Manager::DetectShellRename(const SessionPtr& s) {
  // Only sessions with an emulator have a screen to scan, and kTypeClaude sessions take their name
  // from the transcript watcher instead.
  if (!s->Emulator()) return;
  if (s->GetMeta().Type == kTypeClaude) return;
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  std::lock_guard<std::mutex> lock(s->mu_);
  // The callback holds the manager weakly, so a check after the manager is gone does nothing.
  ArmLocked(s, &Session::rename_timer_, kRenameQuiet, nullptr, [weak_mgr](const SessionPtr& sp) {
    if (auto mgr = weak_mgr.lock()) mgr->CheckShellRename(sp);
  });
}

void Manager::CheckShellRename(const SessionPtr& s) {
  const std::string screen = s->ScreenText();
  if (screen.empty()) return;
  auto name = FindShellRename(screen);
  // An unchanged name is ignored, so the same #rename left on screen is not applied again on every
  // check.
  if (!name || *name == s->GetMeta().Name) return;
  QV_LOG("session[{}]: shell renamed to {}", s->ID, base::Quote(*name));
  SetAgentTitle(s, *name);
}

std::shared_ptr<base::Timer> Manager::WatchEvery(const SessionPtr& s, base::Duration period,
                                                 std::function<bool(const SessionPtr&)> tick) {
  // The tick reaches its own timer through a weak pointer filled in after creation, so it can stop
  // itself without its closure keeping the timer alive.
  auto self = std::make_shared<std::weak_ptr<base::Timer>>();
  std::weak_ptr<Session> weak = s;
  auto t = base::Every(clock_, period, [weak, self, tick = std::move(tick)] {
    auto sp = weak.lock();
    // The timer keeps running only while the session exists, is alive and tick returns true;
    // anything else stops it.
    if (sp && sp->Alive() && tick(sp)) return;
    if (auto me = self->lock()) me->Stop();
  });
  *self = t;
  std::lock_guard<std::mutex> lock(s->mu_);
  s->watch_timers_.push_back(t);
  return t;
}

void Manager::StartTitleWatcher(const SessionPtr& s) {
  const Meta m = s->GetMeta();
  const std::string home = base::HomeDir();
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  if (m.Type == kTypeClaude) {
    if (home.empty() || m.ClaudeUUID.empty()) return;
    std::weak_ptr<Session> weak = s;
    // The transcript watcher loops on poll and blocks, so it runs as its own task rather than on a
    // timer.
    watch_tasks_.Go("claude-title", [this, weak] { WatchClaudeTitle(weak); });
  } else if (m.Type == kTypeCodex) {
    if (home.empty() || m.ClaudeUUID.empty()) return;
    struct State {
      std::chrono::system_clock::time_point start;
      int64_t last_size = 0;
    };
    auto st = std::make_shared<State>();
    st->start = clock_.WallNow();
    const std::string sessions = home + "/.codex/sessions";
    const std::string index = home + "/.codex/session_index.jsonl";
    WatchEvery(s, kAgentPoll, [weak_mgr, st, sessions, index](const SessionPtr& sp) {
      auto mgr = weak_mgr.lock();
      if (!mgr) return false;
      Meta cur = sp->GetMeta();
      // First phase: until a rollout file from this start yields the native id, each tick looks
      // for it; the id is recorded and the index is checked from the next tick on.
      if (cur.NativeID.empty()) {
        std::string id = FindCodexSessionFile(sessions, st->start);
        if (id.empty()) return true;
        sp->UpdateMeta([&](Meta& x) { x.NativeID = id; });
        mgr->RecordSession(sp);
        QV_LOG("session[{}]: codex native ID captured: {}", sp->ID, id);
        return true;
      }
      struct stat fst {};
      // Second phase: the index is read only when its size changes, and the first size seen is
      // only a baseline; at 1200 bytes on the first look nothing is read, and a name is looked up
      // once it grows, say to 1350.
      if (::stat(index.c_str(), &fst) != 0 || fst.st_size == st->last_size) return true;
      const bool baseline = st->last_size == 0;
      st->last_size = fst.st_size;
      if (baseline) return true;
      std::string name = ReadCodexThreadName(index, cur.NativeID);
      if (name.empty() || name == cur.Name) return true;
      QV_LOG("session[{}]: codex renamed to {}", sp->ID, base::Quote(name));
      mgr->SetAgentTitle(sp, name);
      return true;
    });
  } else if (m.Type == kTypeGemini) {
    if (home.empty()) return;
    const std::string chats = home + "/.gemini/tmp/" + GeminiProjectSlug(m.CWD) + "/chats";
    const auto start = clock_.WallNow();
    WatchEvery(s, kAgentPoll, [weak_mgr, chats, start](const SessionPtr& sp) {
      auto mgr = weak_mgr.lock();
      if (!mgr) return false;
      Meta cur = sp->GetMeta();
      // The watcher stops once both the native id and a name are set; until then each tick reads
      // the newest chat file of this start.
      if (!cur.NativeID.empty() && !cur.Name.empty()) return false;
      const std::string path = FindGeminiChatFile(chats, start);
      if (path.empty()) return true;
      auto chat = ReadGeminiChat(path);
      if (!chat) return true;
      if (!chat->session_id.empty() && cur.NativeID.empty()) {
        sp->UpdateMeta([&](Meta& x) { x.NativeID = chat->session_id; });
        QV_LOG("session[{}]: gemini session id captured: {}", sp->ID, chat->session_id);
        mgr->RecordSession(sp);
      }
      // The title is seeded from the first user text as cut by TrimTitle.
      if (chat->first_user_text.empty()) return true;
      const std::string title = TrimTitle(chat->first_user_text);
      if (!title.empty() && title != cur.Name) {
        QV_LOG("session[{}]: gemini title seeded: {}", sp->ID, base::Quote(title));
        mgr->SetAgentTitle(sp, title);
      }
      return true;
    });
  } else if (m.Type == kTypeCopilot) {
    if (m.ClaudeUUID.empty()) return;
    const std::string events = CopilotHomeDir(m.ClaudeUUID) + "/session-state/" + m.ClaudeUUID + "/events.jsonl";
    WatchEvery(s, kAgentPoll, [weak_mgr, events](const SessionPtr& sp) {
      auto mgr = weak_mgr.lock();
      if (!mgr) return false;
      auto prompt = ReadCopilotFirstPrompt(events);
      if (!prompt || prompt->empty()) return true;
      const std::string title = TrimTitle(*prompt);
      if (!title.empty() && title != sp->GetMeta().Name) {
        QV_LOG("session[{}]: copilot title seeded: {}", sp->ID, base::Quote(title));
        mgr->SetAgentTitle(sp, title);
      }
      // The timer stops after the first prompt is seen, whether or not the title changed; until
      // then it keeps polling.
      return false;
    });
  }
}

void Manager::WatchClaudeTitle(std::weak_ptr<Session> weak) {
  uint16_t id = 0;
  std::string path, cwd, key, name;
  {
    auto s = weak.lock();
    if (!s) return;
    const Meta m = s->GetMeta();
    id = s->ID;
    cwd = m.CWD;
    key = m.ClaudeUUID;
    path = ClaudeTranscriptPath(cwd, key);
  }
  if (path.empty()) return;
  // Waits up to 30 one-second checks for the transcript, ending early if the session ends or stop_
  // is cancelled; if it is still missing, inotify_add_watch below fails and the watcher ends.
  for (int i = 0; i < kClaudeFileChecks; ++i) {
    if (base::FileExists(path)) break;
    {
      auto s = weak.lock();
      if (!s || !s->Alive()) return;
    }
    if (!clock_.SleepFor(1s, &stop_)) return;
  }

  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    // Without inotify the transcript's mtime is polled every kClaudePoll instead.
    QV_LOG("watchClaudeTitle[{}]: inotify_init: {}, falling back to polling", id, std::strerror(errno));
    WatchClaudeTitlePoll(weak, path);
    return;
  }
  const int wd = ::inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  if (wd < 0) {
    QV_LOG("watchClaudeTitle[{}]: inotify_add_watch {}: {}", id, path, std::strerror(errno));
    ::close(fd);
    return;
  }

  // The last title applied and the debounce timer, shared with the timer's
  // runs.
  struct State {
    std::mutex mu;
    std::string last;
    TimerSlot debounce;
  };
  auto st = std::make_shared<State>();
  // Seeding last with the current name keeps the first event from applying that same name again.
  if (auto s = weak.lock()) st->last = s->GetMeta().Name;
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  // Runs from the clock 500 ms after an event; a gen that no longer matches means a newer event
  // armed the timer again, so this run does nothing. The file is read outside st->mu and the title
  // applied only if non-empty and unlike the last one.
  auto apply = [weak_mgr, weak, st, cwd, key](uint64_t gen) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->debounce.gen != gen) return;
      st->debounce.timer.reset();
    }
    auto mgr = weak_mgr.lock();
    auto sp = weak.lock();
    if (!mgr || !sp) return;
    const std::string title = ReadClaudeTitle(cwd, key);
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (title.empty() || title == st->last) return;
      st->last = title;
    }
    QV_LOG("session[{}]: claude title changed to {}", sp->ID, base::Quote(title));
    mgr->SetAgentTitle(sp, title);
  };

  while (!stop_.Cancelled()) {
    {
      auto s = weak.lock();
      if (!s || !s->Alive()) break;
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {watch_wake_[0], POLLIN, 0}};
    // The 2 s timeout makes the loop recheck stop_ and the session's liveness at least that often
    // without any file events; the wake pipe is polled only when it is open.
    const int n = ::poll(fds, watch_wake_[0] >= 0 ? 2 : 1, 2000);
    if (n < 0) {
      if (errno == EINTR) continue;
      QV_LOG("watchClaudeTitle[{}]: poll: {}", id, std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    // Checked before the inotify events, so a shutdown wins over a pending change.
    if (fds[1].revents) break;  // the manager goes
    if (fds[0].revents & POLLIN) {
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(st->mu);
      st->debounce.Stop();
      // Each event stops the pending timer and arms a new one under a new gen, so a burst of
      // writes yields a single read 500 ms after the last.
      const uint64_t gen = ++st->debounce.gen;
      st->debounce.timer = clock_.AfterFunc(kClaudeDebounce, [apply, gen] { apply(gen); });
    }
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // Cancels any pending title read before the watch is removed.
    st->debounce.Stop();
  }
  ::inotify_rm_watch(fd, wd);
  ::close(fd);
}

void Manager::WatchClaudeTitlePoll(std::weak_ptr<Session> weak, const std::string& path) {
  // last starts empty, so the first successful stat always reads the title; after that only a
  // changed mtime does.
  auto last = std::make_shared<std::optional<std::chrono::system_clock::time_point>>();
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  auto s = weak.lock();
  if (!s) return;
  const Meta m = s->GetMeta();
  const std::string cwd = m.CWD, key = m.ClaudeUUID;
  WatchEvery(s, kClaudePoll, [weak_mgr, last, path, cwd, key](const SessionPtr& sp) {
    auto mgr = weak_mgr.lock();
    if (!mgr) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    const auto mtime = ModTime(st);
    if (*last && **last == mtime) return true;
    *last = mtime;
    const std::string title = ReadClaudeTitle(cwd, key);
    // A title equal to the session's current name, however that name was set, is skipped.
    if (title.empty() || title == sp->GetMeta().Name) return true;
    QV_LOG("session[{}]: claude title changed to {} (poll)", sp->ID, base::Quote(title));
    mgr->SetAgentTitle(sp, title);
    return true;
  });
}

}  // namespace session
