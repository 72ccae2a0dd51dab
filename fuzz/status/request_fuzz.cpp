// Feeds arbitrary bytes through the control socket's stream reader, then
// decodes and re-encodes every object it finds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "status/json_stream.h"
#include "status/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer
  int p[2];
  if (::pipe(p) != 0) return 0;
  (void)!::write(p[1], data, size);
  ::close(p[1]);
  status::JsonStreamReader reader(p[0], 4096);
  for (;;) {
    std::string text;
    if (reader.Next(&text) != status::JsonStreamReader::Result::kValue) break;
    if (text.empty() || text.front() != '{') __builtin_trap();
    auto j = base::ParseJSON(text);
    if (!j) break;
    auto req = status::Request::FromJson(*j);
    if (!req) break;
    auto again = base::ParseJSON(base::Marshal(req->ToJson()));
    if (!again) __builtin_trap();
    auto back = status::Request::FromJson(*again);
    if (!back || back->cmd != req->cmd || back->body != req->body) __builtin_trap();
  }
  ::close(p[0]);
  return 0;
}
