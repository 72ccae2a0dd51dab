// The "import-chat" command: find the transcript, decide its kind, make the
// data folder and hand over to the Claude or Codex import.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/commands.h"
#include "app/import_chat.h"
#include "base/files.h"
#include "base/strings.h"
#include "store/store.h"

namespace app {

namespace {

// A "/" anywhere or a ".jsonl" ending marks a path. Anything else is looked up as an id.
bool IsPathArgument(const std::string& arg) {
  return arg.find('/') != std::string::npos || base::HasSuffix(arg, ".jsonl");
}

// A line that decides the kind: a JSON object (or null) whose `type` and
// `timestamp`, where present, are texts.
bool DecodesAsSniffLine(std::string_view line, base::Json* out) {
  // Lines that fail to parse return false, so the caller skips them instead of deciding the kind
  // from them.
  base::Result<base::Json> doc = base::ParseJSON(line);
  if (!doc.ok()) return false;
  // A JSON null line is treated as an empty object, which later counts as a Claude transcript.
  if (doc->is_null()) {
    *out = base::Json::object();
    return true;
  }
  if (!doc->is_object()) return false;
  // Either key may be missing or null, but any other non-text value rejects the line.
  for (const char* key : {"type", "timestamp"}) {
    auto it = doc->find(key);
    if (it != doc->end() && !it->is_string() && !it->is_null()) return false;
  }
  *out = std::move(*doc);
  return true;
}

}  // namespace

base::Result<int> OpenTranscript(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The "open" tag lets SniffChatKind tell an open failure apart from read errors.
  if (fd < 0) return base::Error(fmt::format("open {}: {}", path, strerror(errno)), "open");
  return fd;
}

base::Error ForEachJSONLLine(const std::string& path, const std::function<bool(std::string_view)>& line) {
  base::Result<int> fd = OpenTranscript(path);
  if (!fd.ok()) return fd.error();
  return ForEachJSONLLine(*fd, path, line);
}

base::Error ForEachJSONLLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& line) {
  std::string buf;
  buf.reserve(kImportLineStart);
  // buf holds data from start on, and bytes before scanned are known to contain no newline, so
  // each search resumes where the last one stopped.
  size_t start = 0;  // first byte of the line being gathered
  size_t scanned = 0;
  bool eof = false;
  base::Error err;
  auto deliver = [&](size_t begin, size_t end) {
    // A CRLF ending loses its "\r", and empty lines are skipped without calling line. Example:
    // "ab\r\n\ncd" delivers "ab" and then, at end of file, "cd".
    if (end > begin && buf[end - 1] == '\r') --end;
    if (end == begin) return true;
    return line(std::string_view(buf).substr(begin, end - begin));
  };
  while (!err) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      // The length limit is checked both when a newline is found and while a line is still
      // growing, so no line at or above kImportLineMax bytes is ever delivered.
      if (nl - start >= kImportLineMax) {
        err = base::Errorf("read {}: line longer than 8 MiB", path);
        break;
      }
      if (!deliver(start, nl)) break;
      // A false return from line stops the walk with no error.
      start = scanned = nl + 1;
      continue;
    }
    scanned = buf.size();
    if (buf.size() - start >= kImportLineMax) {
      err = base::Errorf("read {}: line longer than 8 MiB", path);
      break;
    }
    if (eof) {
      // A last line without a newline is still delivered, but its return value is ignored because
      // reading stops anyway.
      if (start < buf.size()) deliver(start, buf.size());
      break;
    }
    // Drop what was handed out and read the next piece.
    buf.erase(0, start);
    scanned -= start;
    start = 0;
    size_t have = buf.size();
    buf.resize(have + kImportLineStart);
    ssize_t n;
    do {
      // A read interrupted by a signal is retried.
      n = ::read(fd, buf.data() + have, kImportLineStart);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err = base::Errorf("read {}: {}", path, strerror(errno));
      buf.resize(have);
      break;
    }
    buf.resize(have + static_cast<size_t>(n));
    // A zero-length read marks end of file. The next pass then finds no newline and delivers the
    // rest.
    if (n == 0) eof = true;
  }
  ::close(fd);
  return err;
}

