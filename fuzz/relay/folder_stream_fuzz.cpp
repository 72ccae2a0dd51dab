// Feeds arbitrary archives to the folder stream reader, extracting into a
// fresh folder each time: nothing may appear beside that folder. The input's
// first byte picks whether the rest is gzip-compressed first (to reach the
// tar reader) or given as it is (to reach the gzip reader).
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "folderstream/folderstream.h"

namespace {

namespace fs = std::filesystem;

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const fs::path& Sandbox() {
  static fs::path p = [] {
    fs::path s = fs::temp_directory_path() / ("folder-stream-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(s);
    fs::create_directories(s);
    std::atexit([] { fs::remove_all(Sandbox()); });
    return s;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string stream = (data[0] & 1) ? std::string(rest) : Gzip(rest);
  const fs::path target = Sandbox() / "t";
  fs::create_directories(target);
  size_t off = 0;
  auto res = folderstream::Extract(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        size_t k = std::min(n, stream.size() - off);
        std::memcpy(buf, stream.data() + off, k);
        off += k;
        return k;
      },
      target.string(), {});
  if (res.files < 0 || res.failed < 0) __builtin_trap();
  // Only the target folder may stand in the sandbox.
  for (const auto& e : fs::directory_iterator(Sandbox())) {
    if (e.path() != target) __builtin_trap();
  }
  fs::remove_all(target);
  return 0;
}
