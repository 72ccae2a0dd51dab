/*
 * Builds the texts of push notifications: byte-limited cuts, a one-line prompt description, a body
 * whose stash token becomes an emoji and file name, and the short tool summary an agent hook
 * leaves in a per-session file. The stash pattern is compiled once and shared by every call.
 */
#include "notify/text.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/strings.h"

namespace notify {
namespace {

// Compiled once, before any notification is made.
const RE2& StashTokenRE() {
  // Matches "[stash:", exactly 12 lower-case hex digits, a colon, a name of one or more characters
  // other than ']', then ']'; group 1 is the hash, group 2 the name.
  static const RE2 re(R"(\[stash:([a-f0-9]{12}):([^\]]+)\])");
  return re;
}
// Calling the accessor during static initialisation builds the pattern before the first
// notification; the value itself is never read.
[[maybe_unused]] const bool kCompiled = StashTokenRE().ok();

constexpr size_t kToolFileMax = 64 << 10;  // a summary is one short line
constexpr auto kToolFileMaxAge = std::chrono::seconds(30);

}  // namespace

std::string Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // With limit 5, "abcdefgh" keeps its first 2 bytes and gets "...", giving "ab...".
  return std::string(s.substr(0, limit - 3)) + "...";
}

std::string CleanPromptDesc(std::string_view desc) {
  std::string s(desc.substr(0, desc.find('\n')));
  static const std::array<std::string_view, 5> kHints = {"Do you want to proceed?", "Esc to cancel", "Tab to amend",
                                                          "ctrl+e to explain", "\u00B7 "};
  for (auto hint : kHints) {
    for (size_t at = s.find(hint); at != std::string::npos; at = s.find(hint, at)) s.erase(at, hint.size());
  }
  // Fields and Join close the gaps left by removed hints: "Do you want to proceed?  Esc to cancel"
  // ends up empty.
  return Cut(base::Join(base::Fields(s), " "), 120);
}

std::string FileEmoji(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  // The extension keeps its dot and is lowered: "Archive.TAR.GZ" gives ".gz", while ".bashrc"
  // gives ".bashrc", which no row lists.
  std::string ext = dot == std::string_view::npos ? "" : base::ToLower(last.substr(dot));
  if (ext.empty()) return "\U0001F4CE";
  struct Row {
    const char* emoji;
    const char* exts;  // each followed by a space
  };
  static const Row kTable[] = {
      {"\U0001F5BC", ".png .jpg .jpeg .gif .webp .bmp .svg .heic "},
      {"\U0001F4C4", ".pdf "},
      {"\U0001F4CA", ".csv .xls .xlsx .tsv "},
      {"\U0001F3AC", ".mp4 .mov .mkv .webm "},
      {"\U0001F3B5", ".mp3 .wav .ogg .m4a .flac "},
      {"\U0001F5DC", ".zip .tar .gz .bz2 .xz .7z "},
      {"\U0001F4C3", ".md .txt .log "},
      {"\u2699\uFE0F", ".json .yaml .yml .toml .ini .conf "},
      {"\U0001F4DC", ".sh .bash .zsh .py .js .ts .go .rs .c .h .cpp .ps1 "},
  };
  const std::string needle = ext + " ";
  for (const auto& row : kTable) {
    std::string_view exts = row.exts;
    // Every listed extension ends with a space, and so does the needle, so only whole entries
    // match; the check on the byte before rejects a tail such as ".s" inside ".ts ".
    for (size_t at = exts.find(needle); at != std::string_view::npos; at = exts.find(needle, at + 1)) {
      if (at == 0 || exts[at - 1] == ' ') return row.emoji;
    }
  }
  return "\U0001F4CE";
}

StashAttachment ExtractStashAttachment(std::string_view body) {
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece groups[3];  // the token, its hash, its file name
  if (!StashTokenRE().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) return {std::string(body), "", ""};
  const re2::StringPiece &whole = groups[0], &hash = groups[1], &name = groups[2];
  size_t at = static_cast<size_t>(whole.data() - body.data());
  std::string label = FileEmoji(std::string_view(name.data(), name.size())) + " " + std::string(name);
  std::string out = std::string(body.substr(0, at)) + label + std::string(body.substr(at + whole.size()));
  // "see [stash:0123456789ab:plot.png] now" becomes "see", the .png row's emoji and " plot.png
  // now", with hash "0123456789ab"; a body without a token comes back untrimmed.
  return {std::string(base::TrimSpace(out)), std::string(hash), std::string(name)};
}

std::string ToolFilePath(std::string_view session_key) {
  return "/tmp/quorvane-tool-" + std::string(session_key) + ".txt";
}

std::optional<std::string> ReadToolFile(std::string_view session_key, std::chrono::system_clock::time_point now) {
  // The key comes from the session record; one that could leave /tmp is never used.
  if (session_key.empty() || session_key.find('/') != std::string_view::npos) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps opening a FIFO
  // from waiting for a writer; fstat then rejects anything but a regular file.
  int fd = ::open(ToolFilePath(session_key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (usable) {
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    usable = now - mtime < kToolFileMaxAge;
  }
  // The cap is checked before each read, so up to 4095 bytes past 64 KiB can be kept.
  while (usable && text.size() < kToolFileMax) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usable = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!usable) return std::nullopt;
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace notify