std::vector<std::string> WalkMatching(const std::string& root, const std::function<bool(std::string_view)>& match) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Names are sorted before descending, so results come in a fixed order, depth first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = base::JoinPath(root, name);
    struct stat st;
    // lstat means a symlinked directory is not entered. A symlink is matched by its own name like
    // a file.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> below = WalkMatching(path, match);
      found.insert(found.end(), below.begin(), below.end());
    } else if (match(name)) {
      found.push_back(path);
    }
  }
  return found;
}

std::string FindClaudeJSONL(const std::string& root, const std::string& id) {
  std::string want = id + ".jsonl";
  std::vector<std::string> found = WalkMatching(root, [&](std::string_view name) { return name == want; });
  // With several matches, the one visited last in the walk wins.
  return found.empty() ? "" : found.back();
}

base::Result<std::string> FindCodexRollout(const std::string& root, const std::string& id) {
  std::string ending = id + ".jsonl";
  std::vector<std::string> found = WalkMatching(root, [&](std::string_view name) {
    return base::HasPrefix(name, "rollout-") && base::HasSuffix(name, ending);
  });
  // More than one matching rollout is an error rather than a guess.
  if (found.size() > 1) {
    return base::Errorf("several rollouts match {} under ~/.codex/sessions", base::Quote(id));
  }
  return found.empty() ? std::string() : found.front();
}

base::Result<std::string> SniffChatKind(const std::string& path) {
  bool decided = false;
  std::string kind;
  base::Error err = ForEachJSONLLine(path, [&](std::string_view line) {
    base::Json doc;
    // Lines that do not qualify are skipped. The first qualifying line decides the kind and ends
    // the walk.
    if (!DecodesAsSniffLine(line, &doc)) return true;
    decided = true;
    // Only a "session_meta" type together with a payload key means Codex. Every other qualifying
    // line means Claude.
    bool codex = doc.value("type", base::Json()) == "session_meta" && doc.contains("payload");
    kind = codex ? kChatKindCodex : kChatKindClaude;
    return false;
  });
  // Only open failures are reported as such. Any other read error ends up as either the decided
  // kind or "empty jsonl file".
  if (err.Is("open")) return err;
  if (!decided) return base::Error("empty jsonl file");
  return kind;
}

base::Result<ChatTranscript> ResolveChatJSONL(const std::string& arg) {
  if (IsPathArgument(arg)) {
    std::string path = arg;
    // A relative path is joined to the working directory, so the stored path is always absolute.
    if (path.empty() || path[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Errorf("getwd: {}", strerror(errno));
      path = base::JoinPath(cwd, path);
    }
    struct stat st;
    // The stat only checks that the path exists; SniffChatKind then reads it.
    if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat {}: {}", path, strerror(errno));
    base::Result<std::string> kind = SniffChatKind(path);
    if (!kind.ok()) return kind.error();
    return ChatTranscript{path, *kind};
  }
  std::string home = base::HomeDir();
  if (home.empty()) return base::Error("$HOME is not defined");
  // Claude transcripts are searched first, so an id found there never reaches the Codex search.
  std::string claude = FindClaudeJSONL(base::JoinPath(home, ".claude/projects"), arg);
  if (!claude.empty()) return ChatTranscript{claude, kChatKindClaude};
  base::Result<std::string> codex = FindCodexRollout(base::JoinPath(home, ".codex/sessions"), arg);
  if (!codex.ok()) return codex.error();
  if (!codex->empty()) return ChatTranscript{*codex, kChatKindCodex};
  return base::Errorf("no jsonl found for {} under ~/.claude/projects or ~/.codex/sessions", base::Quote(arg));
}

base::Result<std::string> ResolveQuorvaneDataDir() {
  const char* env = std::getenv("QUORVANE_DATA");
  // A non-empty QUORVANE_DATA wins over the home folder.
  if (env != nullptr && *env != '\0') return std::string(env);
  std::string home = base::HomeDir();
  if (home.empty()) return base::Error("$HOME is not defined");
  return base::JoinPath(home, ".quorvane");
}

std::string SummarizeName(std::string_view text, std::string_view fallback_id) {
  std::string_view t = base::TrimSpace(text);
  // Blank text gives "Imported " plus up to the first 8 characters of the id.
  if (t.empty()) return "Imported " + std::string(fallback_id.substr(0, 8));
  std::string_view first = t.substr(0, t.find('\n'));
  // A first line longer than 60 bytes is cut with base::CutUTF8 to 57 and given "...", so an
  // 80-byte line becomes at most 60 bytes.
  if (first.size() > 60) return std::string(base::CutUTF8(first, 57)) + "...";
  return std::string(first);
}

base::Result<HistoryFile> HistoryFile::Create(const std::string& path) {
  // O_EXCL makes creation fail when the file already exists, so an earlier history is never
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, strerror(errno));
  // The umask can only take bits away; make sure nothing else was granted.
  (void)::fchmod(fd, 0600);
  return HistoryFile(path, fd);
}

