#include "support/ffmpeg.h"

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

class TempStream {
 public:
  explicit TempStream(const std::string& data) { std::ofstream(path(), std::ios::binary) << data; }
  std::string path() const { return dir_ / "stream.h264"; }

 private:
  TempDir dir_{"qv-h264"};
};

base::Result<base::RunResult> RunTool(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"};
  o.stdout_mode = base::StdioMode::kPipe;
  o.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(o, std::chrono::seconds(120));
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) return base::Errorf("{} failed ({}): {}", o.argv[0], r->exit_code, r->err);
  return r;
}

}  // namespace

base::Result<std::vector<std::string>> DecodeH264(const std::string& annexb, int width, int height) {
  TempStream in(annexb);
  auto r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", in.path(), "-fps_mode", "passthrough",
                    "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  if (!r.ok()) return r.error();
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  if (size == 0 || r->out.size() % size != 0) {
    return base::Errorf("decoded {} bytes, not whole {}x{} pictures", r->out.size(), width, height);
  }
  std::vector<std::string> out;
  for (size_t off = 0; off < r->out.size(); off += size) out.push_back(r->out.substr(off, size));
  return out;
}

base::Result<std::string> DecodeWarnings(const std::string& annexb) {
  TempStream in(annexb);
  auto r = RunTool({"ffmpeg", "-nostdin", "-v", "warning", "-f", "h264", "-i", in.path(), "-fps_mode", "passthrough",
                    "-f", "null", "-"});
  if (!r.ok()) return r.error();
  return r->err;
}

base::Result<base::Json> ProbeH264(const std::string& annexb) {
  TempStream in(annexb);
  auto r = RunTool({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_streams", "-of", "json",
                    in.path()});
  if (!r.ok()) return r.error();
  auto j = base::ParseJSON(r->out);
  if (!j.ok()) return j.error();
  auto streams = (*j)["streams"];
  if (!streams.is_array() || streams.empty()) return base::Error("ffprobe found no video stream");
  return streams[0];
}

base::Result<std::string> TraceH264Headers(const std::string& annexb) {
  TempStream in(annexb);
  auto r = RunTool({"ffmpeg", "-nostdin", "-loglevel", "debug", "-f", "h264", "-i", in.path(), "-c:v", "copy",
                    "-bsf:v", "trace_headers", "-f", "null", "-"});
  if (!r.ok()) return r.error();
  return r->err;
}

}  // namespace testsupport
