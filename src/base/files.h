// Whole-file writes and reads. A file is replaced by writing a uniquely named
// temporary file beside it, syncing it and renaming it into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes data to path atomically with the given mode (the folder must exist).
// The temporary file is ".<name>.tmp-XXXXXX" beside path, or temp_prefix
// followed by six random characters when one is given.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix = {});
// Reads a whole file. A missing file is an error of kind "notexist".
Result<std::string> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// mkdir -p with the given mode for new folders.
Error MakeDirs(const std::string& path, mode_t mode = 0755);
// Renames an unreadable data file aside as "<path>.corrupt-<unix time>", logs
// the new name and returns it ("" when the rename failed).
std::string MoveAsideCorrupt(const std::string& path, std::string_view why);

// Holds an flock on a lock file for its lifetime (load-modify-save across processes).
class FileLock {
 public:
  explicit FileLock(const std::string& path);  // blocks until locked
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace base
