/*
 * Runs ffmpeg and ffprobe as child processes over temporary files to decode, encode and inspect
 * video streams for tests. Each function writes its input to a TempStream and calls RunTool, then
 * turns the tool's stdout or stderr into its result. A tool that exits nonzero becomes an error
 * carrying its stderr.
 */
#include "support/ffmpeg.h"

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Writes the data to stream.h264 in a fresh TempDir so the tools can read it by path. The same
// file name also holds HEVC and raw input, because the format is always given with -f.
class TempStream {
 public:
  explicit TempStream(const std::string& data) { std::ofstream(path(), std::ios::binary) << data; }
  std::string path() const { return dir_ / "stream.h264"; }

 private:
  TempDir dir_{"qv-h264"};
};

// Starts the tool with only PATH and LANG set, both outputs piped, and a limit of 120 seconds. A
// run that fails, or that exits nonzero, is returned as an error.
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

// A yuv420p picture is width*height luma bytes plus two quarter-size chroma planes, so 64x48 gives
// 3072+768+768 = 4608 bytes. A zero size, or output that is not a whole number of pictures, is an
// error. -fps_mode passthrough keeps ffmpeg from duplicating or dropping pictures, so the output
// has one picture per decoded picture.
base::Result<std::vector<std::string>> Decode(const char* format, const std::string& annexb, int width, int height) {
  TempStream in(annexb);
  auto r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", format, "-i", in.path(), "-fps_mode", "passthrough",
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

}  // namespace

base::Result<std::vector<std::string>> DecodeH264(const std::string& annexb, int width, int height) {
  return Decode("h264", annexb, width, height);
}

base::Result<std::vector<std::string>> DecodeHEVC(const std::string& annexb, int width, int height) {
  return Decode("hevc", annexb, width, height);
}

// The pictures are joined into one raw file and read at 30 pictures a second, with the size given
// as -s WIDTHxHEIGHT.
base::Result<std::vector<std::string>> EncodeHEVCUnits(const std::vector<std::string>& pictures, int width,
                                                       int height) {
  std::string raw;
  for (const auto& p : pictures) raw += p;
  TempStream in(raw);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r",
                    "30", "-i", in.path(), "-c:v", "libx265", "-x265-params",
                    "lossless=1:bframes=0:aud=1:repeat-headers=1:keyint=1000:log-level=error", "-f", "hevc", "-"});
  if (!r.ok()) return r.error();
  // Cut before every access unit delimiter (NAL unit type 35).
  const std::string& s = r->out;
  std::vector<size_t> starts;
  // A delimiter is a four-byte start code whose next byte holds NAL type 35 in bits 1 to 6.
  // Three-byte start codes are not matched.
  for (size_t i = 0; i + 4 < s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && ((static_cast<uint8_t>(s[i + 4]) >> 1) & 0x3f) == 35) {
      starts.push_back(i);
    }
  }
  // The first delimiter must sit at offset 0, so no bytes come before the first unit. Each unit
  // runs up to the next delimiter or to the end of the output.
  if (starts.empty() || starts[0] != 0) return base::Error("libx265 wrote no access unit delimiters");
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.push_back(s.substr(starts[k], end - starts[k]));
  }
  // Getting more or fewer units than pictures is an error.
  if (units.size() != pictures.size()) {
    return base::Errorf("libx265 made {} access units for {} pictures", units.size(), pictures.size());
  }
  return units;
}

// An empty result means ffmpeg printed no warning while decoding.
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
  // Only the first entry of "streams" is returned.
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
