// The host-side file operations behind a client's file browser and folder
// picker, and the finder of existing paths in chat text. Plain functions
// without state; any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace session {

// Flag bits of FileEntry::Mode above the nine permission bits.
inline constexpr uint32_t kModeDir = 0x80000000u;
inline constexpr uint32_t kModeSymlink = 0x08000000u;
inline constexpr uint32_t kModeDevice = 0x04000000u;
inline constexpr uint32_t kModeNamedPipe = 0x02000000u;
inline constexpr uint32_t kModeSocket = 0x01000000u;
inline constexpr uint32_t kModeSetuid = 0x00800000u;
inline constexpr uint32_t kModeSetgid = 0x00400000u;
inline constexpr uint32_t kModeCharDevice = 0x00200000u;
inline constexpr uint32_t kModeSticky = 0x00100000u;

struct FileEntry {
  std::string Name;
  int64_t Size = 0;
  int64_t Mtime = 0;
  bool IsDir = false;
  bool IsSymlink = false;
  uint32_t Mode = 0;
};
// {name, size, mtime, isDir, isSymlink, mode}
base::Json ToJson(const FileEntry& e);

struct chatPathHit {
  std::string Text;
  std::string Resolved;
  bool IsDir = false;
  int Line = 0;
};
// {text, resolved, isDir (when true), line (when not 0)}
base::Json ToJson(const chatPathHit& h);

enum class UploadMode : int { kAsk = 0, kOverwrite = 1, kRename = 2 };

struct DeleteStats {
  int64_t Count = 0;
  int64_t TotalBytes = 0;
};

inline constexpr int64_t kMaxReadRange = 4 * 1024 * 1024;

struct DirListing {
  std::string resolved;
  std::vector<FileEntry> entries;
  base::Error err;
};
// Lists a folder; "" and "~" are the home folder, "~/x" below it.
DirListing ListDir(const std::string& path);

// The visible sub-folders of a folder (no links, no dot names), sorted.
base::Result<std::vector<std::string>> Browse(const std::string& dir);

struct FileRange {
  std::string data;
  int64_t size = 0;
  base::Error err;
};
// Reads at most 4 MiB at offset. Only regular files are read: the file is
// opened without blocking, so a FIFO or device never holds the caller.
FileRange ReadFileRange(const std::string& path, int64_t offset, int64_t length);

struct UploadTarget {
  std::string path;
  bool exists = false;
  base::Error err;
};
UploadTarget ResolveUploadPath(const std::string& dst, UploadMode mode);

// Writes body to a ".qv-upload-*" file beside path and renames it over path.
// A replaced file's permission bits carry over; a new file gets 0600.
base::Error WriteFileAtomic(const std::string& path, std::string_view body);

struct DeleteResult {
  DeleteStats stats;
  base::Error err;
};
DeleteResult Delete(const std::string& path, bool recursive, bool dry_run);

std::vector<chatPathHit> ScanChatPaths(const std::string& cwd, std::string_view text);

// Exposed for tests.
std::string ResolvePath(const std::string& path);
std::string PickRenamed(const std::string& dst);
uint32_t ModeWord(unsigned st_mode);

}  // namespace session