HistoryFile::HistoryFile(HistoryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), buf_(std::move(other.buf_)) {
  // The moved-from object keeps fd -1, so its destructor closes nothing.
  other.fd_ = -1;
}

// The destructor does not flush, so records still buffered are lost unless Close runs first.
HistoryFile::~HistoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error HistoryFile::Record(char tag, std::string_view payload) {
  buf_.push_back(tag);
  buf_.push_back(':');
  buf_.append(payload);
  buf_.push_back('\n');
  // Records collect in memory as "tag:payload" lines and are written once the buffer reaches
  // kImportLineStart bytes.
  if (buf_.size() >= kImportLineStart) return Flush();
  return {};
}

base::Error HistoryFile::Flush() {
  size_t off = 0;
  while (off < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    // Short writes continue from the offset reached, and interrupted ones are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write {}: {}", path_, strerror(errno));
    off += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

base::Error HistoryFile::Close() {
  // A second Close does nothing and returns no error.
  if (fd_ < 0) return {};
  base::Error err = Flush();
  if (::close(fd_) != 0 && !err) err = base::Errorf("close {}: {}", path_, strerror(errno));
  fd_ = -1;
  return err;
}

void HistoryFile::Remove() {
  // Buffered records are dropped without being written, and then the file is deleted.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

base::Error AddImportedRecord(const std::string& data_dir, const ImportedRecord& rec, bool* existing,
                              std::string* existing_name) {
  *existing = false;
  store::Store st(data_dir);
  return st.UpdateSessions([&](store::SessionTable& table) {
    auto it = table.find(rec.key);
    // An existing key is left as it stands; the caller learns its name through existing_name.
    if (it != table.end()) {
      *existing = true;
      *existing_name = it->second.Name;
      return;
    }
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    store::SessionRecord r;
    r.ID = rec.key;
    r.Type = "chat";
    r.Name = rec.name;
    r.CWD = rec.cwd;
    // The key also fills ClaudeUUID, whatever the chat kind.
    r.ClaudeUUID = rec.key;
    r.NativeID = rec.native_id;
    r.ChatKind = rec.chat_kind;
    r.CreatedAt = now_ms;
    r.Activity = now_ms;
    table[rec.key] = std::move(r);
  });
}

int CmdImportChat(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs("usage: quorvane-host import-chat <uuid-or-jsonl>\n", stderr);
    // A usage error exits with 2, and lookup or folder errors exit with 1.
    return 2;
  }
  base::Result<ChatTranscript> found = ResolveChatJSONL(args[0]);
  if (!found.ok()) {
    std::fprintf(stderr, "import-chat: %s\n", found.error().message().c_str());
    return 1;
  }
  base::Result<std::string> data_dir = ResolveQuorvaneDataDir();
  // The data folder is created with mode 0700 before either import runs.
  base::Error err = data_dir.ok() ? base::MakeDirs(*data_dir, 0700) : data_dir.error();
  if (err) {
    std::fprintf(stderr, "import-chat: %s\n", err.message().c_str());
    return 1;
  }
  // Any kind other than Codex goes to the Claude import.
  if (found->kind == kChatKindCodex) return ImportCodex(found->path, *data_dir);
  return ImportClaude(found->path, *data_dir);
}

}  // namespace app
