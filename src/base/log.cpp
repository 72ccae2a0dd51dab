/*
 * Prefixes each line with local time and source location, then hands it to a test sink or to
 * standard error. The sink and its mutex are function-local statics created on first use. LogLine
 * calls the sink while it holds that mutex, so a sink must not log itself.
 */
#include "base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace

std::string LogPrefix(const char* file, int line) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02} {}:{}: ", tm.tm_hour, tm.tm_min, tm.tm_sec, BaseName(file), line);
}

void LogLine(const char* file, int line, std::string_view message) {
  std::string text = LogPrefix(file, line);
  text.append(message);
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(text);
    return;
  }
  text.push_back('\n');
  // One write per line so lines of several threads or processes never mix.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-byte write drops the rest of the line; a partial write goes on from where
    // it stopped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace base
