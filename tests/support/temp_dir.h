// A fresh private folder for one test (mode 0700, under $TMPDIR or /tmp),
// removed with everything in it when the object goes away.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  // `prefix` names the folder ("<prefix>-XXXXXX"; by default the test
  // program's name), so a folder left behind by a killed test shows whose it was.
  TempDir() : TempDir(std::string("qv-") + program_invocation_short_name) {}
  explicit TempDir(const std::string& prefix) : TempDir(std::filesystem::temp_directory_path(), prefix) {}
  // A folder inside `parent` (e.g. "/tmp" where a socket path must stay short).
  TempDir(const std::filesystem::path& parent, const std::string& prefix) {
    std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("temporary folder " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& str() const { return path_; }
  std::filesystem::path fs() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path_) / name; }
  operator std::filesystem::path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
