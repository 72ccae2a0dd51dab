// Pointer position and shape against a real X server (Xvfb), the shape cache,
// the pixel conversion, and the X access's start-up outcomes, each in a
// process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "cursor/cache.h"
#include "cursor/cursor.h"
#include "cursor/sampler.h"
#include "support/xvfb.h"

namespace {

// Renders bytes as lowercase hex pairs separated by spaces: "\x01\xff" gives "01 ff".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds a w by h shape whose RGBA bytes all equal fill, four bytes per pixel.
cursor::CursorImage Shape(int w, int h, int hx, int hy, uint8_t fill) {
  cursor::CursorImage ci{w, h, hx, hy, std::string(static_cast<size_t>(w * h * 4), static_cast<char>(fill))};
  return ci;
}

// ---- pixel conversion ----

TEST(CursorConvert, PremultipliedToStraight) {
  struct Case {
    const char* what;
    unsigned long pixel;
    const char* rgba;
  };
  // ToRGBA divides each colour by alpha. 0x80804000 has alpha 0x80, so red 0x80*255/0x80 gives
  // 0xff and green 0x40 gives 127.5, rounded to 0x80. With alpha 3, the colours 1, 2 and 3 become
  // 0x55, 0xaa and 0xff. Bits above the low 32 are ignored.
  const Case cases[] = {
      {"alpha 0 keeps its colours", 0x00a1b2c3UL, "a1 b2 c3 00"},
      {"alpha 255 copied unchanged", 0xff112233UL, "11 22 33 ff"},
      {"half alpha un-premultiplied", 0x80804000UL, "ff 80 00 80"},
      {"rounding", 0x03010203UL, "55 aa ff 03"},
      {"upper 32 bits set (sign-extended)", 0xffffffff80804000UL, "ff 80 00 80"},
      {"upper bits noise", 0x12345678ff112233UL, "11 22 33 ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(cursor::ToRGBA(&c.pixel, 1)), c.rgba) << c.what;
  const unsigned long two[] = {0x80804000UL, 0xff112233UL};
  EXPECT_EQ(Hex(cursor::ToRGBA(two, 2)), "ff 80 00 80 11 22 33 ff");
}

// ---- shape cache ----

TEST(CursorCache, KeyAndPayloadForms) {
  cursor::CursorImage one{1, 1, 0, 0, std::string("\x01\x02\x03\x04", 4)};
  auto key = cursor::HashImage(one);
  EXPECT_EQ(Hex(std::string(key.begin(), key.end())), "88 14 c9 c5 06 ab cb 1f");

  cursor::CursorImage a = Shape(2, 3, 1, 2, 0x11);
  cursor::CursorImage b = Shape(300, 1, 258, 0, 0x22);
  // The update header holds width, height, hotspot x and hotspot y as big-endian 16-bit values: b
  // gives 300 = 01 2c, 1 = 00 01, 258 = 01 02 and 0 = 00 00.
  EXPECT_EQ(Hex(cursor::EncodeCursorUpdate(a).substr(0, 8)), "00 02 00 03 00 01 00 02");
  EXPECT_EQ(Hex(cursor::EncodeCursorUpdate(b).substr(0, 8)), "01 2c 00 01 01 02 00 00");

  cursor::CursorCache cache;
  struct Step {
    const cursor::CursorImage* shape;
    uint8_t id;
    size_t payload;  // 0, 1 or the long form
    bool is_new;
  };
  // A new shape costs its id byte plus the full update, 9 + 4*w*h bytes (for a, 9 + 24). A known
  // shape other than the last one costs its id byte alone, and repeating the last shape, as in
  // step 4, costs nothing.
  const Step steps[] = {
      {&a, 0, 9 + 4 * 6, true}, {&b, 1, 9 + 4 * 300, true}, {&a, 0, 1, false},
      {&b, 1, 1, false},        {&b, 1, 0, false},          {&a, 0, 1, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto r = cache.Lookup(*steps[i].shape);
    EXPECT_EQ(r.id, steps[i].id) << "step " << i;
    EXPECT_EQ(r.payload.size(), steps[i].payload) << "step " << i;
    EXPECT_EQ(r.is_new, steps[i].is_new) << "step " << i;
    // Every non-empty payload starts with the id, and a longer one carries the full update after
    // it.
    if (r.payload.size() > 1) {
      EXPECT_EQ(static_cast<uint8_t>(r.payload[0]), steps[i].id);
      EXPECT_EQ(r.payload.substr(1), cursor::EncodeCursorUpdate(*steps[i].shape));
    } else if (r.payload.size() == 1) {
      EXPECT_EQ(static_cast<uint8_t>(r.payload[0]), steps[i].id);
    }
  }
}

TEST(CursorCache, IdsWrapAndEvictTheOldHolder) {
  cursor::CursorCache cache;
  std::vector<cursor::CursorImage> shapes;
  // Bytes 0 and 1 of the single pixel hold i, so all 257 shapes differ.
  for (int i = 0; i < 257; ++i) {
    cursor::CursorImage s = Shape(1, 1, 0, 0, 0);
    s.RGBA[0] = static_cast<char>(i & 0xff);
    s.RGBA[1] = static_cast<char>(i >> 8);
    shapes.push_back(s);
  }
  for (int i = 0; i < 256; ++i) {
    auto r = cache.Lookup(shapes[i]);
    ASSERT_EQ(r.id, i);
    ASSERT_TRUE(r.is_new);
  }
  // Ids run through 0..255, so the 257th shape takes id 0 back from shape 0.
  auto wrapped = cache.Lookup(shapes[256]);
  EXPECT_EQ(wrapped.id, 0);
  EXPECT_TRUE(wrapped.is_new);
  // The first shape lost id 0: it goes out in full under a fresh id, never as
  // the id a client now knows as another shape.
  auto back = cache.Lookup(shapes[0]);
  EXPECT_TRUE(back.is_new);
  EXPECT_EQ(back.id, 1);
  // A full 1x1 payload is one id byte, 8 header bytes and 4 pixel bytes.
  EXPECT_EQ(back.payload.size(), 9u + 4u);
  // Shape 1 held id 1 and was evicted in turn; shape 2 is still known.
  EXPECT_TRUE(cache.Lookup(shapes[1]).is_new);
  // Shape 1 came back under id 2, so shape 3 still holds id 3 and goes out as its id byte only.
  auto known = cache.Lookup(shapes[3]);
  EXPECT_FALSE(known.is_new);
  EXPECT_EQ(known.id, 3);
  EXPECT_EQ(known.payload.size(), 1u);
}

TEST(CursorCache, ResetRestartsIdsAndSendsInFull) {
  cursor::CursorCache cache;
  auto a = Shape(4, 4, 0, 0, 1);
  auto b = Shape(4, 4, 0, 0, 2);
  (void)cache.Lookup(a);
  (void)cache.Lookup(b);
  // After Reset no shape is known and ids restart at 0. So b, which held id 1, comes back new as
  // id 0 with 9 + 4*16 bytes.
  cache.Reset();
  auto r = cache.Lookup(b);
  EXPECT_EQ(r.id, 0);
  EXPECT_TRUE(r.is_new);
  EXPECT_EQ(r.payload.size(), 9u + 64u);
}

// ---- the X server ----

// One Xvfb for this process, started before the X access is opened (that
// happens once per process).
const std::string& XDisplayName() {
  // Function-local statics start one Xvfb per process on first use and set DISPLAY before any test
  // calls cursor::Init. Each X test checks for an empty display name before going on.
  static testsupport::Xvfb server;
  static const bool started = [] {
    if (!server.Start("1920x1080x24")) return false;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    return true;
  }();
  (void)started;
  return server.display();
}

// The test's X client, a process of its own (cursor_xclient) that stays
// connected for the life of this process.
void XClient(const std::vector<std::string>& args) {
  // The helper is spawned once and its pipes are kept for the whole process, so a cursor it
  // defines stays in force between calls.
  static std::pair<FILE*, FILE*> pipes = [] {
    base::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/cursor_xclient"};
    o.stdin_mode = base::StdioMode::kPipe;
    o.stdout_mode = base::StdioMode::kPipe;
    auto c = base::Spawn(o);
    if (!c.ok()) return std::pair<FILE*, FILE*>{nullptr, nullptr};
    return std::pair<FILE*, FILE*>{::fdopen(c->stdin_fd, "w"), ::fdopen(c->stdout_fd, "r")};
  }();
  ASSERT_TRUE(pipes.first && pipes.second) << "could not start cursor_xclient";
  std::string line;
  // Joins the arguments into one command line with single spaces, so {"warp","100","200"} becomes
  // "warp 100 200".
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::fprintf(pipes.first, "%s\n", line.c_str());
  std::fflush(pipes.first);
  char reply[64] = {0};
  // Waiting for the reply means each change has reached the server before the test reads the
  // cursor; any reply other than ok fails the test.
  ASSERT_TRUE(std::fgets(reply, sizeof reply, pipes.second)) << line;
  ASSERT_STREQ(reply, "ok\n") << line;
}

TEST(CursorX11, PositionShapesAndSerials) {
  ASSERT_FALSE(XDisplayName().empty()) << "could not start Xvfb";
  ASSERT_FALSE(cursor::Init()) << cursor::Init().message();
  auto size = cursor::ScreenSize();
  EXPECT_EQ(size.width, 1920);
  EXPECT_EQ(size.height, 1080);

  XClient({"warp", "100", "200"});
  auto pos = cursor::QueryPosition();
  EXPECT_EQ(pos.x, 100);
  EXPECT_EQ(pos.y, 200);
  EXPECT_TRUE(pos.ok);

  // The server's current shape once, then nothing while it stays.
  auto first = cursor::GetImage();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->RGBA.size(), static_cast<size_t>(first->Width * first->Height * 4));
  EXPECT_FALSE(cursor::GetImage().has_value());

  // Defines a 2x1 shape with hotspot 1,0, using the premultiplied pixels from the conversion test,
  // so it reads back as the same straight bytes.
  XClient({"define", "2", "1", "1", "0", "80804000", "ff112233"});
  auto shape = cursor::GetImage();
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->Width, 2);
  EXPECT_EQ(shape->Height, 1);
  EXPECT_EQ(shape->HotX, 1);
  EXPECT_EQ(shape->HotY, 0);
  EXPECT_EQ(Hex(shape->RGBA), "ff 80 00 80 11 22 33 ff");
  EXPECT_FALSE(cursor::GetImage().has_value());

  cursor::CursorCache cache;
  EXPECT_TRUE(cache.Lookup(*shape).is_new);
  XClient({"define", "2", "1", "1", "0", "80804000", "ff112233"});
  // Same pixels under a new serial: read again, same id, nothing to send.
  auto again = cursor::GetImage();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->RGBA, shape->RGBA);
  auto r = cache.Lookup(*again);
  EXPECT_EQ(r.id, 0);
  // The same pixels under the last id give an empty payload, not even the id byte.
  EXPECT_TRUE(r.payload.empty());
}

TEST(CursorX11, SamplerSendsTheCurrentShapeAgainOnRequest) {
  ASSERT_FALSE(XDisplayName().empty()) << "could not start Xvfb";
  cursor::CursorCache cache;
  cursor::Sampler sampler(&cache);
  ASSERT_FALSE(sampler.Start());
  XClient({"warp", "960", "540"});
  XClient({"define", "1", "2", "0", "1", "ff0000ff", "00000000"});
  auto first = sampler.Sample();
  EXPECT_TRUE(first.Visible);
  EXPECT_EQ(first.X, 960);
  EXPECT_EQ(first.Y, 540);
  ASSERT_TRUE(first.ImageChanged);
  // The 1x2 shape goes out as one id byte, 8 header bytes and 8 pixel bytes.
  EXPECT_EQ(first.ImageData.size(), 9u + 8u);

  // Unchanged shape: nothing to send. Capture size scales the position.
  auto second = sampler.Sample(cursor::Size{1280, 720});
  EXPECT_FALSE(second.ImageChanged);
  EXPECT_TRUE(second.ImageData.empty());
  EXPECT_EQ(second.CursorID, 0);
  // Position scales by capture size over screen size: 960*1280/1920 = 640 and 540*720/1080 = 360.
  EXPECT_EQ(second.X, 640);
  EXPECT_EQ(second.Y, 360);

  // A stream start or a client joining asks for the shape again: it goes out
  // in full, with id 0, though it has not changed.
  (void)sampler.Sample();
  sampler.SendAgain();
  auto resent = sampler.Sample();
  ASSERT_TRUE(resent.ImageChanged);
  EXPECT_EQ(resent.CursorID, 0);
  EXPECT_EQ(resent.ImageData, first.ImageData);
  // The header reads as id 0, width 1, height 2 and hotspot 0,1.
  EXPECT_EQ(Hex(resent.ImageData.substr(0, 9)), "00 00 01 00 02 00 00 00 01");
  // The resend request is used up, so the unchanged shape is quiet again.
  EXPECT_FALSE(sampler.Sample().ImageChanged);
}

// ---- start-up outcomes, one process each ----

TEST(CursorInit, OutcomesPerProcess) {
  ASSERT_FALSE(XDisplayName().empty()) << "could not start Xvfb";
  // Places the pointer where the real-library probe at the end expects it.
  XClient({"warp", "960", "540"});
  const std::string fakes = QV_FAKELIB_DIR;
  struct Case {
    const char* what;
    const char* display;  // nullptr: unset
    std::string lib_path;
    std::string init;
    std::string picture;
  };
  const std::string none = "picture: x=0 y=0 visible=0 changed=0 id=0 bytes=0";
  // Each failing case expects the same message from both Init calls, an all-zero picture and a 0x0
  // screen.
  const Case cases[] = {
      {"no DISPLAY", nullptr, "", "cursor x11 init failed: -4", none},
      {"DISPLAY naming no server", ":59999", "", "cursor x11 init failed: -4", none},
      {"libX11 does not load", XDisplayName().c_str(), fakes + "/x11-broken", "cursor x11 init failed: -1", none},
      {"libXfixes does not load", XDisplayName().c_str(), fakes + "/xfixes-broken", "cursor x11 init failed: -2",
       none},
      {"libXfixes lacks XFixesGetCursorImage", XDisplayName().c_str(), fakes + "/xfixes-partial",
       "cursor x11 init failed: -3", none},
  };
  for (const auto& c : cases) {
    base::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/cursor_init_probe"};
    auto env = base::EnvironWithout({"DISPLAY", "LD_LIBRARY_PATH"});
    if (c.display) env.push_back(std::string("DISPLAY=") + c.display);
    if (!c.lib_path.empty()) env.push_back("LD_LIBRARY_PATH=" + c.lib_path);
    o.env = env;
    o.stdout_mode = base::StdioMode::kPipe;
    o.stderr_mode = base::StdioMode::kPipe;
    // Each case runs in a fresh process because the X access opens only once per process.
    auto r = base::Run(o, std::chrono::seconds(60));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->exit_code, 0) << c.what << "\n" << r->err;
    EXPECT_NE(r->out.find("init: " + c.init + "\n"), std::string::npos) << c.what << "\n" << r->out;
    EXPECT_NE(r->out.find("again: " + c.init + "\n"), std::string::npos) << c.what << "\n" << r->out;
    EXPECT_NE(r->out.find(c.picture + "\n"), std::string::npos) << c.what << "\n" << r->out;
    EXPECT_NE(r->out.find("screen: 0x0\n"), std::string::npos) << c.what << "\n" << r->out;
  }

  // The same probe with the real libraries and the server.
  base::SpawnOptions o;
  o.argv = {std::string(QV_BIN_DIR) + "/cursor_init_probe"};
  auto env = base::EnvironWithout({"DISPLAY", "LD_LIBRARY_PATH"});
  env.push_back("DISPLAY=" + XDisplayName());
  o.env = env;
  o.stdout_mode = base::StdioMode::kPipe;
  auto r = base::Run(o, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok());
  // With the real libraries both Init calls succeed and the first picture carries the shape. The
  // scaled picture gives 640,360 with nothing to send.
  EXPECT_NE(r->out.find("init: ok\nagain: ok\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("picture: x=960 y=540 visible=1 changed=1 id=0"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("scaled: x=640 y=360 visible=1 changed=0 id=0 bytes=0"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("screen: 1920x1080\n"), std::string::npos) << r->out;
}

}  // namespace
