// The folder stream: a gzip-compressed tar archive (ustar, with PAX headers
// only where a name or value does not fit) in which a folder travels between
// hosts. The writer walks a folder without following links; the reader
// accepts PAX and GNU archives and extracts with rules of its own: every
// entry is contained in the destination by whole path components, parents
// are opened one component at a time without following links, nothing is
// written through a link, and only folders, regular files and symbolic
// links are placed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace folderstream {

// Where written bytes go; an error ends the stream.
using Sink = std::function<base::Error(std::string_view)>;

class Writer {
 public:
  explicit Writer(Sink sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Everything beneath `dir` (not the folder itself), named by the path
  // relative to it: the entries of each folder in byte order of their
  // names, a folder before its contents.
  base::Error AddTree(const std::string& dir);
  // One source of several: a folder gets an entry of its own named by its
  // last element and its contents beneath that name; anything else one
  // entry named by its last element (a link stays a link).
  base::Error AddSource(const std::string& path);
  // The end-of-archive blocks and the gzip trailer.
  base::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads up to n bytes into buf: 0 at the end of the stream, an error when
// the stream failed (its text is reported as the archive's error).
using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct ExtractHooks {
  // An entry that would land outside the destination or pass through a link.
  std::function<void(const std::string& name)> unsafe;
  // An entry's file that could not be created or written.
  std::function<void(const std::string& path, const std::string& error)> create_failed;
};

struct ExtractResult {
  enum Stop { kEnd, kGzip, kTar };
  Stop stop = kEnd;
  std::string error;   // kGzip, kTar: why the stream could not be read
  int64_t files = 0;   // regular files written
  int64_t failed = 0;  // entries skipped as unsafe or not written
};

// Reads a folder stream into the folder `dest` (which must exist). Hard
// links, devices, named pipes and other kinds are skipped silently.
ExtractResult Extract(const Source& src, const std::string& dest, const ExtractHooks& hooks);

// Lexical containment: the components of `name` (a leading "/" does not make
// it absolute) below `dest` once both are joined and cleaned; false when the
// result is not `dest` itself or beneath it.
bool ContainedPath(const std::string& dest, const std::string& name, std::string* rel);

// A synchronous pipe without a buffer of its own: a write waits until the
// reader has taken all of its bytes; one read returns at most one write's
// bytes.
class SyncPipe {
 public:
  // False when the reader has gone.
  bool Write(std::string_view data);
  // Ends the stream: normally, or with an error the reader gets.
  void CloseWrite(base::Error err = {});
  // Up to n bytes; 0 at a normal end; the writer's error.
  base::Result<size_t> Read(char* buf, size_t n);
  // The reader has gone: writes fail from now on.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool writing_ = false;
  bool writer_done_ = false;
  base::Error writer_err_;
  bool reader_gone_ = false;
};

}  // namespace folderstream
