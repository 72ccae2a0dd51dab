/*
 * Runs `xrandr --query` with a ten-second limit and parses its text. Lines that contain "
 * connected" give displays sized from their geometry field. The indented mode rows under a named
 * output give the first one marked with '*'. Lines and Fields return views into the query string,
 * and results copy out only names and numbers.
 */
#include "capture/xrandr.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/process.h"

namespace capture {
namespace {

// Always returns at least one line; a trailing newline yields a final empty line, so "a\nb\n"
// gives "a", "b" and "".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Runs of space, tab, CR, VT and FF separate fields, so CRLF output and repeated blanks give no
// empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f'))
      ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f'))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal integer greater than 0 and nothing else.
std::optional<int> Positive(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  // from_chars rejects a leading '+' or blank; a '-' parses but fails the v <= 0 test, and
  // overflow sets an error code and gives nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// "WxH" into two numbers greater than 0.
std::optional<Mode> SplitSize(std::string_view s) {
  // Splits at the first 'x': "1920x1080" gives 1920 and 1080, while "1920x1080x2" fails because
  // "1080x2" is not a whole number.
  size_t x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = Positive(s.substr(0, x));
  auto h = Positive(s.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return Mode{*w, *h};
}

}  // namespace

base::Result<std::string> RunXrandr() {
  base::SpawnOptions o;
  o.argv = {"xrandr", "--query"};
  o.stdout_mode = base::StdioMode::kPipe;
  o.stderr_mode = base::StdioMode::kNull;
  // Ten-second limit; stderr is discarded, so a failure is reported only by exit status or
  // timeout.
  auto r = base::Run(o, std::chrono::seconds(10));
  if (!r.ok()) return r.error();
  if (r->timed_out) return base::Error("xrandr: timed out");
  if (r->exit_code != 0) return base::Errorf("xrandr: exit status {}", r->exit_code);
  return std::move(r->out);
}

std::vector<Display> ParseConnectedOutputs(const std::string& query) {
  std::vector<Display> out;
  for (auto line : Lines(query)) {
    // " disconnected" does not contain " connected", because an 's' comes before "connected", so
    // disconnected outputs are skipped here.
    if (line.find(" connected") == std::string_view::npos) continue;
    auto fields = Fields(line);
    if (fields.empty()) continue;
    for (auto f : fields) {
      // The first field with both 'x' and '+', such as "1920x1080+0+0", gives the size before its
      // first '+'; a connected output with no such field gives no display, and IDs count only the
      // outputs kept.
      if (f.find('x') == std::string_view::npos || f.find('+') == std::string_view::npos) continue;
      auto size = SplitSize(f.substr(0, f.find('+')));
      if (!size) continue;
      Display d;
      d.ID = static_cast<int64_t>(out.size());
      d.Name = std::string(fields[0]);
      d.Width = size->width;
      d.Height = size->height;
      out.push_back(std::move(d));
      break;  // one display per output line
    }
  }
  return out;
}

Mode ParseCurrentMode(const std::string& query, const std::string& name) {
  bool in_output = false;
  for (auto line : Lines(query)) {
    // Every connected header switches in_output to whether its first field equals name, so the
    // rows of other outputs are ignored.
    if (line.find(" connected") != std::string_view::npos) {
      auto fields = Fields(line);
      in_output = !fields.empty() && fields[0] == name;
      continue;
    }
    if (line.find(" disconnected") != std::string_view::npos) {
      in_output = false;
      continue;
    }
    // Mode rows are indented; for a row such as "2560x1440  59.95*+", the first field gives 2560
    // by 2560x1440's height, 1440, and the first starred row found is returned.
    if (!in_output || line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    if (line.find('*') == std::string_view::npos) continue;
    auto fields = Fields(line);
    if (fields.empty()) continue;
    if (auto m = SplitSize(fields[0])) return *m;
  }
  // With no matching output or no starred row, the result is a value-initialized Mode.
  return {};
}

Mode DetectXrandrMode(const std::string& name) {
  auto out = RunXrandr();
  // A failed xrandr run gives the same value-initialized Mode as finding no match.
  if (!out.ok()) return {};
  return ParseCurrentMode(*out, name);
}

}  // namespace capture
