// The page decoder, run by node on frames of a real emulator.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "terminal/decoder_js.h"
#include "terminal/emulator.h"
#include "terminal/encode.h"
#include "support/temp_dir.h"

namespace {

// Checks the JavaScript decoder against frames and scrollback encoded in C++, using node, and
// skips when node is missing.
TEST(DecoderJS, MatchesTheEncoder) {
  std::string node = base::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  terminal::Emulator e(12, 3);
  // On 3 rows, the fourth line pushes the first row, "red" with the wide character, into
  // scrollback. Switching to the alternate screen then leaves a blank visible screen.
  e.Write("\x1b[1;31mred\x1b[0m \xe4\xb8\xad\r\nline2\r\nline3\r\nline4\x1b[?1049h");
  auto f = e.FullSnapshotRaw();
  ASSERT_TRUE(f);
  std::string frame = terminal::EncodeFrame(*f);
  // Scrollback row 0 only, out of a scrollback length of 1.
  std::string scroll = terminal::EncodeScrollData(e.ScrollbackRangeRaw(0, 1), 0, e.ScrollbackLenRaw());

  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  // The decoder source is followed by a script that decodes the hex arguments and prints JSON.
  // Decoding only the first 20 bytes of the frame must throw.
  std::ofstream(dir + "/t.js") << terminal::DecoderJS() << R"JS(
const hex = (h) => Uint8Array.from(h.match(/../g).map((x) => parseInt(x, 16)));
const f = qvDecodeFrame(hex(process.argv[2]));
const s = qvDecodeScrollData(hex(process.argv[3]));
let truncated = false;
try { qvDecodeFrame(hex(process.argv[2]).subarray(0, 20)); } catch (e) { truncated = true; }
console.log(JSON.stringify({
  cols: f.cols, rows: f.rows, alt: f.altScreen, cursor: f.cursor, sbLen: f.scrollbackLen,
  row0: f.dirtyRows[0].cells.map((c) => c.ch).join(""), fg0: f.dirtyRows[0].cells[0].fg,
  bold: f.dirtyRows[0].cells[0].attrs, sb0: s.rows[0].cells.map((c) => c.ch).join("").trimEnd(),
  total: s.totalLines, truncated }));
)JS";
  base::SpawnOptions o;
  // Binary frames go to node as hex on its command line.
  o.argv = {node, dir + "/t.js", base::HexEncode(frame), base::HexEncode(scroll)};
  auto r = base::Run(o, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  auto j = base::ParseJSON(r->out);
  ASSERT_TRUE(j.ok()) << r->out;
  EXPECT_EQ((*j)["cols"], 12);
  EXPECT_EQ((*j)["rows"], 3);
  EXPECT_EQ((*j)["alt"], true);
  EXPECT_EQ((*j)["sbLen"], 1);
  EXPECT_EQ((*j)["total"], 1);
  EXPECT_EQ((*j)["row0"], std::string(12, ' '));  // the alternate screen is blank
  // trimEnd drops the padding, and the last three bytes are the cell holding the right half of the
  // wide character.
  EXPECT_EQ((*j)["sb0"], "red \xe4\xb8\xad\xef\xbf\xbd");
  EXPECT_EQ((*j)["truncated"], true);
}

}  // namespace
