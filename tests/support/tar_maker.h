// Builds gzip-compressed tar archives of any entries (names that leave the
// folder, links, hard links, named pipes) for tests of the folder stream
// reader.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TarEntry {
  std::string name;
  char type = 'f';     // 'f' file, 'd' folder, 'l' link, 'h' hard link, 'p' named pipe, 'c' device
  std::string body;    // a file's content
  std::string link;    // a link's or hard link's target
  mode_t perm = 0644;
  int64_t mtime = 1700000000;
};

inline TarEntry File(std::string name, std::string body, mode_t perm = 0644) {
  TarEntry e;
  e.name = std::move(name);
  e.body = std::move(body);
  e.perm = perm;
  return e;
}
inline TarEntry Folder(std::string name, mode_t perm = 0755) {
  TarEntry e;
  e.name = std::move(name);
  e.type = 'd';
  e.perm = perm;
  return e;
}
// kind 'l' (a link), 'h' (a hard link), 'p' (a named pipe), 'c' (a device).
inline TarEntry Special(char kind, std::string name, std::string link = "") {
  TarEntry e;
  e.name = std::move(name);
  e.type = kind;
  e.link = std::move(link);
  return e;
}

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.perm);
    archive_entry_set_mtime(en, e.mtime, 0);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, 0x0103);
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<int64_t>(e.body.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f' && !e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace testsupport
