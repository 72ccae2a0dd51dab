/*
 * Puts the companion command names in ~/.local/bin as symbolic links to a target executable, and
 * removes them again. A name is replaced or removed only when it is a symbolic link whose target's
 * file name passes IsOurLink, or, on install, a link that already points at the target. Any other
 * file of that name is reported and kept. Each name's failure is printed and the loop moves on.
 */
#include "service/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/files.h"
#include "base/strings.h"

namespace service {
namespace {

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A link we made, from this or an earlier install: its target's file name
// names the program.
bool IsOurLink(const std::string& path) {
  auto target = ReadLink(path);
  return target && base::BaseName(*target).find("quorvane") != std::string::npos;
}

}  // namespace

void InstallToolLinks(const std::string& home, const std::string& target) {
  std::string bin = base::JoinPath(home, ".local/bin");
  (void)base::MakeDirs(bin, 0755);
  for (const char* name : kToolNames) {
    std::string link = base::JoinPath(bin, name);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
      // A link that already points exactly at target is also replaced, even when its target's name
      // fails IsOurLink.
      bool replace = S_ISLNK(st.st_mode) && (IsOurLink(link) || ReadLink(link) == target);
      if (!replace) {
        std::cout.flush();
        std::cerr << "install-tools: " << name << ": " << link
                  << " already exists and is not a link to quorvane-host; left unchanged\n";
        continue;
      }
      // A link that vanished after lstat is not an error; symlink then simply creates it.
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        std::cout.flush();
        std::cerr << "install-tools: " << name << ": remove " << link << ": " << strerror(errno) << "\n";
        continue;
      }
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      std::cout.flush();
      std::cerr << "install-tools: " << name << ": symlink " << target << " " << link << ": " << strerror(errno)
                << "\n";
      continue;
    }
    std::cout << "  " << link << " \u2192 " << target << "\n";
  }
  std::cout << "\nEnsure " << bin << " is in your PATH.\n";
  std::cout.flush();
}

void UninstallToolLinks(const std::string& home) {
  std::string bin = base::JoinPath(home, ".local/bin");
  for (const char* name : kToolNames) {
    std::string link = base::JoinPath(bin, name);
    // Missing names and entries that are not links fail ReadLink and are skipped.
    if (!IsOurLink(link)) continue;
    ::unlink(link.c_str());
    std::cout << "  removed " << link << "\n";
  }
  std::cout.flush();
}

}  // namespace service
